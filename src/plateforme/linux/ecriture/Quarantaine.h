#pragma once

#include "plateforme/Descripteur.h"
#include "plateforme/linux/ecriture/Reprise.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plateforme {

// Old files, just exchanged out of their names, held under our hidden name and our guard
// until no other process can still write into them.
//
// smbd opens a file for a client in two steps: it looks the name up (an O_PATH open, which
// no lease sees), checks what it found, then opens that very inode again for reading or
// writing (through /proc/self/fd), without blocking. If our exchange of names falls between
// its two calls, that second open reaches the old file. While we hold our write lease on
// it, the open fails with EWOULDBLOCK: smbd puts the client's request aside and later opens
// the name again, which now leads to the new file. Nobody waits on the old file.
//
// How long smbd takes between its two calls is not ours to know. So an old file is held
// until what the kernel shows says that nobody else can reach it: no descriptor of any
// other process (O_PATH ones included) and no mapping, in two views of /proc in a row (a
// process that forks or appears during one is seen by the next). A process whose
// descriptors cannot be read leaves the holder unknown: the file stays held. The lease is
// kept through every break notice meanwhile. Then the file must still hold what it held
// when it was exchanged out (its bytes and extended attributes, against the mark set on
// it, see reprise::Marque): a write the lease cannot stop (a stream written with setxattr
// through an O_PATH descriptor, an opener that takes no lease, one that waited out the
// lease) shows there. Equal, our name is removed, and once two more views show nobody,
// the file is let go. Different, it is kept under our name, and reported: never removed.
// Kept under our name until then, an old file that a kill leaves behind is found by the
// next run, which makes the same check.
//
// One thread of its own, woken by new files, lease break notices (F_SETSIG) and the pace
// of its views; only a view lets a file go.
class Quarantaine
{
public:
    using Duree = std::chrono::steady_clock::duration;

    // At most `capacite` held at once (two descriptors each): another waits until one has
    // gone; one that others still hold is then left under our name, as at the end of a run.
    explicit Quarantaine(std::size_t capacite);
    // Leaves what is still held under its name, and stops.
    ~Quarantaine();
    Quarantaine(const Quarantaine &) = delete;
    Quarantaine &operator=(const Quarantaine &) = delete;

    // The process's own, bounded by its descriptor limit (raised to the hard limit first).
    // Made by its first call, which throws (std::system_error) when its thread cannot be
    // had: call demarrerGlobale() first.
    static Quarantaine &globale();
    // Makes the process's own now, if it is not yet: false (DerniereErreur, ENOMEM) when it
    // cannot be had. Without a thread of its own it still holds, settling each file as it
    // comes. Called before a file's new content is written, and before its exchange.
    static bool demarrerGlobale();

    // Takes over `ancien`: the old file, under our hidden name `nom` in `dossier` (which may
    // be invalid: the name is then found from /proc), our guard (a write lease when `bail`,
    // else a lock) and the lock that keeps recovery off it. `reference`: what it must still
    // hold to be removed. Without the thread (a child made by fork, or a thread that could
    // not be made), it is settled here if nobody holds it, or else left.
    void garder(Descripteur ancien, Descripteur dossier, std::string nom, bool bail, reprise::Marque reference);

    // How many are held now.
    std::size_t tenus() const;

    // Settles at once the held file `dev`/`ino`, if this hold has it: true once it has gone
    // (removed, or kept as changed), false when others still held it after `patience`
    // (it stays held). True at once for a file not held here.
    bool regler(dev_t dev, ino_t ino, Duree patience);

    // At a run's end: settles what nobody holds any more, waits up to `patience` for the
    // others, and leaves those under our name for the next run. The lines to report: old
    // files found changed (kept), and those left.
    std::vector<std::string> terminer(Duree patience);

    // What the kernel shows of the files (dev, ino) in other processes: for each, whether
    // one holds a descriptor (or, with `projections`, a mapping) of it. False when a
    // process's could not be read: the holders are then unknown.
    static bool voir(const std::vector<std::pair<dev_t, ino_t>> &fichiers, bool projections, std::vector<bool> &tenu);

private:
    struct Tenu
    {
        Descripteur fd;
        Descripteur dossier; // where our name is, whatever mount namespace this thread is in
        std::string nom;
        dev_t dev = 0;
        ino_t ino = 0;
        bool bail = false;
        reprise::Marque reference;
        int libres = 0; // views in a row that showed nobody
        int presses = 0; // callers of regler() waiting for it
        bool sansNom = false; // checked and our name removed: goes after two more views
        bool tenuSansNom = false; // someone held it after that
        std::uint64_t vues = 0; // views that included it
    };
    enum class Fin { Partie, Reste, Gardee };

    void boucle();
    void reveiller();
    // Once two views showed nobody: checks it and removes our name, or keeps it.
    Fin regler(Tenu &tenu);
    void laisser(Tenu &tenu, const char *pourquoi);
    void reglerSansFil(Tenu tenu);
    std::list<Tenu>::iterator trouver(dev_t dev, ino_t ino);

    const std::size_t capacite_;
    const pid_t processus_;
    mutable std::mutex mutex_;
    std::condition_variable change_;
    std::list<Tenu> tenus_;
    std::vector<std::pair<dev_t, ino_t>> enCours_; // out of the list, being settled
    std::vector<std::string> constats_; // to report at the run's end
    std::size_t enAttenteDePlace_ = 0;
    std::uint64_t vuesFaites_ = 0;
    bool presse_ = false; // a view is wanted now
    pid_t fil_ = 0; // the thread's id, for the lease break notices
    bool arret_ = false;
    std::thread thread_;
};

// Raises this process's soft limit of open descriptors to its hard limit: a run holds
// many at once (the rewrites made ready, and the old files just replaced). Returns the soft
// limit now in force.
std::size_t ReleverLimiteDescripteurs();

} // namespace plateforme
