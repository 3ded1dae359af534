// The replacement by rename against real other processes: writers that open the file or
// rename their own over it at each step of ours (stopped there through the write's seam),
// kills at each step, folders and files with real ACLs and extended attributes.
#include "AttributsDosSamba.h"
#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/noms/AttributsDos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace plateforme;
using namespace plateforme::ecriture;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char *Avant = "[Modeles]\r\nLocAppData\r\n";
constexpr const char *Apres = "[Modeles]\r\nSynLocAppData\r\n";
const std::string Reste = ".~Modeles.ini.modeles-ini";

// Reads `fichier`, then replaces its content by `nouveau`: 0, or the write's error code
// (-1: the read failed).
int reecrire(const std::string &fichier, const std::string &nouveau = Apres)
{
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(fichier), lignes, lu))
        return -1;
    const NouveauContenu contenu {nouveau.size(),
                                  [&](std::size_t, const NouveauContenu::Ecrire &ecrire) { return ecrire(nouveau); }};
    return RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu) ? 0 : DerniereErreur();
}

std::set<std::string> nomsDans(const std::string &dossier)
{
    std::set<std::string> noms;
    for (const auto &entree : fs::directory_iterator(dossier))
        noms.insert(entree.path().filename().string());
    return noms;
}

// Every extended attribute of `chemin`, by name.
std::map<std::string, std::string> attributsDe(const std::string &chemin)
{
    std::map<std::string, std::string> attributs;
    char noms[65536];
    const ssize_t n = ::llistxattr(chemin.c_str(), noms, sizeof noms);
    EXPECT_GE(n, 0) << chemin;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(noms + i)) + 1) {
        char valeur[65536];
        const ssize_t v = ::lgetxattr(chemin.c_str(), noms + i, valeur, sizeof valeur);
        EXPECT_GE(v, 0) << noms + i;
        attributs[noms + i] = std::string(valeur, std::size_t(std::max<ssize_t>(v, 0)));
    }
    return attributs;
}

struct stat etatDe(const std::string &chemin)
{
    struct stat etat = {};
    EXPECT_EQ(::stat(chemin.c_str(), &etat), 0) << chemin;
    return etat;
}

void commande(const std::string &ligne) { ASSERT_EQ(std::system(ligne.c_str()), 0) << ligne; }

const char *nomEtape(EtapeRemplacement e)
{
    switch (e) {
    case EtapeRemplacement::OriginalOuvert: return "OriginalOuvert";
    case EtapeRemplacement::CreationTemporaire: return "CreationTemporaire";
    case EtapeRemplacement::TemporaireEcrit: return "TemporaireEcrit";
    case EtapeRemplacement::AvantVerification: return "AvantVerification";
    case EtapeRemplacement::AvantEchange: return "AvantEchange";
    case EtapeRemplacement::ApresEchange: return "ApresEchange";
    case EtapeRemplacement::AvantSuppression: return "AvantSuppression";
    case EtapeRemplacement::RetourEchange: return "RetourEchange";
    case EtapeRemplacement::EnPlace: return "EnPlace";
    }
    return "?";
}

// The write's seam, set for the life of this object.
std::function<int(EtapeRemplacement, int)> actionCrochet;
int crochetDeTest(EtapeRemplacement etape, int original) { return actionCrochet ? actionCrochet(etape, original) : 0; }
struct Crochet
{
    explicit Crochet(std::function<int(EtapeRemplacement, int)> action)
    {
        actionCrochet = std::move(action);
        crochetRemplacement = crochetDeTest;
    }
    ~Crochet()
    {
        crochetRemplacement = nullptr;
        actionCrochet = nullptr;
    }
};

// Another program appending a line as a log writer does: a blocking open with O_APPEND,
// one write, close. Its exit status tells whether it saw every step succeed. `herite` is
// our descriptor of the original, which it must not keep: the lease would last as long.
pid_t lancerAjout(const std::string &fichier, const std::string &ligne, int herite)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(herite);
        const int fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, ligne.data(), ligne.size()) == ssize_t(ligne.size()) && ::close(fd) == 0;
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

// Waits until the other process is either done or waiting for our lease on `original`.
void attendreAjout(pid_t pid, int original, int &statut, bool &fini)
{
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limite) {
        if (::waitpid(pid, &statut, WNOHANG) == pid) {
            fini = true;
            return;
        }
        if (::fcntl(original, F_GETLEASE) != F_WRLCK)
            return; // it is in open(), waiting for us
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ADD_FAILURE() << "the appender neither finished nor waited on the lease";
}

// An editor's save: a new file with the new content, renamed over the old name.
void sauverCommeUnEditeur(const std::string &fichier, const std::string &contenu)
{
    EcrireOctets(fichier + ".sauve", contenu);
    fs::rename(fichier + ".sauve", fichier);
}

const EtapeRemplacement EtapesAvecOriginal[] = {
    EtapeRemplacement::OriginalOuvert, EtapeRemplacement::TemporaireEcrit, EtapeRemplacement::AvantVerification,
    EtapeRemplacement::AvantEchange,   EtapeRemplacement::ApresEchange,    EtapeRemplacement::AvantSuppression,
};
bool avantEchange(EtapeRemplacement e)
{
    return e != EtapeRemplacement::ApresEchange && e != EtapeRemplacement::AvantSuppression;
}

// An appender that starts at any step of our write: its line is in the file afterwards,
// whether ours went through (it opened the new file) or failed (it waited on our lease
// with the old file in hand, so that file had to stay).
TEST(Remplacement, UnAjoutPendantLEcritureNEstJamaisPerdu)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const EtapeRemplacement etape : EtapesAvecOriginal) {
        SCOPED_TRACE(nomEtape(etape));
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        pid_t ajout = -1;
        int statut = -1;
        bool fini = false;
        Crochet crochet([&](EtapeRemplacement e, int original) {
            if (e == etape) {
                ajout = lancerAjout(fichier, "ajout\r\n", original);
                attendreAjout(ajout, original, statut, fini);
            }
            return 0;
        });
        const int code = reecrire(fichier);
        ASSERT_GT(ajout, 0);
        if (!fini)
            ::waitpid(ajout, &statut, 0);
        EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "the appender saw a failure";
        if (avantEchange(etape)) {
            // Let go for it, the write is tried again, and then finds its line there.
            EXPECT_EQ(code, ErreurModifieDepuisLecture);
            EXPECT_EQ(LireOctets(fichier), Avant + "ajout\r\n"s);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(LireOctets(fichier), Apres + "ajout\r\n"s);
        }
        EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
    }
}

// An editor that saves (new file renamed over the name) at any step of our write: its
// file is Modeles.ini afterwards. Before our exchange, ours fails as changed since read;
// after it, the editor's save simply comes after ours.
TEST(Remplacement, UneSauvegardeParRenommagePendantLEcritureGagne)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const EtapeRemplacement etape : EtapesAvecOriginal) {
        SCOPED_TRACE(nomEtape(etape));
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        Crochet crochet([&](EtapeRemplacement e, int) {
            if (e == etape)
                sauverCommeUnEditeur(fichier, "leur version\r\n");
            return 0;
        });
        const int code = reecrire(fichier);
        EXPECT_EQ(code, avantEchange(etape) ? ErreurModifieDepuisLecture : 0);
        EXPECT_EQ(LireOctets(fichier), "leur version\r\n");
        EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
    }
}

// An editor's save while we write, then an appender, which opens whatever has the name.
// Were the names exchanged before the save is seen, an appender coming then would append
// to our new file, which the exchange back removes.
TEST(Remplacement, UneSauvegardePuisUnAjoutNePerdentRien)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    pid_t ajout = -1;
    int statut = -1;
    bool fini = false;
    Crochet crochet([&](EtapeRemplacement e, int original) {
        if (e == EtapeRemplacement::AvantVerification)
            sauverCommeUnEditeur(fichier, "leur version\r\n");
        if (e == EtapeRemplacement::ApresEchange) {
            ajout = lancerAjout(fichier, "ajout\r\n", original);
            attendreAjout(ajout, original, statut, fini);
        }
        return 0;
    });
    EXPECT_EQ(reecrire(fichier), ErreurModifieDepuisLecture);
    if (ajout < 0) // our write ended before it: the appender comes now
        ajout = lancerAjout(fichier, "ajout\r\n", -1);
    if (!fini)
        ::waitpid(ajout, &statut, 0);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "the appender saw a failure";
    EXPECT_EQ(LireOctets(fichier), "leur version\r\najout\r\n");
    EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
}

// A fault at any step: nothing changed, nothing left, the fault's own code.
TEST(Remplacement, UnEchecAChaqueEtapeNeChangeRien)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const EtapeRemplacement etape : EtapesAvecOriginal) {
        SCOPED_TRACE(nomEtape(etape));
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        const ino_t inode = etatDe(fichier).st_ino;
        Crochet crochet([&](EtapeRemplacement e, int) { return e == etape ? EIO : 0; });
        EXPECT_EQ(reecrire(fichier), EIO);
        EXPECT_EQ(LireOctets(fichier), Avant);
        EXPECT_EQ(etatDe(fichier).st_ino, inode);
        EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
    }
}

// Another process's writes, both kinds, all through a long run of rewrites: none is lost.
// The two writers take turns between themselves (a lock of their own, which we do not
// see), so that neither loses the other's lines; each notes a line only once it is
// written and closed (or renamed into place).
TEST(Remplacement, MilleReecrituresAvecDAutresEcrivainsNePerdentRien)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // On a tmpfs where there is one, so that flushing to disk costs nothing: the writers
    // then meet our rewrites at every step, not mostly while we wait for the disk.
    DossierTemporaire dossier(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
    const std::string fichier = dossier / "Modeles.ini";
    const std::string tour = dossier / "tour";
    EcrireOctets(fichier, Avant);
    EcrireOctets(tour, "");
    const std::string fin = dossier / "fin";

    auto ecrivain = [&](char genre) {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        const int verrou = ::open(tour.c_str(), O_RDWR | O_CLOEXEC);
        const int journal = ::open((dossier / std::string(1, genre)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (int i = 0; ::access(fin.c_str(), F_OK) != 0; ++i) {
            const std::string ligne = std::string(1, genre) + std::to_string(i) + "\r\n";
            ::flock(verrou, LOCK_EX);
            bool ok = false;
            if (genre == 'a') {
                const int fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ok = fd >= 0 && ::write(fd, ligne.data(), ligne.size()) == ssize_t(ligne.size()) && ::close(fd) == 0;
            } else {
                const std::string contenu = LireOctets(fichier) + ligne;
                const std::string nouveau = fichier + ".sauve";
                const int fd = ::open(nouveau.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ok = fd >= 0 && ::write(fd, contenu.data(), contenu.size()) == ssize_t(contenu.size())
                    && ::close(fd) == 0 && ::rename(nouveau.c_str(), fichier.c_str()) == 0;
            }
            ::flock(verrou, LOCK_UN);
            if (ok)
                (void)!::write(journal, ligne.data(), ligne.size());
            ::usleep(genre == 'a' ? 1000 : 3000);
        }
        ::_exit(0);
    };
    // Stops both writers however the test ends.
    struct Arret
    {
        const std::string &fin;
        std::vector<pid_t> ecrivains;
        void maintenant()
        {
            ::close(::open(fin.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            for (const pid_t pid : ecrivains)
                ::waitpid(pid, nullptr, 0);
            ecrivains.clear();
        }
        ~Arret() { maintenant(); }
    };
    Arret arret {fin, {ecrivain('a'), ecrivain('s')}};

    int reussies = 0, occupees = 0, changees = 0, relectures = 0;
    // A thousand rewrites at least, and on until each writer has had its turns.
    auto notees = [&](const char *genre) {
        const std::string journal = LireOctets(dossier / genre);
        return std::count(journal.begin(), journal.end(), '\n');
    };
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto encore = [&](int i) {
        if (i < 1000)
            return true;
        const bool assez = i % 100 == 0 && std::min(notees("a"), notees("s")) >= 50;
        return !assez && std::chrono::steady_clock::now() < limite;
    };
    for (int i = 0; encore(i); ++i) {
        ListeLignes lignes;
        FichierLu lu;
        if (!LireFichier(Chemin(fichier), lignes, lu)) {
            ASSERT_EQ(DerniereErreur(), EBUSY);
            ASSERT_LT(++relectures, 100000) << "the file stays open for writing";
            --i; // someone had it open for writing: read again
            continue;
        }
        const std::string nouveau = lignes.contenuOriginal() + "r" + std::to_string(i) + "\r\n";
        const NouveauContenu contenu {nouveau.size(),
                                      [&](std::size_t, const NouveauContenu::Ecrire &e) { return e(nouveau); }};
        if (RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu))
            ++reussies;
        else if (DerniereErreur() == EBUSY)
            ++occupees;
        else if (DerniereErreur() == ErreurModifieDepuisLecture)
            ++changees;
        else
            ADD_FAILURE() << TexteErreurSysteme(DerniereErreur());
    }
    arret.maintenant();

    const std::string final = LireOctets(fichier);
    std::set<std::string> presentes;
    std::istringstream lecture(final);
    for (std::string ligne; std::getline(lecture, ligne);)
        presentes.insert(ligne + "\n");
    int perdues = 0, ecrites = 0;
    for (const char *genre : {"a", "s"}) {
        std::istringstream notees(LireOctets(dossier / genre));
        for (std::string ligne; std::getline(notees, ligne); ++ecrites)
            if (!presentes.count(ligne + "\n"))
                ++perdues, ADD_FAILURE() << "lost: " << ligne;
    }
    EXPECT_EQ(perdues, 0);
    EXPECT_GE(std::min(notees("a"), notees("s")), 50) << "the other writers hardly ran";
    EXPECT_GT(reussies, 0);
    std::cout << "rewrites: " << reussies << " written, " << occupees << " busy, " << changees
              << " changed since read; other writers' lines: " << ecrites << "\n";
}

// A kill at any step leaves the old or the new content whole and, at most, the one fixed
// name of ours, which the next write clears (and the next read, through recovery).
TEST(Remplacement, UnArretBrutalNeLaissePlusQueNotreNomFixe)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool anonyme : {true, false}) {
        for (const EtapeRemplacement etape : EtapesAvecOriginal) {
            SCOPED_TRACE(std::string(nomEtape(etape)) + (anonyme ? " O_TMPFILE" : " named"));
            DossierTemporaire dossier;
            const std::string fichier = dossier / "Modeles.ini";
            EcrireOctets(fichier, Avant);
            const pid_t pid = ::fork();
            if (pid == 0) {
                Crochet crochet([&](EtapeRemplacement e, int) {
                    if (e == etape)
                        ::raise(SIGKILL);
                    return e == EtapeRemplacement::CreationTemporaire && !anonyme ? EOPNOTSUPP : 0;
                });
                reecrire(fichier);
                ::_exit(0);
            }
            int statut = 0;
            ::waitpid(pid, &statut, 0);
            ASSERT_TRUE(WIFSIGNALED(statut)) << "the kill point was not reached";

            const std::string contenu = LireOctets(fichier);
            EXPECT_EQ(contenu, avantEchange(etape) ? Avant : Apres);
            // The new content is made before the old file is guarded (OriginalOuvert): a
            // named one is then already there; a nameless one gets its name only when put in place.
            const bool resteAttendu = !(
                anonyme && (etape == EtapeRemplacement::OriginalOuvert || etape == EtapeRemplacement::TemporaireEcrit));
            std::set<std::string> attendus {"Modeles.ini"};
            if (resteAttendu)
                attendus.insert(Reste);
            EXPECT_EQ(nomsDans(dossier.chemin()), attendus);

            EXPECT_EQ(reecrire(fichier, "suivante\r\n"), 0);
            EXPECT_EQ(LireOctets(fichier), "suivante\r\n");
            EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
        }
    }
}

// Whether the kernel shows an open-file-description write lock on the file `chemin` names.
bool verrouilleOfd(const std::string &chemin)
{
    struct stat etat = {};
    if (::lstat(chemin.c_str(), &etat) != 0)
        return false;
    std::ifstream verrous("/proc/locks");
    for (std::string ligne; std::getline(verrous, ligne);) {
        // "1: OFDLCK ADVISORY  WRITE -1 fd:01:1234 0 EOF"
        std::istringstream champs(ligne);
        std::string numero, genre, mode, type, pid, fichier;
        champs >> numero >> genre >> mode >> type >> pid >> fichier;
        const std::size_t deuxPoints = fichier.rfind(':');
        if (genre == "OFDLCK" && type == "WRITE" && deuxPoints != std::string::npos
            && fichier.substr(deuxPoints + 1) == std::to_string(etat.st_ino))
            return true;
    }
    return false;
}

// Whatever has our fixed name while we work is locked, the new file before the exchange
// and the old one after it, so that recovery run by someone else meanwhile leaves it.
TEST(Remplacement, CeQuiPorteNotreNomFixeEstVerrouille)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool anonyme : {true, false}) {
        SCOPED_TRACE(anonyme ? "O_TMPFILE" : "named");
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        std::map<EtapeRemplacement, bool> verrouille;
        Crochet crochet([&](EtapeRemplacement e, int) {
            if (e == EtapeRemplacement::CreationTemporaire)
                return anonyme ? 0 : EOPNOTSUPP;
            if (e != EtapeRemplacement::OriginalOuvert)
                verrouille[e] = verrouilleOfd(dossier / Reste);
            return 0;
        });
        EXPECT_EQ(reecrire(fichier), 0);
        for (const EtapeRemplacement e : {EtapeRemplacement::AvantVerification, EtapeRemplacement::AvantEchange,
                                          EtapeRemplacement::ApresEchange, EtapeRemplacement::AvantSuppression})
            EXPECT_TRUE(verrouille[e]) << nomEtape(e);
    }
}

// Once the new file has the user's name, no lock of ours is left on it, even while the write
// still flushes the folder and waits for its old file to go: smbd tests each client's write
// against other processes' locks, and would refuse it (after an open that may already have
// truncated the file).
TEST(Remplacement, LeFichierEnPlaceNePorteAucunVerrou)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool anonyme : {true, false}) {
        SCOPED_TRACE(anonyme ? "O_TMPFILE" : "named");
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        std::optional<short> verrou;
        Crochet crochet([&](EtapeRemplacement e, int) {
            if (e == EtapeRemplacement::CreationTemporaire)
                return anonyme ? 0 : EOPNOTSUPP;
            if (e == EtapeRemplacement::EnPlace) {
                // As smbd asks before a client's write: would a write lock over it conflict?
                const Descripteur fd(::open(fichier.c_str(), O_RDONLY | O_CLOEXEC));
                struct flock question = {};
                question.l_type = F_WRLCK;
                question.l_whence = SEEK_SET;
                if (fd && ::fcntl(fd.get(), F_OFD_GETLK, &question) == 0)
                    verrou = question.l_type;
            }
            return 0;
        });
        EXPECT_EQ(reecrire(fichier), 0);
        EXPECT_EQ(LireOctets(fichier), Apres);
        ASSERT_TRUE(verrou.has_value()) << "the file in place could not be asked about";
        EXPECT_EQ(*verrou, F_UNLCK) << "a lock of ours is still on the file in place";
    }
}

// Our fixed name in use by a live write (locked): left alone, and ours fails as busy.
TEST(Remplacement, UnNomFixeVerrouilleParUneEcritureEnCoursResteIntact)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool anonyme : {true, false}) {
        SCOPED_TRACE(anonyme ? "O_TMPFILE" : "named");
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        EcrireOctets(dossier / Reste, "en cours");
        AutreProcessus autre(dossier / Reste, O_RDWR, true);
        Crochet crochet([&](EtapeRemplacement e, int) {
            return e == EtapeRemplacement::CreationTemporaire && !anonyme ? EOPNOTSUPP : 0;
        });
        EXPECT_EQ(reecrire(fichier), EBUSY);
        EXPECT_EQ(LireOctets(fichier), Avant);
        EXPECT_EQ(LireOctets(dossier / Reste), "en cours");
    }
}

// Where the folder cannot hold a nameless file, the fixed name is used from the start.
TEST(Remplacement, SansFichierAnonymeLeNomFixeSert)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    std::set<std::string> vus;
    Crochet crochet([&](EtapeRemplacement e, int) {
        if (e == EtapeRemplacement::CreationTemporaire)
            return EOPNOTSUPP;
        if (e == EtapeRemplacement::TemporaireEcrit)
            vus = nomsDans(dossier.chemin());
        return 0;
    });
    EXPECT_EQ(reecrire(fichier), 0);
    EXPECT_EQ(LireOctets(fichier), Apres);
    EXPECT_EQ(vus, (std::set<std::string> {"Modeles.ini", Reste}));
    EXPECT_EQ(nomsDans(dossier.chemin()), std::set<std::string> {"Modeles.ini"});
}

// A same-size change whose modification time is then put back, made while the operator
// reads the confirmation: the bytes differ, so it is not overwritten.
TEST(Remplacement, UnChangementDeMemeTailleEtMemeDateEstVu)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(LireFichier(Chemin(fichier), lignes, lu));
    const struct stat avant = etatDe(fichier);
    const std::string leur = "[Modeles]\r\nLocAppDatX\r\n";
    ASSERT_EQ(leur.size(), std::string(Avant).size());
    const int fd = ::open(fichier.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, leur.data(), leur.size(), 0), ssize_t(leur.size()));
    const timespec temps[2] = {avant.st_atim, avant.st_mtim};
    ASSERT_EQ(::futimens(fd, temps), 0);
    ::close(fd);
    ASSERT_EQ(etatDe(fichier).st_mtim.tv_nsec, avant.st_mtim.tv_nsec);

    const std::string nouveau = Apres;
    const NouveauContenu contenu {nouveau.size(),
                                  [&](std::size_t, const NouveauContenu::Ecrire &e) { return e(nouveau); }};
    EXPECT_FALSE(RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu));
    EXPECT_EQ(DerniereErreur(), ErreurModifieDepuisLecture);
    EXPECT_EQ(LireOctets(fichier), leur);
    EXPECT_EQ(TexteErreurSysteme(ErreurModifieDepuisLecture),
              "Le fichier a été modifié par un autre programme depuis sa lecture");
}

// The rewritten file's metadata is exactly the original's: every extended attribute with
// its value and none more, owner, group, mode.
struct CasMetadonnees
{
    const char *nom;
    bool root;
    std::function<void(const std::string &dossier, const std::string &fichier)> preparer;
};

const CasMetadonnees CasMeta[] = {
    {"acl_par_defaut_du_dossier", false,
     [](const std::string &d, const std::string &f) {
         commande("setfacl -d -m u:65534:rwx '" + d + "'");
         ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
     }},
    {"acl_du_fichier", false,
     [](const std::string &d, const std::string &f) {
         commande("setfacl -d -m u:65534:rwx,g::rwx '" + d + "'");
         commande("setfacl -m u:65534:r,g::r,m::r '" + f + "'");
     }},
    {"ntacl", true,
     [](const std::string &, const std::string &f) {
         ASSERT_EQ(::setxattr(f.c_str(), "security.NTACL", "\4\0\4\0ntacl\0\1", 11, 0), 0);
     }},
    {"flux", false,
     [](const std::string &, const std::string &f) {
         ASSERT_EQ(::setxattr(f.c_str(), "user.DosStream.Zone.Identifier:$DATA", "[ZoneTransfer]\0", 15, 0), 0);
         ASSERT_EQ(::setxattr(f.c_str(), "user.DosStream.vide:$DATA", "", 0, 0), 0);
     }},
    {"dossier_set_group_id", true,
     [](const std::string &d, const std::string &f) {
         ASSERT_EQ(::chown(d.c_str(), 0, 65534), 0);
         ASSERT_EQ(::chmod(d.c_str(), 02775), 0);
         ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
     }},
    {"autre_proprietaire", true,
     [](const std::string &, const std::string &f) {
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
     }},
};

class Metadonnees : public ::testing::TestWithParam<CasMetadonnees>
{
};

TEST_P(Metadonnees, SontExactementCellesDeLOriginal)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const CasMetadonnees &c = GetParam();
    if (c.root && !EstRoot())
        GTEST_SKIP() << "needs root";
    DossierTemporaire racine;
    const std::string dossier = racine / "parc";
    fs::create_directory(dossier);
    const std::string fichier = dossier + "/Modeles.ini";
    EcrireOctets(fichier, Avant);
    // Archive already set: a rewrite has no reason to change the DOS attributes.
    PoserAttributsDos(fichier, ValeurAttributsDos(0x20));
    c.preparer(dossier, fichier);
    const std::map<std::string, std::string> avant = attributsDe(fichier);
    const struct stat etat = etatDe(fichier);

    EXPECT_EQ(reecrire(fichier), 0) << TexteErreurSysteme(DerniereErreur());
    EXPECT_EQ(LireOctets(fichier), Apres);
    const struct stat apres = etatDe(fichier);
    EXPECT_NE(apres.st_ino, etat.st_ino) << "not the rename path";
    EXPECT_EQ(attributsDe(fichier), avant);
    EXPECT_EQ(apres.st_uid, etat.st_uid);
    EXPECT_EQ(apres.st_gid, etat.st_gid);
    EXPECT_EQ(apres.st_mode, etat.st_mode);
}

INSTANTIATE_TEST_SUITE_P(Cas, Metadonnees, ::testing::ValuesIn(CasMeta),
                         [](const auto &info) { return std::string(info.param.nom); });

// DOS read-only, as a Windows client sets it: refused with our own code (the permission
// bits allow the write, so their text would mislead) and nothing changed, for root as for
// an ordinary user, by rename as in place.
TEST(AttributsDosEcriture, LectureSeuleRefusee)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool privilegie : {true, false}) {
        for (const bool surPlace : {false, true}) {
            SCOPED_TRACE(std::string(privilegie ? "root" : "ordinary user") + (surPlace ? ", in place" : ", rename"));
            if (privilegie && !EstRoot())
                continue;
            DossierTemporaire racine;
            ASSERT_EQ(::chmod(racine.chemin().c_str(), 0755), 0);
            const std::string dossier = racine / "parc";
            fs::create_directory(dossier);
            const std::string fichier = dossier + "/Modeles.ini";
            EcrireOctets(fichier, Avant);
            if (surPlace)
                fs::create_hard_link(fichier, dossier + "/lien.ini");
            PoserAttributsDos(fichier, ValeurAttributsDos(0x21));
            if (EstRoot() && !privilegie) {
                ASSERT_EQ(::chown(dossier.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(fichier.c_str(), 65534, 65534), 0);
            }
            const std::map<std::string, std::string> avant = attributsDe(fichier);
            const std::set<std::string> noms = nomsDans(dossier);
            // A child's status keeps one byte: it says whether the code was that one.
            const bool refusee = privilegie
                ? reecrire(fichier) == ErreurLectureSeuleDos
                : SansPrivileges([&] { return reecrire(fichier) == ErreurLectureSeuleDos ? 0 : 1; }, true) == 0;
            EXPECT_TRUE(refusee);
            EXPECT_EQ(LireOctets(fichier), Avant);
            EXPECT_EQ(attributsDe(fichier), avant);
            EXPECT_EQ(nomsDans(dossier), noms);
        }
    }
    EXPECT_EQ(TexteErreurSysteme(ErreurLectureSeuleDos),
              "Le fichier est en lecture seule pour les clients Windows (attribut lecture seule)");
}

std::string le(std::uint64_t valeur, std::size_t taille)
{
    std::string octets;
    for (std::size_t i = 0; i < taille; ++i)
        octets += char((valeur >> (8 * i)) & 0xFF);
    return octets;
}

// The NT time (100 ns since 1601) of a Unix time.
std::uint64_t tempsNt(std::int64_t secondes) { return std::uint64_t(secondes + 11644473600) * 10000000; }

// The archive bit after a rewrite by rename, for each form of the value:
// the same record with the bit set, the creation time kept (recorded where it was not);
// where there is no record Samba reads, the one Samba writes.
TEST(AttributsDosEcriture, ArchiveMiseEtLeResteGarde)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    constexpr std::int64_t Passe = 1577934245; // 2020-01-02 03:04:05 UTC, the file's times
    const std::string creation = le(0x01D9112233445566, 8);
    const std::string calculee = le(tempsNt(Passe), 8);
    const std::string v3Reste = le(7, 4) + le(25, 8) + le(4096, 8);
    const std::string v1Reste = le(7, 4) + le(25, 8) + le(4096, 8);
    struct Cas
    {
        const char *nom;
        std::optional<std::string> avant;
        std::string apres;
    };
    const Cas cas[] = {
        {"v5_cache", "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x02, 4) + creation,
         "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x22, 4) + creation},
        {"v5_archive_deja", "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x20, 4) + creation,
         "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x20, 4) + creation},
        {"v5_sans_date", "\0\0\5\0\5\0\0\0"s + le(0x01, 4) + le(0x04, 4) + le(0, 8),
         "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x24, 4) + calculee},
        {"v4", "\0\0\4\0\4\0\0\0"s + le(0x11, 4) + le(0x06, 4) + le(99, 8) + creation,
         "\0\0\4\0\4\0\0\0"s + le(0x11, 4) + le(0x26, 4) + le(99, 8) + creation},
        {"v3", "\0\0\3\0\3\0\0\0"s + le(0x11, 4) + le(0x02, 4) + v3Reste + creation + le(5, 8),
         "\0\0\3\0\3\0\0\0"s + le(0x11, 4) + le(0x22, 4) + v3Reste + creation + le(5, 8)},
        {"v1", "\0\0\1\0\1\0\0\0"s + le(0x02, 4) + v1Reste + creation + le(5, 8),
         "\0\0\1\0\1\0\0\0"s + le(0x22, 4) + v1Reste + creation + le(5, 8)},
        {"chaine_hexadecimale", "0x2\0"s, "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x22, 4) + calculee},
        {"chaine_normal", "0x80\0"s, "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x20, 4) + calculee},
        {"absent", std::nullopt, "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x20, 4) + calculee},
        {"version_inconnue", "\0\0\7\0\7\0\0\0"s + le(0x11, 4) + le(0x02, 4) + creation,
         "\0\0\5\0\5\0\0\0"s + le(0x11, 4) + le(0x20, 4) + calculee},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        if (c.avant)
            PoserAttributsDos(fichier, *c.avant);
        const timespec temps[2] = {{Passe, 0}, {Passe, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, fichier.c_str(), temps, 0), 0);
        ASSERT_EQ(reecrire(fichier), 0) << TexteErreurSysteme(DerniereErreur());
        EXPECT_EQ(attributsDe(fichier)[NomAttributDos], c.apres);
    }
}

} // namespace
