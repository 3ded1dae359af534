// Another process that looked the name up before a rewrite exchanged it, as smbd does for
// a client, and reaches the inode afterwards: its write is never lost, whatever its timing.
// It is refused while the old file is held (and then goes to the new file, opened by its
// name again), or it lands in the old file, which is then kept and reported, never removed.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace plateforme;
using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

namespace {

const std::string Reste = ".~Modeles.ini.modeles-ini";
const std::string Flux = "user.DosStream.x:$DATA";

long millisecondesDepuis(Horloge::time_point debut)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut).count());
}

ino_t inodeDe(const std::string &chemin)
{
    struct stat etat = {};
    return ::stat(chemin.c_str(), &etat) == 0 ? etat.st_ino : 0;
}

// Rewrites `fichier` through the real write path, as a run does for one file.
int reecrire(const std::string &fichier, const std::string &nouveau)
{
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(fichier), lignes, lu))
        return -1;
    const NouveauContenu contenu {nouveau.size(),
                                  [&](std::size_t, const NouveauContenu::Ecrire &ecrire) { return ecrire(nouveau); }};
    return RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu) ? 0 : DerniereErreur();
}

// Another process that does what smbd does for a client: it looks the name up first (an
// O_PATH open, which no lease sees); told to, it opens that inode for writing through
// /proc/self/fd without blocking, and if refused, lets its look-up go and opens the name
// again, as smbd does a moment later; then it appends its line to what it opened. Or it
// writes a stream as smbd does with streams_xattr: setxattr through the look-up's path.
class OuvreurEnDeuxTemps
{
public:
    struct Compte
    {
        int code = -1; // of the first open (0: it opened the inode it had looked up)
        ino_t ino = 0; // of the file its line went to
        long ms = -1; // what the opens took
    };

    explicit OuvreurEnDeuxTemps(const std::string &chemin, std::string ligne)
    {
        int aller[2], retour[2];
        if (::pipe(aller) != 0 || ::pipe(retour) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(aller[1]);
            ::close(retour[0]);
            int chemin_ = ::open(chemin.c_str(), O_PATH | O_CLOEXEC);
            Compte compte;
            compte.code = chemin_ >= 0 ? 0 : errno;
            (void)!::write(retour[1], &compte, sizeof compte);
            char ordre;
            while (::read(aller[0], &ordre, 1) == 1) {
                const std::string parProc = "/proc/self/fd/" + std::to_string(chemin_);
                const auto debut = Horloge::now();
                compte = Compte {};
                if (ordre == 'f') {
                    compte.code
                        = ::setxattr(parProc.c_str(), Flux.c_str(), ligne.data(), ligne.size(), 0) == 0 ? 0 : errno;
                } else if (ordre == 'c') {
                    ::close(chemin_);
                    chemin_ = -1;
                    compte.code = 0;
                } else {
                    int fd = ::open(parProc.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    compte.code = fd >= 0 ? 0 : errno;
                    if (fd < 0 && errno == EWOULDBLOCK) {
                        ::close(chemin_);
                        chemin_ = -1;
                        fd = ::open(chemin.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    }
                    struct stat etat = {};
                    if (fd >= 0 && ::fstat(fd, &etat) == 0
                        && ::pwrite(fd, ligne.data(), ligne.size(), etat.st_size) == ssize_t(ligne.size()))
                        compte.ino = etat.st_ino;
                    if (fd >= 0)
                        ::close(fd);
                }
                compte.ms = millisecondesDepuis(debut);
                (void)!::write(retour[1], &compte, sizeof compte);
            }
            ::_exit(0);
        }
        ::close(aller[0]);
        ::close(retour[1]);
        aller_ = aller[1];
        retour_ = retour[0];
        Compte compte;
        (void)!::read(retour_, &compte, sizeof compte);
        EXPECT_EQ(compte.code, 0) << "look-up failed";
    }
    ~OuvreurEnDeuxTemps()
    {
        ::close(aller_);
        ::close(retour_);
        // Killed: the other children made since hold a copy of its pipe too.
        if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0)
            ::waitpid(pid_, nullptr, 0);
    }

    Compte ordonner(char ordre)
    {
        (void)!::write(aller_, &ordre, 1);
        Compte compte;
        (void)!::read(retour_, &compte, sizeof compte);
        return compte;
    }
    Compte ouvrirEtEcrire() { return ordonner('o'); }
    Compte ecrireFlux() { return ordonner('f'); }
    void oublier() { (void)ordonner('c'); }

private:
    pid_t pid_ = -1;
    int aller_ = -1, retour_ = -1;
};

struct Partage
{
    DossierTemporaire dossier;
    std::string modeles = dossier / "Modeles.ini";
    Partage() { EcrireOctets(modeles, "LocAppData\r\n"); }
};

// Late openers, each reaching the inode it looked up before the exchange at its own time
// after it: each is refused at once, and its second open, by the name, gets the new file at
// once. Its line is in the file, whatever came before it: no opener ends the hold for
// another, and no time does.
TEST(EcrituresTardives, ChaqueOuvreurTardifEstRefuseEtEcritDansLeNouveauFichier)
{
    struct Cas
    {
        const char *nom;
        std::vector<int> apres; // ms after the exchange, one per opener
    };
    for (const Cas &cas : {Cas {"deux_ouvreurs", {100, 120}}, Cas {"longtemps_apres", {2000}}}) {
        SCOPED_TRACE(cas.nom);
        Partage partage;
        std::vector<std::unique_ptr<OuvreurEnDeuxTemps>> ouvreurs;
        std::string attendu = "SynLocAppData\r\n";
        for (std::size_t i = 0; i < cas.apres.size(); ++i) {
            const std::string ligne = "ligne " + std::to_string(i) + "\r\n";
            ouvreurs.push_back(std::make_unique<OuvreurEnDeuxTemps>(partage.modeles, ligne));
            attendu += ligne;
        }
        ASSERT_EQ(reecrire(partage.modeles, "SynLocAppData\r\n"), 0);
        const auto echange = Horloge::now();
        const ino_t nouveau = inodeDe(partage.modeles);
        for (std::size_t i = 0; i < ouvreurs.size(); ++i) {
            std::this_thread::sleep_until(echange + std::chrono::milliseconds(cas.apres[i]));
            const OuvreurEnDeuxTemps::Compte compte = ouvreurs[i]->ouvrirEtEcrire();
            EXPECT_EQ(compte.code, EWOULDBLOCK) << "opener " << i << " reached the old file";
            EXPECT_EQ(compte.ino, nouveau) << "opener " << i;
            EXPECT_LT(compte.ms, 100) << "opener " << i << " waited";
        }
        const std::vector<std::string> lignes = AttendreAnciensLiberes();
        EXPECT_TRUE(lignes.empty()) << lignes.front();
        EXPECT_EQ(LireOctets(partage.modeles), attendu);
        EXPECT_FALSE(std::filesystem::exists(partage.dossier / Reste));
    }
}

// A stream that smbd writes with setxattr through its look-up after the exchange goes past
// any lease: the old file, which got it, is kept beside the file and reported.
TEST(EcrituresTardives, UnFluxEcritDansLAncienFichierEstGardeEtSignale)
{
    Partage partage;
    if (::setxattr(partage.modeles.c_str(), "user.essai", "x", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ::removexattr(partage.modeles.c_str(), "user.essai");
    OuvreurEnDeuxTemps ouvreur(partage.modeles, "contenu du flux");
    ASSERT_EQ(reecrire(partage.modeles, "SynLocAppData\r\n"), 0);
    EXPECT_EQ(ouvreur.ecrireFlux().code, 0);
    ouvreur.oublier();
    const std::vector<std::string> lignes = AttendreAnciensLiberes();
    const auto flux = [](const std::string &chemin) {
        char valeur[64];
        const ssize_t n = ::getxattr(chemin.c_str(), Flux.c_str(), valeur, sizeof valeur);
        return n < 0 ? std::string() : std::string(valeur, std::size_t(n));
    };
    const std::string reste = partage.dossier / Reste;
    EXPECT_TRUE(flux(partage.modeles) == "contenu du flux" || flux(reste) == "contenu du flux")
        << "the stream written was lost";
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_NE(lignes[0].find(reste), std::string::npos) << lignes[0];
    // The next read tells it too, and leaves it there.
    ListeLignes contenu;
    FichierLu lu;
    EXPECT_FALSE(LireFichier(Chemin(partage.modeles), contenu, lu));
    EXPECT_EQ(DerniereErreur(), ErreurEcritureApresRemplacement);
    EXPECT_EQ(flux(reste), "contenu du flux");
}

// The run is killed right after the exchange: nothing holds the old file any more, and an
// opener that looked the name up before writes into it. The next read finds it, tells that
// write from a clean leftover, and keeps it, reported; a leftover nobody wrote into goes.
TEST(EcrituresTardives, ApresUnArretBrutalLEcritureTardiveEstGardee)
{
    for (const bool ecrire : {true, false}) {
        SCOPED_TRACE(ecrire ? "written" : "untouched");
        Partage partage;
        OuvreurEnDeuxTemps ouvreur(partage.modeles, "ligne tardive\r\n");
        int signal[2];
        ASSERT_EQ(::pipe(signal), 0);
        const pid_t execution = ::fork();
        if (execution == 0) {
            static int annonce = -1;
            annonce = signal[1];
            ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int) {
                if (etape == ecriture::EtapeRemplacement::AvantSuppression) {
                    (void)!::write(annonce, "x", 1);
                    ::pause();
                }
                return 0;
            };
            ::_exit(reecrire(partage.modeles, "SynLocAppData\r\n") == 0 ? 0 : 1);
        }
        ::close(signal[1]);
        char c;
        ASSERT_EQ(::read(signal[0], &c, 1), 1) << "the run never reached the exchange";
        ::close(signal[0]);
        ::kill(execution, SIGKILL);
        ::waitpid(execution, nullptr, 0);
        const std::string reste = partage.dossier / Reste;
        ASSERT_TRUE(std::filesystem::exists(reste));
        if (ecrire) {
            const OuvreurEnDeuxTemps::Compte compte = ouvreur.ouvrirEtEcrire();
            EXPECT_EQ(compte.code, 0);
            EXPECT_EQ(compte.ino, inodeDe(reste));
        }
        ouvreur.oublier();
        ListeLignes lignes;
        FichierLu lu;
        const bool lisible = LireFichier(Chemin(partage.modeles), lignes, lu);
        EXPECT_EQ(LireOctets(partage.modeles), "SynLocAppData\r\n");
        if (ecrire) {
            EXPECT_FALSE(lisible);
            EXPECT_EQ(DerniereErreur(), ErreurEcritureApresRemplacement);
            ASSERT_TRUE(std::filesystem::exists(reste)) << "the late write was removed";
            EXPECT_EQ(LireOctets(reste), "LocAppData\r\nligne tardive\r\n");
        } else {
            EXPECT_TRUE(lisible) << TexteErreurSysteme(DerniereErreur());
            EXPECT_FALSE(std::filesystem::exists(reste));
        }
    }
}

// A run whose old file got a stream after its exchange says so in its summary, which waits
// for its old files: the operator sees where it is kept.
TEST(EcrituresTardives, LeBilanDUneExecutionDitLAncienFichierGarde)
{
    DossierTemporaire partage, etat;
    ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
    std::filesystem::create_directory(partage / "A");
    const std::string modeles = partage / "A/Modeles.ini";
    EcrireOctets(modeles, "LocAppData\r\n");
    if (::setxattr(modeles.c_str(), "user.essai", "x", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ::removexattr(modeles.c_str(), "user.essai");
    static OuvreurEnDeuxTemps *ouvreur = nullptr;
    OuvreurEnDeuxTemps leSien(modeles, "contenu du flux");
    ouvreur = &leSien;
    // Right after the exchange, as smbd would between its look-up and its stream write.
    ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int) {
        if (etape == ecriture::EtapeRemplacement::AvantSuppression && ouvreur) {
            EXPECT_EQ(ouvreur->ecrireFlux().code, 0);
            ouvreur->oublier();
            ouvreur = nullptr;
        }
        return 0;
    };
    Fenetre form;
    AccesTForm1::CheminPartage(form) = partage.chemin();
    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);
    std::vector<std::string> textes;
    const Afficheur precedent = RemplacerAfficheur([&](std::string_view texte, GenreMessage, Boutons) {
        textes.emplace_back(texte);
        return Bouton::Ok;
    });
    form.ButtonOkClick();
    RemplacerAfficheur(precedent);
    ecriture::crochetRemplacement = nullptr;
    EXPECT_EQ(AccesTForm1::NbFichiersModifies(form), 1);
    EXPECT_EQ(LireOctets(modeles), "SynLocAppData\r\n");
    ASSERT_FALSE(textes.empty());
    EXPECT_NE(textes.back().find(partage / ("A/" + Reste)), std::string::npos) << textes.back();
    EXPECT_TRUE(std::filesystem::exists(partage / ("A/" + Reste)));
}

} // namespace
