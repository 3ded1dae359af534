// Other programs are never kept waiting on a file because of a run: a file is held (its
// guard) only from the check of its bytes to its exchange, never while other files are
// read nor while anything is flushed. A real second process opens the files of the
// share in a loop during a real run, and the longest wait of its opens is measured.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

constexpr double AttenteAuPlus = 0.5; // seconds

// A process that opens (and reads the start of) each file in turn, pausing 10 ms between
// opens, until told to stop; it then tells its longest open, in seconds, and which file.
class Lecteur
{
public:
    explicit Lecteur(const std::vector<std::string> &fichiers)
    {
        int arret[2], resultat[2];
        if (::pipe(arret) != 0 || ::pipe(resultat) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(arret[1]);
            ::close(resultat[0]);
            double pire = 0;
            std::size_t lequel = 0;
            long ouvertures = 0;
            pollfd fin = {arret[0], POLLIN, 0};
            while (::poll(&fin, 1, 0) == 0) {
                for (std::size_t i = 0; i < fichiers.size(); ++i) {
                    const auto debut = std::chrono::steady_clock::now();
                    const int fd = ::open(fichiers[i].c_str(), O_RDONLY | O_CLOEXEC);
                    const double attente
                        = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
                    if (fd >= 0) {
                        char tampon[4096];
                        (void)!::read(fd, tampon, sizeof tampon);
                        ::close(fd);
                        ++ouvertures;
                    }
                    if (attente > pire) {
                        pire = attente;
                        lequel = i;
                    }
                    ::usleep(10000);
                }
            }
            char texte[128];
            const int n = std::snprintf(texte, sizeof texte, "%f %zu %ld", pire, lequel, ouvertures);
            (void)!::write(resultat[1], texte, std::size_t(n));
            ::_exit(0);
        }
        ::close(arret[0]);
        ::close(resultat[1]);
        arret_ = arret[1];
        resultat_ = resultat[0];
    }
    // Stops it: its longest wait, the file it was on, how many opens it made.
    void arreter(double &pire, std::size_t &lequel, long &ouvertures)
    {
        ::close(arret_);
        char texte[128] = {};
        (void)!::read(resultat_, texte, sizeof texte - 1);
        ::close(resultat_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        pire = -1;
        std::sscanf(texte, "%lf %zu %ld", &pire, &lequel, &ouvertures);
    }
    ~Lecteur()
    {
        if (pid_ > 0) {
            double p;
            std::size_t l;
            long o;
            arreter(p, l, o);
        }
    }

private:
    pid_t pid_ = -1;
    int arret_ = -1, resultat_ = -1;
};

// strace attached to this very process (all its threads), making each flush of a file or
// of a file system slow, as on a busy server; stopped by its PID.
class FlushesLents
{
public:
    explicit FlushesLents(int microsecondes)
    {
        int erreurs[2];
        if (::pipe(erreurs) != 0)
            return;
        const std::string cible = std::to_string(::getpid());
        const std::string injection = "inject=fsync,fdatasync,syncfs:delay_enter=" + std::to_string(microsecondes);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(erreurs[1], 2);
            ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync,syncfs", "-e",
                     injection.c_str(), "-p", cible.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(erreurs[1]);
        // Attached once every thread is seized; strace with -qq says nothing, so wait for
        // this process to be traced.
        for (int i = 0; i < 500 && !trace(); ++i)
            ::usleep(10000);
        ::close(erreurs[0]);
        ::usleep(100000); // every thread seized
    }
    ~FlushesLents()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    static bool trace()
    {
        FILE *statut = std::fopen("/proc/self/status", "r");
        if (!statut)
            return false;
        char ligne[256];
        bool oui = false;
        while (std::fgets(ligne, sizeof ligne, statut))
            if (std::string(ligne).rfind("TracerPid:", 0) == 0)
                oui = std::atoi(ligne + 10) != 0;
        std::fclose(statut);
        return oui;
    }

private:
    pid_t pid_ = -1;
};

std::string resume(int lus, int ecrits, int changes)
{
    return "Nombre total de fichiers Modeles.ini : " + std::to_string(lus)
        + "\nNombre de fichiers Modeles.ini modifiés : " + std::to_string(ecrits)
        + "\nNombre total de changements : " + std::to_string(changes);
}

TEST(AttenteAutres, PersonneNAttendUnFichierQueLOutilTient)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to trace this process with strace";
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Cas
    {
        const char *nom;
        std::size_t grosOctets; // a file read as a flow among the small ones; 0: none
        int flushMicrosecondes; // each flush made this slow; 0: as it is
    };
    const Cas cas[] = {
        // Read twice (checked, then rewritten from its bytes) while the small files wait.
        {"gros_fichier", std::size_t(96) << 20, 0},
        // A flush that waits for every other program's data on the file system.
        {"flush_lent", 0, 600000},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire partage, etat;
        ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
        std::vector<std::string> fichiers;
        int changements = 0;
        for (const char *nom : {"A", "B", "C", "D", "E"}) {
            fs::create_directory(partage / nom);
            std::string contenu = "[Modeles]\r\nLocAppData\r\n";
            if (std::string(nom) == "C" && c.grosOctets) {
                const std::string ligne = "Cle=une valeur assez longue pour remplir vite\n";
                contenu.reserve(c.grosOctets + ligne.size());
                while (contenu.size() < c.grosOctets)
                    contenu += ligne;
            }
            EcrireOctets(partage / (std::string(nom) + "/Modeles.ini"), contenu);
            fichiers.push_back(partage / (std::string(nom) + "/Modeles.ini"));
            ++changements;
        }
        ::sync(); // what the fixture wrote is not for the run's flushes to wait on
        TForm1DeTest form;
        AccesTForm1::CheminPartage(form) = partage.chemin();
        form.CheckBoxLocalAppData->setChecked(true);
        form.CheckBoxConfirme->setChecked(false);

        Lecteur lecteur(fichiers);
        ::usleep(50000);
        double pire = -1;
        std::size_t lequel = 0;
        long ouvertures = 0;
        {
            std::optional<FlushesLents> lents;
            if (c.flushMicrosecondes) {
                lents.emplace(c.flushMicrosecondes);
                ASSERT_TRUE(FlushesLents::trace()) << "strace did not attach";
            }
            RepondeurScripte repondeur({Bouton::Oui, Bouton::Oui, Bouton::Oui, Bouton::Oui, Bouton::Oui, Bouton::Ok});
            const auto debut = std::chrono::steady_clock::now();
            form.ButtonOkClick();
            const double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
            lents.reset();
            lecteur.arreter(pire, lequel, ouvertures);
            std::printf("%s: run %.2f s, longest wait of another process %.3f s (on %s), %ld opens\n", c.nom, duree,
                        pire, fichiers[lequel].c_str(), ouvertures);
            ASSERT_FALSE(repondeur.messages().empty());
            EXPECT_EQ(repondeur.messages().size(), 1u) << "a file failed: " << repondeur.messages()[0].texte;
            EXPECT_EQ(repondeur.messages().back().texte, resume(5, 5, changements));
        }
        EXPECT_GE(pire, 0.0) << "the reader did not report";
        EXPECT_LT(pire, AttenteAuPlus) << "another process waited on " << fichiers[lequel];
        EXPECT_GT(ouvertures, 10) << "the reader hardly ran";
    }
}

} // namespace
