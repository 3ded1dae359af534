/*
 * Runs a script through fork and exec and speaks to it over two pipes. First it reads one line
 * holding the script's PID, then it exchanges one request line for one answer line. The
 * constructor reads that PID and opens the matching network namespace. publier writes a share
 * fragment, sends its path and waits for "ok". fermer closes the descriptors and reaps the child,
 * and both the destructor and a failed constructor call it.
 */
#include "ServeurPrive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// One line from `fd`, without its end; throws when nothing comes within 30 s.
std::string ligneDe(int fd)
{
    // Reads one byte at a time so that nothing past the newline is taken from the pipe, which
    // keeps the next answer intact. The 30 s limit applies to each byte.
    std::string ligne;
    for (;;) {
        pollfd attente {fd, POLLIN, 0};
        const int pret = ::poll(&attente, 1, 30000);
        if (pret < 0 && errno == EINTR)
            continue;
        if (pret <= 0)
            throw std::runtime_error("the private Samba server did not answer");
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the private Samba server's script ended");
        if (c == '\n')
            return ligne;
        ligne += c;
    }
}

} // namespace

ServeurPrive::ServeurPrive(const fs::path &dossier)
    : publie_(fs::canonical(dossier))
    , fragment_(fs::temp_directory_path() / ("parcours-partages-" + std::to_string(::getpid()) + ".conf"))
{
    int entree[2], sortie[2];
    // In the child, dup2 gives fds 0 and 1 without close-on-exec, so only the script's standard
    // input and output survive the exec.
    if (::pipe2(entree, O_CLOEXEC) != 0 || ::pipe2(sortie, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(entree[0], 0);
        ::dup2(sortie[1], 1);
        // Its own PID first (it is inside the namespace), then one answer a request.
        const char *script = "echo $$; while read -r f; do \"$SMBD_PRIVE\" partages \"$f\" >&2 && echo ok || echo "
                             "refus; done";
        ::execl(SMBD_PRIVE, SMBD_PRIVE, "run", publie_.c_str(), "--", "sh", "-c", script, nullptr);
        ::_exit(127);
    }
    ::close(entree[0]);
    ::close(sortie[1]);
    // The parent keeps the write end of the command pipe and the read end of the answer pipe.
    commandes_ = entree[1];
    reponses_ = sortie[0];
    try {
        // A failed fork is checked only here, after the pipe ends have been closed, so the catch
        // below releases the remaining two.
        if (pid_ < 0)
            throw std::runtime_error("fork");
        // This is the first line the script prints, its $$, which is used to locate the /proc
        // namespace entry.
        const std::string pid = ligneDe(reponses_);
        espace_ = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (espace_ < 0)
            throw std::runtime_error("no network namespace for the private Samba server");
    } catch (...) {
        // No destructor runs for an object whose construction failed.
        fermer();
        throw;
    }
}

ServeurPrive::~ServeurPrive() { fermer(); }

void ServeurPrive::fermer()
{
    if (espace_ >= 0)
        ::close(espace_);
    if (commandes_ >= 0)
        ::close(commandes_);
    // commandes_ is closed before waiting, so the script's read loop sees end of file and ends.
    // Otherwise waitpid would block forever.
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
    if (reponses_ >= 0)
        ::close(reponses_);
    // Resetting the fields to -1 makes a second call do nothing to the descriptors or the process.
    espace_ = commandes_ = reponses_ = pid_ = -1;
    std::error_code ignore;
    fs::remove(fragment_, ignore);
}

void ServeurPrive::publier(const fs::path &dossier)
{
    const fs::path chemin = fs::canonical(dossier);
    // Compared after canonical(), so another spelling of the same folder does not trigger a
    // reload.
    if (chemin == publie_)
        return;
    // The fragment file is rewritten in full for each new folder and is removed by fermer.
    std::ofstream(fragment_) << "[TALVINOR]\n    path = " << chemin.string()
                             << "\n    read only = no\n    guest ok = yes\n    force user = root\n";
    // A write to the script's pipe once it has ended would end the bench (SIGPIPE).
    if (::waitpid(pid_, nullptr, WNOHANG) != 0)
        throw std::runtime_error("the private Samba server's script ended");
    const std::string demande = fragment_.string() + "\n";
    if (::write(commandes_, demande.data(), demande.size()) != ssize_t(demande.size()) || ligneDe(reponses_) != "ok")
        throw std::runtime_error("the private Samba server did not publish " + chemin.string());
    publie_ = chemin;
}
