// The read and the write's look-up on a real share folder: names stay beneath the share,
// only regular files are opened, a file too large to load is refused, and the read's
// races are played at the exact step where they strike.

#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "OuverturesObservees.h"

#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/commun/EtapesLecture.h"
#include "plateforme/commun/ListeLignes.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/noms/Resolution.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

constexpr const char *Avant = "[Modeles]\nLocAppData\n";
constexpr const char *Apres = "[Modeles]\r\nSynLocAppData\r\n";

std::vector<std::string> nomsDans(const std::string &dossier)
{
    std::vector<std::string> noms;
    for (const auto &entree : fs::directory_iterator(dossier))
        noms.push_back(entree.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

void peripherique(const std::string &chemin)
{
    // The null device's numbers: harmless should it ever be opened, and the watch sees it.
    ASSERT_EQ(::mknod(chemin.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << chemin;
}

// A share folder with the sous-parcs "Bureau" and "Commun", next to a folder "dehors"
// that is not part of it; paths are built as the run builds them.
class Partage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(dehors);
        fs::create_directories(partage + "/Bureau");
        fs::create_directories(partage + "/Commun");
        EcrireOctets(dehors + "/secret.ini", Avant);
        ASSERT_EQ(::chmod((dehors + "/secret.ini").c_str(), 0600), 0);
        fdPartage = Descripteur(::open(partage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        fdBureau = Descripteur(::open((partage + "/Bureau").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fdPartage.valide() && fdBureau.valide());
    }
    void TearDown() override { CrochetLecture = nullptr; }

    // `nom` in the sous-parc Bureau.
    Chemin chemin(const std::string &nom) const
    {
        const std::string dossier = partage + "/Bureau/";
        return Chemin(dossier + nom, fdPartage.get(), partage.size() + 1, fdBureau.get(), dossier.size());
    }
    std::string bureau(const std::string &nom) const { return partage + "/Bureau/" + nom; }

    DossierTemporaire racine;
    const std::string partage = racine / "partage";
    const std::string dehors = racine / "dehors";
    Descripteur fdPartage, fdBureau;
};

TEST_F(Partage, FichierExisteSansRegarderHorsDuPartage)
{
    EcrireOctets(bureau("fichier"), "x");
    EcrireOctets(partage + "/Commun/f", "x");
    fs::create_directory(bureau("dossier"));
    const std::pair<const char *, const char *> liens[] = {
        {"lien_dedans", "../Commun/f"},
        {"lien_dossier_dedans", "../Commun"},
        {"lien_casse_dedans", "../Commun/absent"},
        {"lien_dehors", "../../dehors/secret.ini"},
        {"lien_dehors_absent", "../../dehors/absent"},
        {"lien_dossier_dehors", "../../dehors"},
        {"lien_racine", "/"},
    };
    for (const auto &[nom, cible] : liens)
        fs::create_symlink(cible, bureau(nom));
    // A link that leads out exists as a name; what it leads to is never looked at, so
    // whether that is missing or a folder makes no difference: the read will refuse it.
    const std::pair<std::string, bool> cas[] = {
        {"fichier", true},
        {"dossier", false},
        {"absent", false},
        {"lien_dedans", true},
        {"lien_dossier_dedans", false},
        {"lien_casse_dedans", false},
        {"lien_dehors", true},
        {"lien_dehors_absent", true},
        {"lien_dossier_dehors", true},
        {"lien_racine", true},
    };
    for (const auto &[nom, attendu] : cas)
        EXPECT_EQ(FichierExiste(chemin(nom)), attendu) << nom;
}

TEST_F(Partage, LienDansLePartageLuEtReecritLienGarde)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // Modeles.ini -> ../Lien/x.ini, Lien -> Commun/Sous (a folder link), and x.ini there ->
    // ../y.ini: relative to where x.ini really is (Commun), not to where the text says.
    fs::create_directories(partage + "/Commun/Sous");
    fs::create_symlink("Commun/Sous", partage + "/Lien");
    fs::create_symlink("../y.ini", partage + "/Commun/Sous/x.ini");
    EcrireOctets(partage + "/Commun/y.ini", Avant);
    fs::create_symlink("../Lien/x.ini", bureau("Modeles.ini"));

    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(LireFichier(chemin("Modeles.ini"), lignes, lu)) << TexteErreurSysteme(DerniereErreur());
    EXPECT_EQ(lignes.contenuOriginal(), Avant);
    lignes.remplacer(1, "SynLocAppData");
    ASSERT_TRUE(EcrireFichier(chemin("Modeles.ini"), lu, lignes)) << TexteErreurSysteme(DerniereErreur());

    EXPECT_EQ(LireOctets(partage + "/Commun/y.ini"), Apres);
    EXPECT_TRUE(fs::is_symlink(bureau("Modeles.ini")));
    EXPECT_TRUE(fs::is_symlink(partage + "/Commun/Sous/x.ini"));
    EXPECT_EQ(nomsDans(partage + "/Commun"), (std::vector<std::string> {"Sous", "y.ini"}));
    EXPECT_EQ(nomsDans(partage + "/Bureau"), std::vector<std::string> {"Modeles.ini"});
}

// The file read was inside the share; by the time of the write its name leads out, to
// the same file under its other name (a hard link outside). The write must not follow
// it there: its temporary file and its rename would happen outside the share.
TEST_F(Partage, EcritureRefuseUnLienDevenuSortant)
{
    ASSERT_EQ(::link((dehors + "/secret.ini").c_str(), (partage + "/Commun/meme.ini").c_str()), 0);
    fs::create_symlink("../Commun/meme.ini", bureau("Modeles.ini"));
    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(LireFichier(chemin("Modeles.ini"), lignes, lu)) << TexteErreurSysteme(DerniereErreur());
    lignes.remplacer(1, "SynLocAppData");

    for (const std::string &cible : {dehors + "/secret.ini", std::string("../../dehors/secret.ini")}) {
        fs::remove(bureau("Modeles.ini"));
        fs::create_symlink(cible, bureau("Modeles.ini"));
        OuverturesObservees ouvertures;
        ouvertures.surveiller(dehors);
        EXPECT_FALSE(EcrireFichier(chemin("Modeles.ini"), lu, lignes)) << cible;
        EXPECT_EQ(DerniereErreur(), EACCES) << cible;
        EXPECT_EQ(ouvertures.ouverts(), std::vector<std::string> {}) << cible;
        EXPECT_EQ(nomsDans(dehors), std::vector<std::string> {"secret.ini"}) << cible;
        EXPECT_EQ(LireOctets(dehors + "/secret.ini"), Avant) << cible;
    }
}

// What another process does at one step of the read, and what the read then gives.
struct Course
{
    const char *nom;
    EtapeLecture etape;
    bool root;
    std::function<void(const std::string &fichier)> action;
    int erreur; // 0: the read succeeds, with the content it found at its first step
    bool surveillerLeNom; // what has the name after the action must never be opened
};

struct EnCours
{
    const Course *course = nullptr;
    std::string fichier;
    OuverturesObservees *ouvertures = nullptr;
    std::unique_ptr<AutreProcessus> autre;
} enCours;

const Course courses[] = {
    // The name is given to a pipe, or a device, once it is found: the read goes on with
    // the file it found and checked, and never opens what now has the name.
    {"tube_apres_recherche", EtapeLecture::Trouve, false,
     [](const std::string &f) {
         ASSERT_EQ(::mkfifo((f + ".tube").c_str(), 0600), 0);
         fs::rename(f + ".tube", f);
     },
     0, true},
    {"peripherique_apres_verification", EtapeLecture::Verifie, true,
     [](const std::string &f) {
         peripherique(f + ".nul");
         fs::rename(f + ".nul", f);
     },
     0, true},
    {"lien_sortant_apres_verification", EtapeLecture::Verifie, false,
     [](const std::string &f) {
         fs::remove(f);
         fs::create_symlink("../../dehors/secret.ini", f);
     },
     0, false},
    // Someone opens the file for writing just before the guard is taken.
    {"redacteur_avant_la_garde", EtapeLecture::Ouvert, false,
     [](const std::string &f) { enCours.autre = std::make_unique<AutreProcessus>(f, O_WRONLY); }, EBUSY, false},
};

TEST_F(Partage, CoursesPendantLaLecture)
{
    for (const Course &c : courses) {
        if (c.root && !EstRoot())
            continue; // device nodes need root
        const std::string fichier = bureau("Modeles.ini");
        std::error_code ignore;
        fs::remove(fichier, ignore);
        EcrireOctets(fichier, Avant);
        OuverturesObservees ouvertures;
        ouvertures.surveiller(dehors);
        enCours = EnCours {&c, fichier, &ouvertures, nullptr};
        CrochetLecture = [](EtapeLecture e) {
            if (e != enCours.course->etape)
                return;
            enCours.course->action(enCours.fichier);
            if (enCours.course->surveillerLeNom)
                enCours.ouvertures->surveiller(enCours.fichier);
        };
        ListeLignes lignes;
        FichierLu lu;
        const bool ok = LireFichier(chemin("Modeles.ini"), lignes, lu);
        CrochetLecture = nullptr;
        enCours.autre.reset();
        if (c.erreur == 0) {
            EXPECT_TRUE(ok) << c.nom << ": " << TexteErreurSysteme(DerniereErreur());
            EXPECT_EQ(lignes.contenuOriginal(), Avant) << c.nom;
        } else {
            EXPECT_FALSE(ok) << c.nom;
            EXPECT_EQ(DerniereErreur(), c.erreur) << c.nom;
            EXPECT_EQ(lignes.size(), 0u) << c.nom;
        }
        EXPECT_EQ(ouvertures.ouverts(), std::vector<std::string> {}) << c.nom;
    }
}

// Without a lease (a reader that does not own the file), a writer that ignores locks can
// still change the file while it is read: a read that saw it change is refused.
TEST_F(Partage, UnChangementPendantLaLectureSansBailEstVu)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to give the file to an owner other than the reader";
    ASSERT_EQ(::chmod(racine.chemin().c_str(), 0755), 0);
    const std::string fichier = bureau("Modeles.ini");
    EcrireOctets(fichier, Avant);
    ASSERT_EQ(::chmod(fichier.c_str(), 0644), 0);
    static int redacteur;
    redacteur = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(redacteur, 0);
    const Chemin c = chemin("Modeles.ini");
    const int code = SansPrivileges([&] {
        CrochetLecture = [](EtapeLecture e) {
            if (e == EtapeLecture::Lu)
                (void)!::write(redacteur, "x", 1);
        };
        ListeLignes lignes;
        FichierLu lu;
        return LireFichier(c, lignes, lu) ? 0 : DerniereErreur();
    });
    ::close(redacteur);
    EXPECT_EQ(code, EBUSY);
}

// The read looks the name up once, and that look also tells whether there is a file:
// what counts as none is what FichierExiste says, every other name is read or fails.
TEST_F(Partage, UnSeulRegardDitSIlYAUnFichier)
{
    EcrireOctets(partage + "/Commun/f", Avant);
    fs::create_directory(bureau("dossier"));
    ASSERT_EQ(::mkfifo(bureau("tube").c_str(), 0600), 0);
    EcrireOctets(bureau("fichier"), Avant);
    const std::pair<const char *, const char *> liens[] = {
        {"lien_dedans", "../Commun/f"},     {"lien_dossier", "../Commun"},
        {"lien_casse", "../Commun/absent"}, {"lien_dehors", "../../dehors/secret.ini"},
        {"lien_boucle", "lien_boucle"},
    };
    for (const auto &[nom, cible] : liens)
        fs::create_symlink(cible, bureau(nom));
    struct Cas
    {
        const char *nom;
        Lecture attendue;
        int erreur; // for a read that fails
    };
    const Cas cas[] = {
        {"fichier", Lecture::Lu, 0},
        {"lien_dedans", Lecture::Lu, 0},
        {"absent", Lecture::Absent, 0},
        {"dossier", Lecture::Absent, 0},
        {"lien_dossier", Lecture::Absent, 0},
        {"lien_casse", Lecture::Absent, 0},
        {"lien_boucle", Lecture::Absent, 0},
        {"tube", Lecture::Echec, EINVAL},
        {"lien_dehors", Lecture::Echec, EACCES},
    };
    for (const Cas &c : cas) {
        ListeLignes lignes;
        FichierLu lu;
        const Lecture lecture = LireFichierPresent(chemin(c.nom), lignes, lu);
        EXPECT_EQ(lecture, c.attendue) << c.nom;
        if (c.erreur != 0) {
            EXPECT_EQ(DerniereErreur(), c.erreur) << c.nom;
        }
        EXPECT_EQ(lecture == Lecture::Absent, !FichierExiste(chemin(c.nom))) << c.nom;
        if (lecture == Lecture::Lu)
            EXPECT_EQ(lignes.contenuOriginal(), Avant) << c.nom;
        else
            EXPECT_EQ(lignes.contenuOriginal(), "") << c.nom;
    }
}

// With no descriptor left, the name was never examined: that is a failure of the read,
// not a file that does not exist.
TEST_F(Partage, SansDescripteurLibreLaLectureEchoue)
{
    EcrireOctets(bureau("Modeles.ini"), Avant);
    const Chemin c = chemin("Modeles.ini");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Every number up to the limit taken: the next open has none.
        std::vector<int> pris;
        const struct rlimit limite = {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limite) != 0)
            ::_exit(125);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            pris.push_back(fd);
        ListeLignes lignes;
        FichierLu lu;
        const Lecture lecture = LireFichierPresent(c, lignes, lu);
        ::_exit(lecture == Lecture::Echec ? DerniereErreur() : lecture == Lecture::Absent ? 124 : 123);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    ASSERT_TRUE(WIFEXITED(statut));
    EXPECT_EQ(WEXITSTATUS(statut), EMFILE) << "124: taken for a missing file, 123: read";
}

// The read reopens a file through this process's descriptor folder, kept open. A child
// made by fork inherits that folder, which is its parent's: reopening its own descriptor
// through it would open whatever the parent has under that number.
TEST_F(Partage, UnEnfantRouvreSesPropresDescripteurs)
{
    EcrireOctets(bureau("Modeles.ini"), Avant);
    EcrireOctets(bureau("autre"), "autre chose\n");
    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(LireFichier(chemin("Modeles.ini"), lignes, lu)); // the folder is open from now on

    // The parent holds "autre" under the number the child's read will get first.
    const Descripteur autre(::open(bureau("autre").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(autre.valide());
    const Chemin c = chemin("Modeles.ini");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(autre.get());
        ListeLignes lignesEnfant;
        FichierLu luEnfant;
        if (!LireFichier(c, lignesEnfant, luEnfant))
            ::_exit(2);
        ::_exit(lignesEnfant.contenuOriginal() == Avant ? 0 : 1);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    ASSERT_TRUE(WIFEXITED(statut));
    EXPECT_EQ(WEXITSTATUS(statut), 0) << "1: the child read its parent's file, 2: its read failed";
}

// The open the write uses for the file it replaces: a name in a folder, opened only when it
// is a regular file, never through a link, and nothing else is opened to find out.
TEST(OuvrirOrdinaire, NOuvreQuUnFichierOrdinaire)
{
    DossierTemporaire dossier;
    EcrireOctets(dossier / "fichier", Avant);
    fs::create_directory(dossier / "dossier");
    ASSERT_EQ(::mkfifo((dossier / "tube").c_str(), 0600), 0);
    fs::create_symlink("fichier", dossier / "lien");
    if (EstRoot())
        peripherique(dossier / "nul");
    const std::pair<std::string, int> cas[] = {
        {"fichier", 0}, {"dossier", EINVAL}, {"tube", EINVAL}, {"nul", EINVAL}, {"lien", ELOOP}, {"absent", ENOENT},
    };
    const Descripteur fdDossier(::open(dossier.chemin().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto &[nom, code] : cas) {
        if (nom == "nul" && !EstRoot())
            continue; // device nodes need root
        OuverturesObservees ouvertures;
        ouvertures.surveiller(dossier.chemin());
        Descripteur fd;
        struct stat etat = {};
        const bool ok
            = resolution::ouvrirOrdinaire(fdDossier.get(), nom.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, fd, etat);
        EXPECT_EQ(ok, code == 0) << nom;
        if (code == 0) {
            EXPECT_EQ(ouvertures.ouverts(), std::vector<std::string> {dossier / nom}) << "opened once";
            struct stat ouvert;
            ASSERT_EQ(::fstat(fd.get(), &ouvert), 0);
            EXPECT_EQ(ouvert.st_ino, etat.st_ino);
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
        } else {
            EXPECT_EQ(DerniereErreur(), code) << nom;
            EXPECT_EQ(ouvertures.ouverts(), std::vector<std::string> {}) << nom;
        }
    }
}

// Sparse files: they cost no space, but a read that loads them would need their size in
// memory. Held in memory (below TailleEnMemoire), one beyond what the machine has is
// refused before anything is allocated; read as a flow, one its file system could not
// hold a new copy of is refused before it is read through.
TEST(LireFichier, RefuseUnFichierTropGrand)
{
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    const std::uintmax_t memoire = std::uintmax_t(::sysconf(_SC_PHYS_PAGES)) * std::uintmax_t(::sysconf(_SC_PAGESIZE));
    const std::uintmax_t libre = fs::space(dossier.chemin()).available;
    struct Cas
    {
        std::uintmax_t taille;
        std::uint64_t enMemoire; // TailleEnMemoire
    };
    const Cas cas[] = {
        {std::uintmax_t(1) << 40, UINT64_MAX},
        {memoire, UINT64_MAX},
        {memoire / 2 + (std::uintmax_t(1) << 20), UINT64_MAX},
        {libre + (std::uintmax_t(1) << 30), TailleEnMemoire},
    };
    const std::uint64_t avant = TailleEnMemoire;
    for (const Cas &c : cas) {
        EcrireOctets(fichier, Avant);
        fs::resize_file(fichier, c.taille);
        TailleEnMemoire = c.enMemoire;
        ListeLignes lignes;
        FichierLu lu;
        EXPECT_FALSE(LireFichier(Chemin(fichier), lignes, lu)) << c.taille;
        EXPECT_EQ(DerniereErreur(), EFBIG) << c.taille;
        EXPECT_EQ(lignes.taille(), 0u);
        TailleEnMemoire = avant;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SousAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SousAsan = true;
#else
constexpr bool SousAsan = false;
#endif
#else
constexpr bool SousAsan = false;
#endif

// A process whose address space is limited (ulimit -v) cannot get the memory for a file
// the machine could hold: a read error with ENOMEM's text, not an exception. The same
// file read as a flow needs no more than its pieces: it is read, its lines counted.
TEST(LireFichier, LaMemoireNeLimiteQueCeQuiEstTenu)
{
    if (SousAsan)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    {
        std::ofstream f(fichier, std::ios::binary);
        for (int i = 0; i < (256 << 20) / 16; ++i)
            f << (i % 4 == 0 ? "LocAppData\r\n123" : "0123456789abcde\n");
    }
    for (const bool enFlux : {false, true}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            long pages = 0;
            FILE *statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
                ::_exit(125);
            const rlim_t utilise = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
            const struct rlimit limite = {utilise + (rlim_t(64) << 20), utilise + (rlim_t(64) << 20)};
            if (::setrlimit(RLIMIT_AS, &limite) != 0)
                ::_exit(125);
            TailleEnMemoire = enFlux ? std::uint64_t(16) << 20 : std::uint64_t(1) << 30;
            try {
                const ChoixLignes choix = [](std::string_view ligne) -> std::optional<TexteFixe> {
                    if (ligne == "LocAppData")
                        return TexteFixe("SynLocAppData");
                    return std::nullopt;
                };
                ListeLignes lignes;
                FichierLu lu;
                if (!LireFichier(Chemin(fichier), lignes, lu, &choix))
                    ::_exit(DerniereErreur() % 100);
                ::_exit(lignes.enFlux() && lignes.remplacees() == std::size_t(256 << 20) / 64 ? 0 : 122);
            } catch (...) {
                ::_exit(124);
            }
        }
        int statut = 0;
        ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
        ASSERT_TRUE(WIFEXITED(statut)) << "ended by signal " << WTERMSIG(statut);
        EXPECT_EQ(WEXITSTATUS(statut), enFlux ? 0 : ENOMEM)
            << (enFlux ? "as a flow" : "held") << "; 124: an exception came out of the read, 122: not as a flow";
    }
}

// --- Without /proc ------------------------------------------------------------------------

ino_t inodeDe(const std::string &chemin)
{
    struct stat etat = {};
    EXPECT_EQ(::stat(chemin.c_str(), &etat), 0);
    return etat.st_ino;
}

// Runs `travail` in a child whose mount namespace has an empty tmpfs over /proc (a
// container or a chroot without it): what it returns (empty when all went well, otherwise
// what went wrong) comes back through a pipe.
std::string SansProc(const std::function<std::string()> &travail)
{
    int tube[2];
    if (::pipe(tube) != 0)
        return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tube[0]);
        std::string resultat;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0)
            resultat = std::string("hiding /proc: ") + std::strerror(errno);
        else if (::access("/proc/self/fd", F_OK) == 0)
            resultat = "/proc/self/fd is still there";
        else
            resultat = travail();
        (void)!::write(tube[1], resultat.data(), resultat.size());
        ::_exit(0);
    }
    ::close(tube[1]);
    std::string resultat;
    char tampon[512];
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;)
        resultat.append(tampon, std::size_t(n));
    ::close(tube[0]);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    if (!WIFEXITED(statut))
        return "the child died: " + resultat;
    return resultat;
}

// The read reopens the file it found through /proc/self/fd; where /proc is not mounted it
// opens it again by its name, and keeps it only if it is the very file it found. Every
// way a file is reached: a plain one (rewritten by rename), one with a second hard link
// (rewritten in place), a link within the share, and one whose interrupted in-place
// write left a journal for the read to apply. Where a link leads is known only from
// /proc: a file reached through one is read, but its rewrite is refused as not supported,
// and nothing changes.
TEST_F(Partage, SansProcLitEtReecrit)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to hide /proc in a private mount namespace";
    EcrireOctets(partage + "/Commun/y.ini", Avant);
    fs::create_symlink("../Commun/y.ini", bureau("lien.ini"));
    EcrireOctets(bureau("Modeles.ini"), Avant);
    EcrireOctets(bureau("double.ini"), Avant);
    fs::create_hard_link(bureau("double.ini"), racine / "second.ini");
    EcrireOctets(bureau("journal.ini"), "[Modeles]\r\nSynLocApp");
    EcrireOctets(bureau(".~journal.ini.modeles-ini"),
                 reprise::enTeteJournal(Avant, inodeDe(bureau("journal.ini"))) + Avant);

    struct Cas
    {
        const char *nom;
        int erreurEcriture;
        std::string ouEcrit;
    };
    const Cas cas[] = {
        {"Modeles.ini", 0, bureau("Modeles.ini")},
        {"double.ini", 0, racine / "second.ini"},
        {"lien.ini", ENOTSUP, partage + "/Commun/y.ini"},
        {"journal.ini", 0, bureau("journal.ini")},
    };
    const std::string echec = SansProc([&]() -> std::string {
        std::string erreurs;
        for (const Cas &c : cas) {
            ListeLignes lignes;
            FichierLu lu;
            if (!LireFichier(chemin(c.nom), lignes, lu)) {
                erreurs += std::string(c.nom) + ": read: " + TexteErreurSysteme(DerniereErreur()) + "\n";
                continue;
            }
            if (lignes.contenuOriginal() != Avant) {
                erreurs += std::string(c.nom) + ": read other bytes\n";
                continue;
            }
            lignes.remplacer(1, "SynLocAppData");
            const bool ecrit = EcrireFichier(chemin(c.nom), lu, lignes);
            const int code = ecrit ? 0 : DerniereErreur();
            if (code != c.erreurEcriture)
                erreurs += std::string(c.nom) + ": write: " + TexteErreurSysteme(code) + "\n";
            else if (LireOctets(c.ouEcrit) != (ecrit ? Apres : Avant))
                erreurs += std::string(c.nom) + ": " + (ecrit ? "not rewritten" : "changed") + "\n";
        }
        return erreurs;
    });
    EXPECT_EQ(echec, "");
    EXPECT_EQ(LireOctets(bureau("Modeles.ini")), Apres);
    // Without /proc nobody can tell who still holds the old files a rename replaced: each
    // stays under its hidden name, marked, and the next read that can tell removes it.
    EXPECT_EQ(nomsDans(partage + "/Bureau"),
              (std::vector<std::string> {".~Modeles.ini.modeles-ini", ".~journal.ini.modeles-ini", "Modeles.ini",
                                         "double.ini", "journal.ini", "lien.ini"}));
    for (const char *nom : {"Modeles.ini", "journal.ini"}) {
        ListeLignes lignes;
        FichierLu lu;
        EXPECT_TRUE(LireFichier(chemin(nom), lignes, lu)) << nom << ": " << TexteErreurSysteme(DerniereErreur());
    }
    EXPECT_EQ(nomsDans(partage + "/Bureau"),
              (std::vector<std::string> {"Modeles.ini", "double.ini", "journal.ini", "lien.ini"}));
}

// Opened again by its name, the file must be the one the look-up found: when another has
// taken its name in between, the read fails (and may be tried again) rather than read the
// newcomer while taking it for the file found.
TEST_F(Partage, SansProcUnFichierRemplaceEntreTempsNEstPasLu)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to hide /proc in a private mount namespace";
    EcrireOctets(bureau("Modeles.ini"), Avant);
    EcrireOctets(bureau("nouveau"), "[Autre]\nLocAppData\nLocAppData\n");
    const std::string echec = SansProc([&]() -> std::string {
        static std::string fichier, nouveau;
        fichier = bureau("Modeles.ini");
        nouveau = bureau("nouveau");
        CrochetLecture = [](EtapeLecture e) {
            if (e == EtapeLecture::Verifie)
                (void)::rename(nouveau.c_str(), fichier.c_str());
        };
        ListeLignes lignes;
        FichierLu lu;
        const bool lu_ = LireFichier(chemin("Modeles.ini"), lignes, lu);
        CrochetLecture = nullptr;
        if (lu_)
            return "read, as " + std::string(lignes.contenuOriginal());
        if (DerniereErreur() != EAGAIN)
            return "failed with " + TexteErreurSysteme(DerniereErreur());
        return lignes.size() == 0 ? "" : "lines kept";
    });
    EXPECT_EQ(echec, "");
}

} // namespace
