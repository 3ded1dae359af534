// An old file just replaced stays under our hidden name and our write lease until no other
// process holds it, as /proc shows, so that a server that looked its name up before the
// exchange meets the lease when it opens that inode, instead of writing into a file nobody
// will see again. The late openers themselves, through the write path: EcrituresTardivesTest.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"

#include "plateforme/Descripteur.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A file of ours, open for writing under a write lease and locked, as the old file is when
// the names have been exchanged, with what it holds now as its reference.
struct Ancien
{
    Descripteur fd;
    reprise::Marque reference;
};
Ancien sousBail(const std::string &chemin)
{
    EcrireOctets(chemin, "LocAppData\r\n");
    Ancien ancien {Descripteur(::open(chemin.c_str(), O_RDWR | O_CLOEXEC)), {}};
    EXPECT_TRUE(ancien.fd.valide());
    EXPECT_TRUE(InterdireToutAccesAutres(ancien.fd.get())) << "no lease on " << chemin;
    Sha256 octets;
    octets.ajouter("LocAppData\r\n");
    ancien.reference.octets = octets.hexa();
    EXPECT_TRUE(reprise::empreinteAttributs(ancien.fd.get(), nullptr, ancien.reference.attributs));
    return ancien;
}
void garder(Quarantaine &quarantaine, Ancien ancien)
{
    quarantaine.garder(std::move(ancien.fd), Descripteur(), std::string(), true, std::move(ancien.reference));
}

// Another process that holds a look-up (O_PATH) of a file until told to let it go.
class Detenteur
{
public:
    explicit Detenteur(const std::string &chemin)
    {
        int tube[2];
        if (::pipe(tube) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(tube[1]);
            const int fd = ::open(chemin.c_str(), O_PATH | O_CLOEXEC);
            char c;
            (void)!::read(tube[0], &c, 1);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(tube[0]);
        tube_ = tube[1];
        // Its look-up made before we go on.
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        const auto debut = Horloge::now();
        for (bool vu = false; !vu && Horloge::now() - debut < 5s; ::usleep(1000))
            for (const auto &e : std::filesystem::directory_iterator(fds, erreur_))
                vu = vu || (std::filesystem::equivalent(e.path(), chemin, erreur_));
    }
    ~Detenteur() { lacher(); }
    void lacher()
    {
        if (tube_ >= 0)
            ::close(tube_);
        tube_ = -1;
        // Killed: the other children made since hold a copy of the pipe too.
        if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int tube_ = -1;
    std::error_code erreur_;
};

// With nobody else holding them, old files go at once, their hidden names with them: a
// run's end does not wait for them.
TEST(Quarantaine, PersonneNeLesTientIlsPartentAussitot)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(16);
    const auto debut = Horloge::now();
    for (const char *nom : {"a", "b"})
        garder(quarantaine, sousBail(dossier / nom));
    EXPECT_TRUE(quarantaine.terminer(5s).empty());
    EXPECT_LT(millisecondesDepuis(debut), 500);
    EXPECT_EQ(quarantaine.tenus(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dossier / "a"));
    EXPECT_FALSE(std::filesystem::exists(dossier / "b"));
}

// A file that another process still holds stays held, however long: only what /proc
// shows lets it go. A run's end then leaves it under its name, and says so.
TEST(Quarantaine, UnFichierTenuParUnAutreResteTenu)
{
    DossierTemporaire dossier;
    const std::string chemin = dossier / "a";
    Quarantaine quarantaine(16);
    Ancien ancien = sousBail(chemin);
    Detenteur detenteur(chemin);
    garder(quarantaine, std::move(ancien));
    struct stat etat = {};
    ASSERT_EQ(::stat(chemin.c_str(), &etat), 0);
    EXPECT_FALSE(quarantaine.regler(etat.st_dev, etat.st_ino, 1500ms));
    EXPECT_EQ(quarantaine.tenus(), 1u);
    const std::vector<std::string> lignes = quarantaine.terminer(100ms);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_NE(lignes[0].find(chemin), std::string::npos) << lignes[0];
    EXPECT_EQ(quarantaine.tenus(), 0u);
    EXPECT_TRUE(std::filesystem::exists(chemin)) << "left for the next run";
    // Nothing of ours is left on it.
    const Descripteur fd(::open(chemin.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd.valide()) << std::strerror(errno);
}

// A file whose lease someone is already breaking when it is handed over (an opener that
// waits, which no view of /proc shows): that opener waits only until the next views.
TEST(Quarantaine, UnOuvreurQuiAttendNAttendPasLongtemps)
{
    DossierTemporaire dossier;
    const std::string chemin = dossier / "Modeles.ini";
    Ancien ancien = sousBail(chemin);
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        ancien.fd.fermer(); // ours, not the opener's
        const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC); // blocks on the lease
        ::_exit(fd >= 0 ? 0 : 1);
    }
    const auto debut = Horloge::now();
    while (BailIntact(ancien.fd.get()) && Horloge::now() - debut < 5s)
        ::usleep(1000);
    ASSERT_FALSE(BailIntact(ancien.fd.get())) << "the other process never opened the file";

    Quarantaine quarantaine(16);
    garder(quarantaine, std::move(ancien));
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
    EXPECT_LT(millisecondesDepuis(debut), 500);
    EXPECT_TRUE(quarantaine.terminer(5s).empty());
}

// No more than its capacity is held: when every one held is still held by others, the
// oldest is left under its name to make room, rather than the next file waiting for ever.
TEST(Quarantaine, NeTientPasPlusQueSaCapacite)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(2);
    std::vector<std::unique_ptr<Detenteur>> detenteurs;
    for (const char *nom : {"a", "b", "c"}) {
        Ancien ancien = sousBail(dossier / nom);
        detenteurs.push_back(std::make_unique<Detenteur>(dossier / nom));
        garder(quarantaine, std::move(ancien));
        EXPECT_LE(quarantaine.tenus(), 2u);
    }
    for (const char *nom : {"a", "b", "c"})
        EXPECT_TRUE(std::filesystem::exists(dossier / nom)) << nom;
    detenteurs.clear();
    const std::vector<std::string> lignes = quarantaine.terminer(5s);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_NE(lignes[0].find(dossier / "a"), std::string::npos) << lignes[0];
    EXPECT_TRUE(std::filesystem::exists(dossier / "a")) << "left to make room";
    EXPECT_FALSE(std::filesystem::exists(dossier / "b"));
    EXPECT_FALSE(std::filesystem::exists(dossier / "c"));
}

// A child made by fork has no thread to hold its files: it settles each at once, and
// does not hang.
TEST(Quarantaine, UnEnfantRegleAussitot)
{
    DossierTemporaire dossier;
    Quarantaine quarantaine(1);
    Ancien tenu = sousBail(dossier / "a");
    Detenteur detenteur(dossier / "a");
    garder(quarantaine, std::move(tenu)); // full: in the child, nothing would ever make room
    const std::string chemin = dossier / "b";
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        Ancien ancien = sousBail(chemin);
        const int numero = ancien.fd.get();
        garder(quarantaine, std::move(ancien));
        ::_exit(::fcntl(numero, F_GETFD) == -1 && errno == EBADF && !std::filesystem::exists(chemin) ? 0 : 1);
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
