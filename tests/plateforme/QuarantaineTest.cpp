// An old file just replaced stays under our write lease for a while, so that a server
// that looked its name up before the exchange meets the lease when it opens that inode,
// instead of writing into a file nobody will see again. Whoever opens it is never kept
// waiting: the break of the lease lets it go at once.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"

#include "plateforme/Descripteur.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

using namespace plateforme;
using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

namespace {

long millisecondesDepuis(Horloge::time_point debut)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut).count());
}

// The child's exit status, or -1 when it has not ended within 5 s (it is then killed).
int finEnfant(pid_t enfant)
{
    const auto debut = Horloge::now();
    int statut = 0;
    while (::waitpid(enfant, &statut, WNOHANG) == 0) {
        if (Horloge::now() - debut > 5s) {
            ::kill(enfant, SIGKILL);
            ::waitpid(enfant, &statut, 0);
            return -1;
        }
        ::usleep(1000);
    }
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
}

// A file of ours, open for writing under a write lease, as the old file is when the names
// have been exchanged.
Descripteur sousBail(const std::string &chemin)
{
    EcrireOctets(chemin, "LocAppData\r\n");
    Descripteur fd(::open(chemin.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd.valide());
    EXPECT_TRUE(InterdireToutAccesAutres(fd.get())) << "no lease on " << chemin;
    return fd;
}

// Another process that does what smbd does for a client: it looks the name up first (an
// O_PATH open, which the lease does not see), and only when told opens that inode for
// writing through /proc/self/fd, without blocking. It reports what that open gave, then
// opens it again, blocking, and reports how long that took.
class OuvreurEnDeuxTemps
{
public:
    explicit OuvreurEnDeuxTemps(const std::string &chemin)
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
            const int chemin_ = ::open(chemin.c_str(), O_PATH | O_CLOEXEC);
            int code = chemin_ >= 0 ? 0 : errno;
            (void)!::write(retour[1], &code, sizeof code);
            char c;
            (void)!::read(aller[0], &c, 1);
            const std::string parProc = "/proc/self/fd/" + std::to_string(chemin_);
            const int fd = ::open(parProc.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            code = fd >= 0 ? 0 : errno;
            (void)!::write(retour[1], &code, sizeof code);
            const auto debut = Horloge::now();
            const int bloquant = fd >= 0 ? fd : ::open(parProc.c_str(), O_RDWR | O_CLOEXEC);
            const long attente = bloquant >= 0 ? millisecondesDepuis(debut) : -1;
            (void)!::write(retour[1], &attente, sizeof attente);
            ::_exit(0);
        }
        ::close(aller[0]);
        ::close(retour[1]);
        aller_ = aller[1];
        retour_ = retour[0];
        int code = -1;
        (void)!::read(retour_, &code, sizeof code);
        EXPECT_EQ(code, 0) << "look-up failed";
    }
    ~OuvreurEnDeuxTemps()
    {
        ::close(aller_);
        ::close(retour_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    // The errno of the non-blocking open (0: it opened the file), then how long the
    // blocking open waited, in milliseconds (-1: it failed).
    std::pair<int, long> ouvrir()
    {
        (void)!::write(aller_, "x", 1);
        int code = -1;
        long attente = -2;
        (void)!::read(retour_, &code, sizeof code);
        (void)!::read(retour_, &attente, sizeof attente);
        return {code, attente};
    }

private:
    pid_t pid_ = -1;
    int aller_ = -1, retour_ = -1;
};

// The late open of the old inode, already removed, meets the lease; it breaks it, which lets
// the file go at once, long before its time is up.
TEST(Quarantaine, UneOuvertureTardiveRencontreLeBailPuisNAttendPas)
{
    DossierTemporaire dossier;
    const std::string chemin = dossier / "Modeles.ini";
    Descripteur ancien = sousBail(chemin);
    OuvreurEnDeuxTemps ouvreur(chemin);
    ASSERT_EQ(::unlink(chemin.c_str()), 0);

    Quarantaine quarantaine(60s, 16);
    quarantaine.garder(std::move(ancien));
    EXPECT_EQ(quarantaine.tenus(), 1u);
    const auto [code, attente] = ouvreur.ouvrir();
    EXPECT_EQ(code, EWOULDBLOCK) << "the old file was opened";
    EXPECT_GE(attente, 0);
    EXPECT_LT(attente, 200) << "ms waited on the lease";
    EXPECT_EQ(quarantaine.tenus(), 0u);
}

// With nobody opening it, a file is held for its time, then let go.
TEST(Quarantaine, LacheUnFichierApresSaDuree)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(300ms, 16);
    const auto debut = Horloge::now();
    for (const char *nom : {"a", "b"})
        quarantaine.garder(sousBail(dossier / nom));
    EXPECT_EQ(quarantaine.tenus(), 2u);
    quarantaine.attendreVide();
    const long duree = millisecondesDepuis(debut);
    EXPECT_GE(duree, 300);
    EXPECT_LT(duree, 1300);
    // Nothing of ours is left on the files.
    const Descripteur fd(::open((dossier / "a").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd.valide()) << std::strerror(errno);
}

// A file whose lease someone is already breaking when it is handed over is let go at once:
// that opener has waited since before the exchange.
TEST(Quarantaine, UnBailDejaRompuEstLacheAussitot)
{
    DossierTemporaire dossier;
    const std::string chemin = dossier / "Modeles.ini";
    Descripteur ancien = sousBail(chemin);
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC); // blocks on the lease
        ::_exit(fd >= 0 ? 0 : 1);
    }
    const auto debut = Horloge::now();
    while (BailIntact(ancien.get()) && Horloge::now() - debut < 5s)
        ::usleep(1000);
    ASSERT_FALSE(BailIntact(ancien.get())) << "the other process never opened the file";

    Quarantaine quarantaine(3s, 16);
    quarantaine.garder(std::move(ancien));
    EXPECT_EQ(quarantaine.tenus(), 0u);
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
    EXPECT_LT(millisecondesDepuis(debut), 500);
}

// No more than its capacity is held: the next one waits for the oldest to go.
TEST(Quarantaine, NeTientPasPlusQueSaCapacite)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(300ms, 2);
    const auto debut = Horloge::now();
    quarantaine.garder(sousBail(dossier / "a"));
    quarantaine.garder(sousBail(dossier / "b"));
    EXPECT_LT(millisecondesDepuis(debut), 250);
    quarantaine.garder(sousBail(dossier / "c"));
    EXPECT_GE(millisecondesDepuis(debut), 300);
    EXPECT_LE(quarantaine.tenus(), 2u);
}

// A child made by fork has no thread to let its files go: it holds none, and does not hang.
TEST(Quarantaine, UnEnfantNeGardeRien)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(1s, 1);
    quarantaine.garder(sousBail(dossier / "a")); // full: in the child, nothing would ever make room
    const std::string chemin = dossier / "b";
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        Descripteur fd = sousBail(chemin);
        const int numero = fd.get();
        quarantaine.garder(std::move(fd));
        ::_exit(::fcntl(numero, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
    }
    EXPECT_EQ(finEnfant(enfant), 0) << "1: the child kept its file, -1: it hung";
    EXPECT_EQ(quarantaine.tenus(), 1u);
}

TEST(Quarantaine, LaLimiteDeDescripteursEstRelevee)
{
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        struct rlimit limite = {};
        ::getrlimit(RLIMIT_NOFILE, &limite);
        if (limite.rlim_max <= 256)
            ::_exit(2);
        limite.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &limite) != 0)
            ::_exit(3);
        const std::size_t donnee = ReleverLimiteDescripteurs();
        ::getrlimit(RLIMIT_NOFILE, &limite);
        ::_exit(limite.rlim_cur == limite.rlim_max && donnee == limite.rlim_cur ? 0 : 1);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    ASSERT_TRUE(WIFEXITED(statut));
    EXPECT_EQ(WEXITSTATUS(statut), 0) << "2: hard limit too low to tell, 3: setrlimit refused";
}

// A run lets the old files it replaced go before its summary: nothing of it is held
// while the operator reads it, nor after.
TEST(Quarantaine, RienNEstTenuApresUneExecution)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire partage, etat;
    ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
    for (const char *nom : {"A", "B", "C"}) {
        std::filesystem::create_directory(partage / nom);
        EcrireOctets(partage / (std::string(nom) + "/Modeles.ini"), "LocAppData\r\n");
    }
    Fenetre form;
    AccesTForm1::CheminPartage(form) = partage.chemin();
    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);
    std::optional<std::size_t> tenusAuBilan;
    const Afficheur precedent = RemplacerAfficheur([&](std::string_view, GenreMessage, Boutons) {
        tenusAuBilan = Quarantaine::globale().tenus();
        return Bouton::Ok;
    });
    const auto debut = Horloge::now();
    form.ButtonOkClick();
    RemplacerAfficheur(precedent);
    EXPECT_EQ(AccesTForm1::NbFichiersModifies(form), 3);
    EXPECT_EQ(tenusAuBilan, std::optional<std::size_t>(0));
    EXPECT_LT(millisecondesDepuis(debut), 2000);
}

} // namespace
