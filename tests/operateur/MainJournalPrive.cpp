#include "JournalPrive.h"
#include "ModeEnFlux.h"
#include "RepondeurFenetre.h"
#include "ResultatTests.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::string indisponible = "not run as root: no private mount namespace for a log reader";
int lecteur = -1;
// The socket's queue is short (net.unix.max_dgram_qlen): a log daemon reads all the time,
// and so does this thread, or a sender would block. Both readers append under one lock.
std::mutex verrou;
std::vector<std::string> recus;

void recevoir(int drapeaux)
{
    char tampon[65536];
    for (;;) {
        const ssize_t n = ::recv(lecteur, tampon, sizeof tampon, drapeaux);
        if (n < 0)
            return;
        recus.emplace_back(tampon, std::size_t(n));
    }
}

std::string echec(const char *quoi) { return std::string(quoi) + ": " + std::strerror(errno); }

// Puts a private /dev in place, made of the real one's entries bound one by one, plus our
// socket at /dev/log. Runs before any thread exists: a mount namespace is per process.
std::string installer()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return echec("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return echec("mount --make-rprivate /");
    const int ancien = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ancien < 0)
        return echec("open /dev");
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
        return echec("mount tmpfs /dev");

    DIR *entrees = ::fdopendir(::openat(ancien, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entrees)
        return echec("list /dev");
    while (const dirent *e = ::readdir(entrees)) {
        const std::string nom = e->d_name;
        if (nom == "." || nom == ".." || nom == "log")
            continue;
        const std::string source = "/proc/self/fd/" + std::to_string(ancien) + "/" + nom;
        const std::string cible = "/dev/" + nom;
        struct stat etat;
        if (::fstatat(ancien, nom.c_str(), &etat, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(etat.st_mode)) {
            char lien[4096];
            const ssize_t n = ::readlinkat(ancien, nom.c_str(), lien, sizeof lien - 1);
            if (n > 0 && (lien[n] = '\0', ::symlink(lien, cible.c_str()) == 0))
                continue;
            return echec(("copy link /dev/" + nom).c_str());
        }
        if (S_ISDIR(etat.st_mode) ? ::mkdir(cible.c_str(), 0755) != 0
                                  : ::close(::open(cible.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) != 0)
            return echec(("make /dev/" + nom).c_str());
        if (::mount(source.c_str(), cible.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return echec(("bind /dev/" + nom).c_str());
    }
    ::closedir(entrees);
    ::close(ancien);

    lecteur = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un adresse {};
    adresse.sun_family = AF_UNIX;
    std::strcpy(adresse.sun_path, "/dev/log");
    if (lecteur < 0 || ::bind(lecteur, reinterpret_cast<const sockaddr *>(&adresse), sizeof adresse) != 0)
        return echec("bind /dev/log");
    ::chmod("/dev/log", 0666); // the tests' unprivileged processes log too
    return {};
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as glibc's syslog(3) sends it.
MessageJournal analyser(const std::string &brut)
{
    MessageJournal m;
    const std::size_t fin = brut.find('>');
    if (brut.empty() || brut[0] != '<' || fin == std::string::npos) {
        m.texte = brut;
        return m;
    }
    const int priorite = std::stoi(brut.substr(1, fin - 1));
    m.facilite = priorite >> 3;
    m.niveau = priorite & 7;
    const std::size_t debut = fin + 1 + 16; // the time stamp and its space
    const std::size_t crochet = brut.find('[', debut);
    const std::size_t ferme = brut.find("]: ", crochet);
    if (crochet == std::string::npos || ferme == std::string::npos) {
        m.texte = brut.substr(std::min(debut, brut.size()));
        return m;
    }
    m.identifiant = brut.substr(debut, crochet - debut);
    m.pid = std::stoi(brut.substr(crochet + 1, ferme - crochet - 1));
    m.texte = brut.substr(ferme + 3);
    return m;
}

} // namespace

const std::string &JournalPriveIndisponible() { return indisponible; }

std::vector<MessageJournal> LireJournal()
{
    std::vector<MessageJournal> messages;
    if (lecteur < 0)
        return messages;
    const std::lock_guard garde(verrou);
    // A datagram is in the socket's queue once syslog(3) has returned: what the thread has
    // not taken yet is taken here, nothing to wait for.
    recevoir(MSG_DONTWAIT);
    for (const std::string &brut : recus)
        messages.push_back(analyser(brut));
    recus.clear();
    return messages;
}

int main(int argc, char **argv)
{
    LireEnFluxSiDemande();
    if (::geteuid() == 0)
        indisponible = installer();
    if (indisponible.empty()) {
        std::thread([] {
            for (;;) {
                pollfd attente {lecteur, POLLIN, 0};
                ::poll(&attente, 1, -1);
                const std::lock_guard garde(verrou);
                recevoir(MSG_DONTWAIT);
            }
        }).detach();
    }
    QApplication application(argc, argv);
    RepondreAuxMessagesDeLaFenetre();
    ::testing::InitGoogleTest(&argc, argv);
    return ResultatDesTests(RUN_ALL_TESTS());
}
