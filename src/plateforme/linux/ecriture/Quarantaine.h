#pragma once

#include "plateforme/Descripteur.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace plateforme {

// Old files, just replaced by a rename, kept open under our write lease for a short while.
//
// smbd opens a file for a client in two steps: it looks the name up (an O_PATH open, which
// no lease sees), checks what it found, then opens that very inode again for reading or
// writing (through /proc/self/fd), without blocking. If our exchange of names and the
// release of our lease both fall between its two calls, it is given the old file, and
// what the client then writes is lost with it. While we still hold the lease, that late
// open fails with EWOULDBLOCK instead: smbd puts the client's request aside and later
// opens the name again, which now leads to the new file. The late open also breaks our
// lease: seen at once (the kernel signals this thread), the file is then let go, so that
// nobody waits on it. Otherwise it is let go after a bounded time.
//
// One thread of its own, woken by the lease break notices (F_SETSIG) and the deadlines.
class Quarantaine
{
public:
    using Duree = std::chrono::steady_clock::duration;

    // How long an old file is held. smbd's gap between its look-up and its reopen, measured
    // on this server's own pace (perf, 8 clients writing at once): median 50 us, 1 in 1000
    // above 5 ms, the longest 48 ms, under a full CPU load too. Half a second is ten times
    // the longest; held longer, it would only take descriptors and keep the old file's
    // space. No other program waits on it: its open breaks the lease and lets it go at
    // once.
    static constexpr Duree DureeParDefaut = std::chrono::milliseconds(500);

    // At most `capacite` held at once: another waits for the oldest to go.
    Quarantaine(Duree duree, std::size_t capacite);
    // Lets each go at its time (or at once, if someone opens it), and stops.
    ~Quarantaine();
    Quarantaine(const Quarantaine &) = delete;
    Quarantaine &operator=(const Quarantaine &) = delete;

    // The process's own, bounded by its descriptor limit (raised to the hard limit first).
    // Made by its first call, which throws (std::system_error) when its thread cannot be
    // had: call demarrerGlobale() first.
    static Quarantaine &globale();
    // Makes the process's own now, if it is not yet: false (DerniereErreur, EAGAIN when the
    // system has no thread to give, as under a low limit of tasks) when it cannot be had,
    // and may be tried again later. A rename must not replace a file without it: called
    // before a file's new content is written, and again before its names are exchanged.
    static bool demarrerGlobale();
    // The hold of the process's own, read when it is first used. For harnesses whose runs
    // race no SMB server, thousands of them, each of which would end waiting for it.
    static Duree &dureeGlobale();

    // Takes over `ancien`, on which we hold a write lease. Should someone already be
    // opening it (the lease is being broken), it is let go at once. A child made by fork
    // has no thread of its parent's: there it is let go at once as well.
    void garder(Descripteur ancien);

    // How many are held now.
    std::size_t tenus() const;

    // Waits until every file held has been let go.
    void attendreVide();

private:
    struct Tenu
    {
        Descripteur fd;
        std::chrono::steady_clock::time_point fin;
    };

    void boucle();
    void reveiller();

    const Duree duree_;
    const std::size_t capacite_;
    const pid_t processus_;
    mutable std::mutex mutex_;
    std::condition_variable change_;
    std::deque<Tenu> tenus_;
    pid_t fil_ = 0; // the thread's id, for the lease break notices
    bool arret_ = false;
    std::thread thread_;
};

// Raises this process's soft limit of open descriptors to its hard limit: a run holds
// many at once (the rewrites made ready, and the old files just replaced). Returns the soft
// limit now in force.
std::size_t ReleverLimiteDescripteurs();

} // namespace plateforme
