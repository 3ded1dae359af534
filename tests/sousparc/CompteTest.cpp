// A run by an account that cannot keep other programs off the files: it rewrites none it
// cannot guard, reports each with what is missing, and says what the account lacks once,
// as the form is created. Each run is a whole click on Ok in a child process under the
// account it is about (nobody; root without CAP_LEASE; root), over files owned by another
// user, two of them held by a real other process across the run: one open, one only
// looked up (O_PATH, as smbd keeps a name it will open later).

#include "AccesTForm1.h"
#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "TForm1DeTest.h"

#include "plateforme/Erreurs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;
constexpr uid_t AutreProprietaire = 4242; // a user that runs nothing here
const std::string Ancien = "[x]\r\nLocAppData\r\n";
const std::string Nouveau = "[x]\r\nSynLocAppData\r\n";

enum class Compte { Nobody, RootSansCapLease, Root };

// What a run showed: what FormCreate said the account lacks, and each message about a
// sous-parc, by sous-parc.
struct Vu
{
    std::vector<std::string> manques;
    std::map<std::string, std::string> messages;
    bool fini = false;
};

bool retirerCapLease()
{
    __user_cap_header_struct entete = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct donnees[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &entete, donnees) != 0)
        return false;
    donnees[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
    return ::syscall(SYS_capset, &entete, donnees) == 0;
}

bool devenir(Compte compte, const std::string &etat)
{
    switch (compte) {
    case Compte::Nobody:
        return ::setgroups(0, nullptr) == 0 && ::setresgid(Nobody, Nobody, Nobody) == 0
            && ::setresuid(Nobody, Nobody, Nobody) == 0 && ::setenv("XDG_STATE_HOME", etat.c_str(), 1) == 0;
    case Compte::RootSansCapLease: return retirerCapLease();
    case Compte::Root: return true;
    }
    return false;
}

std::string uneLigne(std::string texte)
{
    for (char &c : texte)
        if (c == '\n')
            c = '|';
    return texte;
}

// One click on Ok over `partage`, every line replaced and no confirmation asked, every
// question answered Oui, in a child process run as `compte`.
Vu executer(Compte compte, const std::string &partage, const std::string &etat)
{
    int tube[2];
    if (::pipe(tube) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tube[0]);
        std::FILE *sortie = ::fdopen(tube[1], "w");
        if (!devenir(compte, etat))
            ::_exit(125);
        TForm1DeTest form;
        ControlesDeTest &controles = form.controles();
        AccesTForm1::CheminPartage(form) = partage;
        form.CheckBoxLocalAppData->setChecked(true);
        form.CheckBoxConfirme->setChecked(false);
        controles.repondre = [&](std::string_view texte, GenreMessage, Boutons boutons, std::string_view sousParc) {
            std::fprintf(sortie, "message\t%s\t%s\n", std::string(sousParc).c_str(),
                         uneLigne(std::string(texte)).c_str());
            return boutons.contient(Bouton::Oui) ? Bouton::Oui : Bouton::Ok;
        };
        form.ButtonOkClick();
        for (const std::string &manque : controles.manques)
            std::fprintf(sortie, "manque\t%s\n", uneLigne(manque).c_str());
        std::fputs("fini\n", sortie);
        std::fflush(sortie);
        ::_exit(0);
    }
    ::close(tube[1]);
    Vu vu;
    std::string tout;
    char tampon[4096];
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;)
        tout.append(tampon, std::size_t(n));
    ::close(tube[0]);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "the run's process ended with " << statut;
    std::istringstream lignes(tout);
    for (std::string ligne; std::getline(lignes, ligne);) {
        std::istringstream champs(ligne);
        std::string genre, a, b;
        std::getline(champs, genre, '\t');
        std::getline(champs, a, '\t');
        std::getline(champs, b);
        if (genre == "message" && !a.empty())
            vu.messages[a] = b;
        else if (genre == "manque")
            vu.manques.push_back(a);
        else if (genre == "fini")
            vu.fini = true;
    }
    return vu;
}

std::string erreurEcriture(const std::string &sousParc, int code)
{
    return "Erreur en écrivant le fichier Modeles.ini du sous-parc " + sousParc + "|" + TexteErreurSysteme(code)
        + "|Continuer ?";
}

// Per sous-parc: its file's owner (nullopt: the account's own), and what becomes of it
// under each account (0: rewritten; otherwise the code of its write error).
struct Cas
{
    const char *nom;
    std::optional<uid_t> proprietaire;
    int holder; // 0: nobody holds it; otherwise how the other process opens it
    int nobody, rootSansCapLease, root;
};

const Cas Tableau[] = {
    {"Libre", AutreProprietaire, 0, ErreurSansVue, ErreurSansBail, 0},
    {"Ouvert", AutreProprietaire, O_RDONLY, ErreurSansVue, ErreurSansBail, EBUSY},
    {"Nomme", AutreProprietaire, O_PATH, ErreurSansVue, ErreurSansBail, 0},
    {"Sien", std::nullopt, 0, ErreurSansVue, 0, 0},
};

class CompteSansDroits : public ::testing::TestWithParam<Compte>
{
};

TEST_P(CompteSansDroits, ne_reecrit_que_ce_qu_il_peut_garder_et_le_dit_une_fois)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user over files owned by a third";
    SAUTER_SANS_DROIT_DE_REECRITURE(); // root in a container, say: it is the account compared with
    const Compte compte = GetParam();
    const uid_t moi = compte == Compte::Nobody ? Nobody : 0;

    // Anyone may enter the share and write its sous-parcs and files; only their owners differ.
    DossierTemporaire racine;
    fs::permissions(racine.chemin(), fs::perms::all);
    const std::string partage = racine / "partage";
    const std::string etat = racine / "etat";
    fs::create_directory(partage);
    fs::create_directory(etat);
    ASSERT_EQ(::chown(etat.c_str(), Nobody, Nobody), 0);
    fs::permissions(partage, fs::perms::all);
    for (const Cas &c : Tableau) {
        const std::string dossier = partage + "/" + c.nom;
        fs::create_directory(dossier);
        fs::permissions(dossier, fs::perms::all);
        EcrireOctets(dossier + "/Modeles.ini", Ancien);
        const uid_t proprietaire = c.proprietaire.value_or(moi);
        ASSERT_EQ(::chown((dossier + "/Modeles.ini").c_str(), proprietaire, proprietaire), 0);
        ASSERT_EQ(::chmod((dossier + "/Modeles.ini").c_str(), 0666), 0);
    }
    // Held across the whole run by real other processes.
    AutreProcessus ouvert(partage + "/Ouvert/Modeles.ini", O_RDONLY);
    AutreProcessus nomme(partage + "/Nomme/Modeles.ini", O_PATH);

    const Vu vu = executer(compte, partage, etat);
    ASSERT_TRUE(vu.fini);

    // Said once, as the form was created; nothing to say for root.
    const std::vector<std::string> manques = compte == Compte::Nobody
        ? std::vector<
            std::string> {"Aucun fichier Modeles.ini ne sera réécrit : ce compte ne voit pas les fichiers "
                          "ouverts par les autres programmes (il faut root, ou CAP_SYS_PTRACE et CAP_DAC_READ_SEARCH)"}
        : compte == Compte::RootSansCapLease
        ? std::vector<std::string> {"Seuls les fichiers Modeles.ini dont ce compte est propriétaire seront "
                                    "réécrits : il faut root ou CAP_LEASE pour les autres"}
        : std::vector<std::string> {};
    EXPECT_EQ(vu.manques, manques);

    for (const Cas &c : Tableau) {
        const int attendu = compte == Compte::Nobody ? c.nobody
            : compte == Compte::RootSansCapLease     ? c.rootSansCapLease
                                                     : c.root;
        const std::string fichier = partage + "/" + c.nom + "/Modeles.ini";
        EXPECT_EQ(LireOctets(fichier), attendu == 0 ? Nouveau : Ancien) << c.nom;
        const auto message = vu.messages.find(c.nom);
        if (attendu == 0)
            EXPECT_EQ(message, vu.messages.end()) << c.nom << ": " << message->second;
        else if (message == vu.messages.end())
            ADD_FAILURE() << c.nom << ": not reported";
        else
            EXPECT_EQ(message->second, erreurEcriture(c.nom, attendu)) << c.nom;
        // Nothing left beside it, but the old file of a rewrite that another process can still
        // reach through its look-up: kept under the hidden name, whole, for the next run.
        const bool ancienGarde = attendu == 0 && c.holder == O_PATH;
        std::size_t fichiers = 0;
        for (const auto &entree : fs::directory_iterator(partage + "/" + c.nom)) {
            (void)entree;
            ++fichiers;
        }
        EXPECT_EQ(fichiers, ancienGarde ? 2u : 1u) << c.nom;
        if (ancienGarde) {
            EXPECT_EQ(LireOctets(partage + "/" + c.nom + "/.~Modeles.ini.modeles-ini"), Ancien) << c.nom;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Comptes, CompteSansDroits,
                         ::testing::Values(Compte::Nobody, Compte::RootSansCapLease, Compte::Root),
                         [](const auto &info) {
                             switch (info.param) {
                             case Compte::Nobody: return std::string("nobody");
                             case Compte::RootSansCapLease: return std::string("root_sans_cap_lease");
                             case Compte::Root: return std::string("root");
                             }
                             return std::string();
                         });

} // namespace
