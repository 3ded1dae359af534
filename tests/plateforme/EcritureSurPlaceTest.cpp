// The in-place rewrite and the recovery of what an interrupted one leaves: a process
// killed between any two steps, real system-call failures (strace), a full disk, a folder
// we may not write, and every kind of leftover the next read may meet.
#include "AttributsDosSamba.h"
#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "TmpfsPrive.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/noms/AttributsDos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

std::string repeter(const std::string &texte, std::size_t tailleMinimale)
{
    std::string r = "[Modeles]\r\n";
    while (r.size() < tailleMinimale)
        r += texte;
    return r;
}

// Several pieces each (the write goes 1 MiB at a time), so that a kill between two
// pieces meets a file truly half rewritten.
const std::string Ancien = repeter("LocAppData\r\n", 3 << 19);
const std::string Long = repeter("SynLocAppData\r\n", 5 << 19);
const std::string Court = repeter("SynLocAppData\r\n", 9 << 17);

// Names a content in failure messages: printing (and diffing) megabytes would drown them.
std::string nommer(const std::string &octets)
{
    if (octets == Ancien)
        return "the old content";
    if (octets == Long)
        return "the new, longer content";
    if (octets == Court)
        return "the new, shorter content";
    if (octets.size() <= 64)
        return "\"" + octets + "\"";
    const auto difference = std::mismatch(octets.begin(), octets.end(), Ancien.begin(), Ancien.end());
    return std::to_string(octets.size()) + " bytes, as the old content up to byte "
        + std::to_string(difference.first - octets.begin());
}

// A small file whose rewrite is one piece, for the runs under strace.
const std::string PetitAncien = "[Modeles]\nLocAppData\r\nfin";
const std::string PetitNouveau = "[Modeles]\r\nSynLocAppData\r\nfin\r\n";

NouveauContenu contenu(const std::string &octets)
{
    return {octets.size(), [&octets](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
                for (std::size_t i = 0; i < octets.size(); i += taillePiece)
                    if (!ecrire(std::string_view(octets).substr(i, taillePiece)))
                        return false;
                return true;
            }};
}

bool reecrire(const std::string &fichier, const std::string &nouveau)
{
    ListeLignes lignes;
    FichierLu lu;
    return LireFichier(Chemin(fichier), lignes, lu)
        && RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu(nouveau));
}

// What the next read sees (after its recovery), or "<error N>".
std::string luParLaSuite(const std::string &fichier)
{
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(fichier), lignes, lu))
        return "<error " + std::to_string(DerniereErreur()) + ">";
    return lignes.contenuOriginal();
}

std::vector<std::string> nomsDans(const std::string &dossier)
{
    std::vector<std::string> noms;
    for (const auto &entree : fs::directory_iterator(dossier))
        noms.push_back(entree.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

const std::string NomJournal = ".~Modeles.ini.modeles-ini";

// --- A child process stopped at the k-th step of a write or of a recovery -------------

int etapesAvantArret = 0;
bool arretParSignal = false;
int tubeEtapes = -1;

void arreterSiLeMoment(char etape)
{
    (void)!::write(tubeEtapes, &etape, 1);
    if (--etapesAvantArret == 0) {
        if (arretParSignal)
            ::raise(SIGKILL);
        ::_exit(99);
    }
}

struct Arret
{
    bool termine = false; // the work ended before the k-th step
    std::string etapes; // the steps reached, the last one where it stopped
};

// Runs `travail` in a child that dies at the k-th step it reaches (by SIGKILL or _exit).
Arret executerJusquA(int k, bool parSignal, const std::function<bool()> &travail)
{
    int tube[2];
    EXPECT_EQ(::pipe(tube), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tube[0]);
        tubeEtapes = tube[1];
        etapesAvantArret = k;
        arretParSignal = parSignal;
        ecriture::crochetSurPlace = [](ecriture::EtapeSurPlace e) { arreterSiLeMoment(char('a' + int(e))); };
        reprise::crochetReprise = [](reprise::EtapeReprise e) { arreterSiLeMoment(char('A' + int(e))); };
        ::_exit(travail() ? 0 : 1);
    }
    ::close(tube[1]);
    Arret arret;
    char c;
    while (::read(tube[0], &c, 1) == 1)
        arret.etapes += c;
    ::close(tube[0]);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    arret.termine = WIFEXITED(statut) && WEXITSTATUS(statut) != 99;
    if (arret.termine)
        EXPECT_EQ(WEXITSTATUS(statut), 0) << "the work failed without being stopped";
    else
        EXPECT_TRUE(parSignal ? WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL : WIFEXITED(statut));
    return arret;
}

constexpr char Reecrire = char('a' + int(ecriture::EtapeSurPlace::Reecrire));

// A file with a second hard link, which makes the rewrite go in place.
struct FichierLie
{
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    const std::string autre = dossier / "autre.ini";

    explicit FichierLie(const std::string &octets)
    {
        EcrireOctets(fichier, octets);
        fs::create_hard_link(fichier, autre);
    }
};

// Killed at each step in turn, growing or shrinking the file: the next read always finds
// the whole old content, and nothing is left beside it.
TEST(EcritureSurPlace, UnArretAChaqueEtapeLaisseLAncienContenuEntier)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    struct Cas
    {
        const char *nom;
        const std::string &nouveau;
        bool parSignal;
    };
    const Cas cas[] = {{"grows, SIGKILL", Long, true}, {"shrinks, _exit", Court, false}};
    for (const Cas &c : cas) {
        int journauxVus = 0;
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(c.nom) + ", stopped at step " + std::to_string(k));
            FichierLie f(Ancien);
            const Arret arret = executerJusquA(k, c.parSignal, [&] { return reecrire(f.fichier, c.nouveau); });
            if (arret.termine) {
                EXPECT_GT(k, 8) << "fewer steps than expected: " << arret.etapes;
                EXPECT_EQ(nommer(LireOctets(f.autre)), nommer(c.nouveau));
                EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
                break;
            }
            // Before the first piece is written over the old content, the file is untouched.
            const auto pieces = std::count(arret.etapes.begin(), arret.etapes.end(), Reecrire);
            if (pieces == 0 || (pieces == 1 && arret.etapes.back() == Reecrire)) {
                EXPECT_EQ(nommer(LireOctets(f.fichier)), nommer(Ancien)) << arret.etapes;
            }
            if (fs::exists(f.dossier / NomJournal)) {
                ++journauxVus;
                char valeur[64];
                const ssize_t n = ::getxattr((f.dossier / NomJournal).c_str(), NomAttributDos, valeur, sizeof valeur);
                if (n >= 0 || errno != ENOTSUP) {
                    const auto attributs
                        = DecoderAttributsDos(std::string_view(valeur, std::size_t(std::max<ssize_t>(n, 0))));
                    EXPECT_TRUE(attributs && (*attributs & 0x2)) << "the journal is not hidden from Windows clients";
                }
            }
            EXPECT_EQ(nommer(luParLaSuite(f.fichier)), nommer(Ancien)) << arret.etapes;
            EXPECT_EQ(nommer(LireOctets(f.autre)), nommer(Ancien));
            EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
        }
        EXPECT_GT(journauxVus, 0) << c.nom;
    }
}

// A recovery killed at any step is taken up again by the next read.
TEST(Reprise, UneRepriseInterrompueEstRepriseParLaLectureSuivante)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // Where a write is stopped with two pieces written over the old content.
    int arretEcriture = 0;
    {
        FichierLie f(Ancien);
        const Arret complet = executerJusquA(1000, true, [&] { return reecrire(f.fichier, Long); });
        ASSERT_TRUE(complet.termine);
        for (int pieces = 0; pieces < 3 && arretEcriture < int(complet.etapes.size()); ++arretEcriture)
            pieces += complet.etapes[std::size_t(arretEcriture)] == Reecrire;
        ASSERT_LT(arretEcriture, int(complet.etapes.size())) << complet.etapes;
    }
    for (int k = 1;; ++k) {
        SCOPED_TRACE("recovery stopped at step " + std::to_string(k));
        FichierLie f(Ancien);
        ASSERT_FALSE(executerJusquA(arretEcriture, true, [&] { return reecrire(f.fichier, Long); }).termine);
        ASSERT_NE(nommer(LireOctets(f.fichier)), nommer(Ancien))
            << "the stopped write should have left a half-written file";
        ASSERT_TRUE(fs::exists(f.dossier / NomJournal));

        const Arret reprise = executerJusquA(k, true, [&] { return luParLaSuite(f.fichier) == Ancien; });
        EXPECT_EQ(nommer(luParLaSuite(f.fichier)), nommer(Ancien)) << reprise.etapes;
        EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
        if (reprise.termine) {
            EXPECT_GT(k, 6) << reprise.etapes;
            break;
        }
    }
}

// Rewritten in place, the file gets the DOS archive attribute as through Samba, and keeps
// the others.
TEST(EcritureSurPlace, MetLAttributArchive)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    FichierLie f(PetitAncien);
    PoserAttributsDos(f.fichier, ValeurAttributsDos(0x02));
    ASSERT_TRUE(reecrire(f.fichier, PetitNouveau)) << DerniereErreur();
    EXPECT_EQ(LireOctets(f.autre), PetitNouveau);
    char valeur[64];
    const ssize_t n = ::getxattr(f.fichier.c_str(), NomAttributDos, valeur, sizeof valeur);
    ASSERT_GT(n, 0);
    EXPECT_EQ(DecoderAttributsDos(std::string_view(valeur, std::size_t(n))), 0x22u);
}

// A link to a file rewritten in place: the journal lies beside the target, where a read
// through the link does not look; the next write through the link meets it, puts the
// file back, and refuses to write over what it read.
TEST(Reprise, UnJournalAupresDeLaCibleDUnLienEstVuParLEcriture)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire racine;
    fs::create_directories(racine / "commun");
    fs::create_directories(racine / "parc");
    const std::string cible = racine / "commun/vrai.ini";
    EcrireOctets(cible, Ancien);
    fs::create_hard_link(cible, racine / "commun/autre.ini");
    const std::string lien = racine / "parc/Modeles.ini";
    fs::create_symlink("../commun/vrai.ini", lien);
    int arret = 0; // before the second piece written over the old content
    {
        FichierLie essai(Ancien);
        const Arret complet = executerJusquA(1000, true, [&] { return reecrire(essai.fichier, Long); });
        for (int pieces = 0; pieces < 2 && arret < int(complet.etapes.size()); ++arret)
            pieces += complet.etapes[std::size_t(arret)] == Reecrire;
    }
    ASSERT_FALSE(executerJusquA(arret, true, [&] { return reecrire(cible, Long); }).termine);
    ASSERT_TRUE(fs::exists(racine / "commun/.~vrai.ini.modeles-ini"));

    EXPECT_FALSE(reecrire(lien, Long));
    EXPECT_EQ(DerniereErreur(), ErreurModifieDepuisLecture);
    EXPECT_EQ(nommer(LireOctets(cible)), nommer(Ancien));
    EXPECT_EQ(nomsDans(racine / "commun"), (std::vector<std::string> {"autre.ini", "vrai.ini"}));
    EXPECT_TRUE(reecrire(lien, Long)) << DerniereErreur();
    EXPECT_EQ(nommer(LireOctets(cible)), nommer(Long));
}

// --- What the next read does with each kind of leftover --------------------------------

std::string journalPour(const std::string &original, ino_t inode)
{
    return reprise::enTeteJournal(original, inode) + original;
}

ino_t inodeDe(const std::string &chemin)
{
    struct stat etat = {};
    EXPECT_EQ(::stat(chemin.c_str(), &etat), 0);
    return etat.st_ino;
}

TEST(Reprise, ChaqueResteEstAppliqueOuRetire)
{
    const std::string AMoitie = "[Modeles]\r\nSynLocAppData\r\nLocAppDa"; // what a crash left
    struct Cas
    {
        const char *nom;
        std::function<void(const std::string &dossier, const std::string &reste)> poser;
        std::string attendu; // what the read then finds in Modeles.ini
    };
    auto fichierReste = [](std::function<std::string(const std::string &dossier)> octets) {
        return [octets](const std::string &dossier, const std::string &reste) { EcrireOctets(reste, octets(dossier)); };
    };
    auto inode = [](const std::string &dossier) { return inodeDe(dossier + "/Modeles.ini"); };
    const Cas cas[] = {
        {"complete journal", fichierReste([&](const std::string &d) { return journalPour(PetitAncien, inode(d)); }),
         PetitAncien},
        {"journal of an empty file", fichierReste([&](const std::string &d) { return journalPour("", inode(d)); }), ""},
        {"journal cut short", fichierReste([&](const std::string &d) {
             return journalPour(PetitAncien, inode(d)).substr(0, reprise::TailleEnTete + 5);
         }),
         AMoitie},
        {"header only", fichierReste([&](const std::string &d) {
             return journalPour(PetitAncien, inode(d)).substr(0, reprise::TailleEnTete);
         }),
         AMoitie},
        {"saved bytes changed", fichierReste([&](const std::string &d) {
             std::string j = journalPour(PetitAncien, inode(d));
             j[reprise::TailleEnTete + 3] ^= 1;
             return j;
         }),
         AMoitie},
        {"header changed", fichierReste([&](const std::string &d) {
             std::string j = journalPour(PetitAncien, inode(d));
             j[9] ^= 1;
             return j;
         }),
         AMoitie},
        {"journal of another file",
         fichierReste([&](const std::string &d) { return journalPour(PetitAncien, inode(d) + 1); }), AMoitie},
        {"empty file", fichierReste([](const std::string &) { return std::string(); }), AMoitie},
        {"temporary file of a rename", fichierReste([](const std::string &) { return PetitNouveau; }), AMoitie},
        {"symbolic link",
         [](const std::string &d, const std::string &reste) {
             EcrireOctets(d + "/../cible", "ne pas toucher");
             fs::create_symlink(d + "/../cible", reste);
         },
         AMoitie},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire racine;
        fs::create_directory(racine / "parc");
        const std::string dossier = racine / "parc";
        EcrireOctets(dossier + "/Modeles.ini", AMoitie);
        c.poser(dossier, dossier + "/" + NomJournal);
        EXPECT_EQ(luParLaSuite(dossier + "/Modeles.ini"), c.attendu);
        EXPECT_EQ(LireOctets(dossier + "/Modeles.ini"), c.attendu);
        EXPECT_EQ(nomsDans(dossier), std::vector<std::string> {"Modeles.ini"});
        if (fs::exists(racine / "cible")) {
            EXPECT_EQ(LireOctets(racine / "cible"), "ne pas toucher");
        }
    }
}

// A folder under that name was never made by a write: left alone, and the read goes on.
TEST(Reprise, UnDossierDeCeNomResteEtLaLectureContinue)
{
    DossierTemporaire dossier;
    EcrireOctets(dossier / "Modeles.ini", PetitAncien);
    fs::create_directory(dossier / NomJournal);
    EXPECT_EQ(luParLaSuite(dossier / "Modeles.ini"), PetitAncien);
    EXPECT_TRUE(fs::is_directory(dossier / NomJournal));
}

// A journal locked by a live write is not touched, and the file it is rewriting is not read.
TEST(Reprise, UnJournalVerrouilleParUnVivantEstLaisse)
{
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, "moitie");
    const std::string journal = journalPour(PetitAncien, inodeDe(fichier));
    EcrireOctets(dossier / NomJournal, journal);
    {
        int pret[2], fin[2];
        ASSERT_EQ(::pipe(pret), 0);
        ASSERT_EQ(::pipe(fin), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pret[0]);
            ::close(fin[1]);
            // As a write in progress: its journal locked, the file open for writing.
            const int fd = ::open((dossier / NomJournal).c_str(), O_RDWR);
            struct flock verrou = {};
            verrou.l_type = F_WRLCK;
            const char ok
                = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &verrou) == 0 && ::open(fichier.c_str(), O_RDWR) >= 0 ? 'o' : 'e';
            (void)!::write(pret[1], &ok, 1);
            char c;
            (void)!::read(fin[0], &c, 1);
            ::_exit(0);
        }
        ::close(pret[1]);
        ::close(fin[0]);
        char ok = 0;
        (void)!::read(pret[0], &ok, 1);
        ASSERT_EQ(ok, 'o');
        EXPECT_EQ(luParLaSuite(fichier), "<error " + std::to_string(EBUSY) + ">");
        EXPECT_EQ(LireOctets(fichier), "moitie");
        EXPECT_EQ(LireOctets(dossier / NomJournal), journal);
        ::close(fin[1]);
        ::close(pret[0]);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(luParLaSuite(fichier), PetitAncien) << "once the writer is gone, the journal is a leftover";
}

// A journal that anyone able to create files in the folder could have put there is not
// applied: only one made by us, root or the file's owner.
TEST(Reprise, UnJournalDUnAutreNEstPasApplique)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to make a journal owned by another user";
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, "moitie");
    EcrireOctets(dossier / NomJournal, journalPour(PetitAncien, inodeDe(fichier)));
    ASSERT_EQ(::chown((dossier / NomJournal).c_str(), 65534, 65534), 0);
    EXPECT_EQ(luParLaSuite(fichier), "moitie");
    EXPECT_EQ(nomsDans(dossier.chemin()), std::vector<std::string> {"Modeles.ini"});
}

// --- Runs under strace: real failures of real system calls -----------------------------

struct Sortie
{
    int statut = -1;
    std::string texte;
};

Sortie lancer(const std::string &commande)
{
    Sortie sortie;
    // LeakSanitizer (sanitizer builds) cannot run under strace's ptrace.
    const std::string sansFuites = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";
    FILE *flux = ::popen((sansFuites + commande + " 2>/dev/null").c_str(), "r");
    if (!flux) {
        ADD_FAILURE() << "popen " << commande;
        return sortie;
    }
    char tampon[256];
    while (std::fgets(tampon, sizeof tampon, flux))
        sortie.texte += tampon;
    const int statut = ::pclose(flux);
    sortie.statut = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    return sortie;
}

std::string entreGuillemets(const std::string &texte) { return "'" + texte + "'"; }

// The helper as nobody can run it. The build tree may lie in a folder only its owner may
// enter (a home folder is 0700): nobody then runs a copy of it, in a folder of its own
// that anyone may enter (the helper needs nothing else from the build tree). Empty when
// even that copy cannot be run as nobody (a temporary folder mounted noexec, say).
const std::string &aideSansPrivileges()
{
    static DossierTemporaire dossier;
    static const std::string chemin = [] {
        const std::string copie = dossier / "aide_reecriture";
        std::error_code erreur;
        fs::copy_file(AIDE_REECRITURE, copie, erreur);
        if (erreur || ::chmod(dossier.chemin().c_str(), 0755) != 0 || ::chmod(copie.c_str(), 0755) != 0)
            return std::string();
        // Without arguments the helper answers 2 and does nothing.
        const int statut = std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + copie).c_str());
        return WIFEXITED(statut) && WEXITSTATUS(statut) == 2 ? copie : std::string();
    }();
    return chemin;
}

// Why a test that runs the helper as nobody cannot, or empty.
std::string sansAideSansPrivileges()
{
    if (!EstRoot() || !aideSansPrivileges().empty())
        return {};
    return "the user nobody cannot run a copy of the helper in " + fs::temp_directory_path().string();
}

// The helper, run as an ordinary user when the test runs as root: nobody, with only the
// rights a rewrite needs to keep others off the file (CAP_LEASE, CAP_SYS_PTRACE,
// CAP_DAC_READ_SEARCH), which strace and the helper it starts inherit.
std::string strace(const std::string &options, const std::string &arguments, bool sansPrivileges = false)
{
    const std::string trace = "strace -qq -o /dev/null " + options + " ";
    if (!sansPrivileges || !EstRoot())
        return trace + AIDE_REECRITURE + " " + arguments;
    return "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+lease,+sys_ptrace,+dac_read_search "
           "--ambient-caps=+lease,+sys_ptrace,+dac_read_search "
        + trace + aideSansPrivileges() + " " + arguments;
}

// How many times a clean run of the helper makes the system call `appel`.
int nombreDAppels(const std::string &appel, const std::string &arguments)
{
    DossierTemporaire traces;
    const std::string trace = traces / "trace";
    const Sortie sortie
        = lancer("strace -qq -o " + trace + " -e trace=" + appel + " " + AIDE_REECRITURE + " " + arguments);
    EXPECT_EQ(sortie.statut, 0) << sortie.texte;
    const std::string lignes = LireOctets(trace);
    return int(std::count(lignes.begin(), lignes.end(), '\n'));
}

bool straceDisponible() { return lancer("strace -qq -o /dev/null true").statut == 0; }

// A system call of the write failing with EIO at its n-th call, or from the n-th on:
// the failure is reported, the file keeps its old size whatever happens, and its old
// bytes once read again.
TEST(EcritureSurPlace, DesAppelsQuiEchouentLaissentLAncienContenu)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    struct Cas
    {
        const char *appel;
        std::string nouveau;
    };
    const Cas cas[] = {
        {"pwrite64", PetitNouveau},
        {"pwrite64", "[Modeles]"}, // shorter
        {"pwrite64", std::string((1 << 20) + 4096, 'x')}, // a first piece beyond the old end, then a second
        {"fsync", PetitNouveau},
        {"fsync", "[Modeles]"},
    };
    for (const Cas &c : cas) {
        FichierLie modele(PetitAncien);
        EcrireOctets(modele.dossier / "nouveau", c.nouveau);
        const std::string arguments
            = "remplacer " + entreGuillemets(modele.fichier) + " " + entreGuillemets(modele.dossier / "nouveau");
        const int appels = nombreDAppels(c.appel, arguments);
        ASSERT_GE(appels, 1);
        int reussis = 0;
        for (int n = 1; n <= appels; ++n)
            for (const char *suite : {"", "+"}) {
                const std::string quand = std::to_string(n) + suite;
                SCOPED_TRACE("new size " + std::to_string(c.nouveau.size()) + ", EIO at " + c.appel + " " + quand);
                FichierLie f(PetitAncien);
                EcrireOctets(f.dossier / "nouveau", c.nouveau);
                const Sortie sortie = lancer(
                    strace(std::string("-e trace=") + c.appel + " -e inject=" + c.appel + ":error=EIO:when=" + quand,
                           "remplacer " + entreGuillemets(f.fichier) + " " + entreGuillemets(f.dossier / "nouveau")));
                if (sortie.statut == 0) { // failed after the write was whole on disk: its end is best effort
                    EXPECT_TRUE(LireOctets(f.fichier) == c.nouveau);
                    EXPECT_EQ(nomsDans(f.dossier.chemin()),
                              (std::vector<std::string> {"Modeles.ini", "autre.ini", "nouveau"}));
                    ++reussis;
                    continue;
                }
                EXPECT_EQ(sortie.statut, 1);
                EXPECT_EQ(sortie.texte, std::to_string(EIO) + "\n");
                EXPECT_EQ(fs::file_size(f.fichier), PetitAncien.size()) << "the old size is always put back";
                if (*suite == '\0') { // the old bytes could be written back
                    EXPECT_EQ(LireOctets(f.fichier), PetitAncien);
                }
                fs::remove(f.dossier / "nouveau");
                EXPECT_EQ(luParLaSuite(f.fichier), PetitAncien);
                EXPECT_EQ(LireOctets(f.autre), PetitAncien);
                EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
            }
        EXPECT_LE(reussis, 4) << "only the flushes of the folder once the journal is removed may fail unseen";
    }
}

// A real SIGKILL before each write of a rewrite: the next read finds the whole old content.
TEST(EcritureSurPlace, TueAvantChaqueEcritureLaisseLAncienContenu)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    FichierLie modele(PetitAncien);
    EcrireOctets(modele.dossier / "nouveau", PetitNouveau);
    const int appels = nombreDAppels(
        "pwrite64", "remplacer " + entreGuillemets(modele.fichier) + " " + entreGuillemets(modele.dossier / "nouveau"));
    for (int n = 1; n <= appels; ++n) {
        SCOPED_TRACE("killed before pwrite64 " + std::to_string(n));
        FichierLie f(PetitAncien);
        const std::string nouveau = modele.dossier / "nouveau";
        const Sortie sortie
            = lancer(strace("-e trace=pwrite64 -e inject=pwrite64:signal=KILL:when=" + std::to_string(n),
                            "remplacer " + entreGuillemets(f.fichier) + " " + entreGuillemets(nouveau)));
        EXPECT_EQ(sortie.statut, 128 + SIGKILL);
        EXPECT_EQ(luParLaSuite(f.fichier), PetitAncien);
        EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
    }
}

// Where fallocate is refused as unsupported the write still succeeds (the part beyond
// the old end goes first); refused for lack of space, nothing changes.
TEST(EcritureSurPlace, ReservationRefusee)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    struct Cas
    {
        const char *erreur;
        int statut;
        std::string attendu;
    };
    const Cas cas[] = {{"EOPNOTSUPP", 0, PetitNouveau}, {"ENOSPC", 1, PetitAncien}};
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.erreur);
        FichierLie f(PetitAncien);
        EcrireOctets(f.dossier / "nouveau", PetitNouveau);
        const Sortie sortie
            = lancer(strace(std::string("-e trace=fallocate -e inject=fallocate:error=") + c.erreur,
                            "remplacer " + entreGuillemets(f.fichier) + " " + entreGuillemets(f.dossier / "nouveau")));
        EXPECT_EQ(sortie.statut, c.statut) << sortie.texte;
        if (c.statut != 0) {
            EXPECT_EQ(sortie.texte, std::to_string(ENOSPC) + "\n");
        }
        EXPECT_EQ(LireOctets(f.fichier), c.attendu);
        fs::remove(f.dossier / "nouveau");
        EXPECT_EQ(nomsDans(f.dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini"}));
    }
}

// A recovery that cannot write the file back fails the read with the system's reason,
// and keeps the journal for a later read, which then puts the file back.
TEST(Reprise, UneRepriseQuiEchoueFaitEchouerLaLecture)
{
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    struct Cas
    {
        const char *nom;
        std::string options;
        bool sansPrivileges;
        int code;
    };
    const Cas cas[] = {
        {"writes fail", "-e trace=pwrite64 -e inject=pwrite64:error=EIO", false, EIO},
        {"flush fails", "-e trace=fsync -e inject=fsync:error=EIO", false, EIO},
        {"file we may not write", "-e trace=none", true, EACCES},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        if (c.sansPrivileges && !sansAideSansPrivileges().empty()) {
            std::printf("skipped \"%s\": %s\n", c.nom, sansAideSansPrivileges().c_str());
            continue;
        }
        DossierTemporaire dossier;
        ASSERT_EQ(::chmod(dossier.chemin().c_str(), 0755), 0);
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, "moitie");
        const std::string journal = journalPour(PetitAncien, inodeDe(fichier));
        EcrireOctets(dossier / NomJournal, journal);
        if (c.sansPrivileges) {
            ASSERT_EQ(::chmod(fichier.c_str(), 0444), 0);
            ASSERT_EQ(::chmod((dossier / NomJournal).c_str(), 0666), 0);
        }
        const Sortie sortie = lancer(strace(c.options, "lire " + entreGuillemets(fichier), c.sansPrivileges));
        EXPECT_EQ(sortie.statut, 1);
        EXPECT_EQ(sortie.texte, std::to_string(c.code) + "\n");
        EXPECT_EQ(LireOctets(dossier / NomJournal), journal);
        ASSERT_EQ(::chmod(fichier.c_str(), 0644), 0);
        EXPECT_EQ(luParLaSuite(fichier), PetitAncien);
        EXPECT_EQ(nomsDans(dossier.chemin()), std::vector<std::string> {"Modeles.ini"});
    }
}

// Every read looks for a leftover: when there is none, that costs one system call.
TEST(Reprise, SansResteUnSeulAppelSysteme)
{
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    DossierTemporaire dossier;
    EcrireOctets(dossier / "Modeles.ini", PetitAncien);
    const std::string trace = dossier / "trace";
    ASSERT_EQ(lancer("strace -qq -o " + trace + " " + AIDE_REECRITURE + " reprise "
                     + entreGuillemets(dossier / "Modeles.ini"))
                  .statut,
              0);
    const std::string tout = LireOctets(trace);
    const std::size_t debut = tout.find("getppid()");
    ASSERT_NE(debut, std::string::npos) << tout;
    const std::size_t apresDebut = tout.find('\n', debut) + 1;
    const std::size_t fin = tout.find("getppid()", apresDebut);
    ASSERT_NE(fin, std::string::npos) << tout;
    const std::string entre = tout.substr(apresDebut, fin - apresDebut);
    EXPECT_EQ(std::count(entre.begin(), entre.end(), '\n'), 1) << entre;
    EXPECT_NE(entre.find(NomJournal), std::string::npos) << entre;
    EXPECT_NE(entre.find("ENOENT"), std::string::npos) << entre;
}

// --- A folder we may not write: no journal ---------------------------------------------

// Without a journal, a failure we see is still undone: old bytes, old size.
TEST(EcritureSurPlace, DossierNonInscriptibleSansJournalDefaitLesEchecsVus)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    if (!straceDisponible())
        GTEST_SKIP() << "needs strace";
    if (!sansAideSansPrivileges().empty())
        GTEST_SKIP() << sansAideSansPrivileges();
    for (const std::string &nouveau : {PetitNouveau, std::string("[Modeles]")}) {
        for (const char *injection : {"", "-e trace=pwrite64 -e inject=pwrite64:error=EIO:when=1",
                                      "-e trace=pwrite64 -e inject=pwrite64:error=EIO:when=1+"}) {
            SCOPED_TRACE(std::to_string(nouveau.size()) + " bytes, " + injection);
            DossierTemporaire racine;
            ASSERT_EQ(::chmod(racine.chemin().c_str(), 0755), 0);
            const std::string parc = racine / "parc";
            fs::create_directory(parc);
            const std::string fichier = parc + "/Modeles.ini";
            EcrireOctets(fichier, PetitAncien);
            EcrireOctets(racine / "nouveau", nouveau);
            if (EstRoot()) {
                ASSERT_EQ(::chown(parc.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(fichier.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chmod(parc.c_str(), 0555), 0);
            const ino_t inode = inodeDe(fichier);
            const Sortie sortie = lancer(
                strace(*injection ? injection : "-e trace=none",
                       "remplacer " + entreGuillemets(fichier) + " " + entreGuillemets(racine / "nouveau"), true));
            EXPECT_EQ(inodeDe(fichier), inode) << "rewritten in place";
            EXPECT_EQ(nomsDans(parc), std::vector<std::string> {"Modeles.ini"});
            if (!*injection) {
                EXPECT_EQ(sortie.statut, 0) << sortie.texte;
                EXPECT_EQ(LireOctets(fichier), nouveau);
                continue;
            }
            EXPECT_EQ(sortie.texte, std::to_string(EIO) + "\n");
            EXPECT_EQ(fs::file_size(fichier), PetitAncien.size());
            if (std::string(injection).back() != '+') {
                EXPECT_EQ(LireOctets(fichier), PetitAncien);
            }
        }
    }
}

// --- A full disk, on a small tmpfs in this program's own mount namespace ---------------

class DisquePlein : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!EstRoot())
            GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
        const std::string echec = MonterTmpfsPrive(point.chemin(), "size=1m");
        ASSERT_TRUE(echec.empty()) << echec;
        monte = true;
    }
    void TearDown() override
    {
        if (monte)
            ::umount2(point.chemin().c_str(), MNT_DETACH);
    }
    // Leaves `libres` bytes free (in whole blocks).
    void laisserLibres(std::size_t libres)
    {
        const int fd = ::open((point / "remplissage").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string bloc(4096, 'r');
        while (::write(fd, bloc.data(), bloc.size()) > 0) { }
        struct stat etat;
        ASSERT_EQ(::fstat(fd, &etat), 0);
        ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, etat.st_size - off_t(libres))), 0);
        ::close(fd);
    }
    std::size_t blocsLibres()
    {
        struct statvfs etat;
        EXPECT_EQ(::statvfs(point.chemin().c_str(), &etat), 0);
        return etat.f_bfree;
    }

    DossierTemporaire point;
    bool monte = false;
};

// Room for neither the journal, nor the growth once the journal is written: refused with
// nothing changed, and the space taken meanwhile given back.
TEST_F(DisquePlein, RefuseSansRienChanger)
{
    const std::string ancien = repeter("LocAppData\r\n", 100 << 10);
    const std::string nouveau = repeter("SynLocAppData\r\n", 200 << 10);
    for (std::size_t libres : {std::size_t(8 << 10), ancien.size() + (16 << 10)}) {
        SCOPED_TRACE(std::to_string(libres) + " bytes free");
        const std::string fichier = point / "Modeles.ini";
        EcrireOctets(fichier, ancien);
        fs::create_hard_link(fichier, point / "autre.ini");
        ListeLignes lignes;
        FichierLu lu;
        ASSERT_TRUE(LireFichier(Chemin(fichier), lignes, lu));
        laisserLibres(libres);
        const std::size_t avant = blocsLibres();
        EXPECT_FALSE(RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu(nouveau)));
        EXPECT_EQ(DerniereErreur(), ENOSPC);
        EXPECT_TRUE(LireOctets(fichier) == ancien) << "the old content was changed";
        EXPECT_EQ(blocsLibres(), avant);
        EXPECT_EQ(nomsDans(point.chemin()), (std::vector<std::string> {"Modeles.ini", "autre.ini", "remplissage"}));
        fs::remove(point / "remplissage");
        fs::remove(point / "autre.ini");
    }
}

} // namespace
