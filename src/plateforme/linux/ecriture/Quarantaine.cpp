#include "plateforme/linux/ecriture/Quarantaine.h"

#include "plateforme/Erreurs.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

namespace plateforme {

namespace {

// The signal the kernel sends this thread, with the descriptor, when someone starts opening
// a file it holds. A real-time one: its notices queue up and each tells its descriptor. It
// is only ever directed at that thread, which keeps it blocked and takes it with
// sigtimedwait: no handler, and no other thread of the program ever sees it.
int signalAvis() { return SIGRTMIN + 4; }

pid_t monFil() { return pid_t(::syscall(SYS_gettid)); }

// Lets the file go: our lease first, so that a copy of the descriptor in a child made by
// fork does not keep it.
void lacher(Descripteur &fd)
{
    LibererPartage(fd.get());
    fd.fermer();
}

// The same for a file taken out of the list, under its lock: once out of it, it is no
// longer held. Its descriptor goes to `aFermer`, to be closed out of the lock.
void lacherBail(Descripteur &fd, std::vector<Descripteur> &aFermer)
{
    LibererPartage(fd.get());
    aFermer.push_back(std::move(fd));
}

bool bailEntier(int fd) { return ::fcntl(fd, F_GETLEASE) == F_WRLCK; }

timespec delaiJusqua(std::chrono::steady_clock::time_point fin)
{
    const auto reste = std::max(fin - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(reste);
    return {time_t(secondes.count()), long(std::chrono::nanoseconds(reste - secondes).count())};
}

} // namespace

std::size_t ReleverLimiteDescripteurs()
{
    struct rlimit limite = {};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0)
        return 1024;
    if (limite.rlim_cur < limite.rlim_max) {
        const rlim_t avant = limite.rlim_cur;
        limite.rlim_cur = limite.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limite) != 0) // refused for an unlimited hard limit
            limite.rlim_cur = avant;
    }
    return limite.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(limite.rlim_cur);
}

namespace {
// Whether the process's own exists: until then nothing is held, and nothing is to wait for.
std::atomic<bool> globaleFaite = false;
} // namespace

void AttendreAnciensLiberes()
{
    // Never made here: a run none of whose files could have it (no thread to be had) holds
    // nothing, and its end must not fail trying again.
    if (globaleFaite)
        Quarantaine::globale().attendreVide();
}

Quarantaine &Quarantaine::globale()
{
    // Half of what the limit leaves beyond what the process and one rewrite hold (the other
    // half goes to batches), at least one: a new hold then waits for an old one to go.
    static Quarantaine quarantaine(dureeGlobale(), BudgetDescripteursEcriture().quarantaine);
    // Should its construction throw, the next call tries again.
    globaleFaite = true;
    return quarantaine;
}

bool Quarantaine::demarrerGlobale()
{
    if (globaleFaite)
        return true;
    try {
        (void)globale();
        return true;
    } catch (const std::system_error &erreur) {
        return Echouer(erreur.code().category() == std::generic_category() && erreur.code().value() != 0
                           ? erreur.code().value()
                           : EAGAIN);
    } catch (const std::bad_alloc &) {
        return Echouer(ENOMEM);
    }
}

Quarantaine::Duree &Quarantaine::dureeGlobale()
{
    static Duree duree = DureeParDefaut;
    return duree;
}

Quarantaine::Quarantaine(Duree duree, std::size_t capacite)
    : duree_(duree)
    , capacite_(std::max<std::size_t>(capacite, 1))
    , processus_(::getpid())
{
    // The thread starts with the notices blocked, and so keeps them for sigtimedwait.
    sigset_t avis, avant;
    sigemptyset(&avis);
    sigaddset(&avis, signalAvis());
    sigaddset(&avis, SIGIO);
    ::pthread_sigmask(SIG_BLOCK, &avis, &avant);
    try {
        thread_ = std::thread([this] { boucle(); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &avant, nullptr); // the caller's mask as it was
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &avant, nullptr);
    std::unique_lock verrou(mutex_);
    change_.wait(verrou, [this] { return fil_ != 0; });
}

Quarantaine::~Quarantaine()
{
    if (::getpid() != processus_) { // a child made by fork: the thread is its parent's
        thread_.detach();
        return;
    }
    {
        const std::lock_guard verrou(mutex_);
        arret_ = true;
        reveiller();
    }
    thread_.join();
}

void Quarantaine::reveiller() { (void)::syscall(SYS_tgkill, processus_, fil_, signalAvis()); }

void Quarantaine::garder(Descripteur ancien)
{
    if (!ancien)
        return;
    if (::getpid() != processus_) {
        lacher(ancien);
        return;
    }
    // Taking the lease made the process its owner: the notices now go to the thread.
    const struct f_owner_ex proprietaire = {F_OWNER_TID, fil_};
    const bool avise
        = ::fcntl(ancien.get(), F_SETSIG, signalAvis()) == 0 && ::fcntl(ancien.get(), F_SETOWN_EX, &proprietaire) == 0;
    std::unique_lock verrou(mutex_);
    change_.wait(verrou, [this] { return tenus_.size() < capacite_; });
    // Checked once it is in the list, where a notice that comes from now on finds it: one
    // that came before is seen here.
    const int fd = ancien.get();
    tenus_.push_back({std::move(ancien), std::chrono::steady_clock::now() + duree_});
    if (!avise || !bailEntier(fd)) {
        Descripteur casse = std::move(tenus_.back().fd);
        tenus_.pop_back();
        verrou.unlock();
        lacher(casse);
        return;
    }
    if (tenus_.size() == 1)
        reveiller(); // it waited with no deadline
}

std::size_t Quarantaine::tenus() const
{
    const std::lock_guard verrou(mutex_);
    return tenus_.size();
}

void Quarantaine::attendreVide()
{
    std::unique_lock verrou(mutex_);
    change_.wait(verrou, [this] { return tenus_.empty(); });
}

void Quarantaine::boucle()
{
    sigset_t avis;
    sigemptyset(&avis);
    sigaddset(&avis, signalAvis());
    sigaddset(&avis, SIGIO);
    std::unique_lock verrou(mutex_);
    fil_ = monFil();
    change_.notify_all();
    std::vector<Descripteur> aLacher;
    for (;;) {
        const auto maintenant = std::chrono::steady_clock::now();
        while (!tenus_.empty() && tenus_.front().fin <= maintenant) {
            lacherBail(tenus_.front().fd, aLacher);
            tenus_.pop_front();
        }
        if (!aLacher.empty())
            change_.notify_all();
        if (arret_ && tenus_.empty())
            break;
        const timespec delai = tenus_.empty() ? timespec {3600, 0} : delaiJusqua(tenus_.front().fin);
        verrou.unlock();
        aLacher.clear(); // closed out of the lock: freeing a large file's space takes a while
        siginfo_t info = {};
        const int recu = ::sigtimedwait(&avis, &info, &delai);
        verrou.lock();
        // A notice names a descriptor, which may have been let go and its number taken by a
        // file held since: only a lease really being broken lets a file go early. SIGIO
        // comes instead when too many notices wait: then every file is looked at.
        const bool avisBail = recu == signalAvis() && info.si_code != SI_TKILL;
        if (!avisBail && recu != SIGIO)
            continue;
        for (auto it = tenus_.begin(); it != tenus_.end();) {
            if ((avisBail && it->fd.get() != info.si_fd) || bailEntier(it->fd.get())) {
                ++it;
                continue;
            }
            lacherBail(it->fd, aLacher);
            it = tenus_.erase(it);
        }
        if (!aLacher.empty())
            change_.notify_all();
    }
    verrou.unlock();
}

} // namespace plateforme
