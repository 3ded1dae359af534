#include "plateforme/linux/lecture/ModesPartage.h"

#include "plateforme/Erreurs.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace plateforme {

namespace {

// The kernel tells a lease holder that someone else opens the file with SIGIO, whose
// default action ends the process. We release our leases as soon as our read or write
// is done, so the notice itself is of no use: ignore it.
void ignorerAvisRuptureBail()
{
    static std::once_flag fait;
    std::call_once(fait, [] {
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGIO, &action, nullptr);
    });
}

// A lease the kernel refuses for a reason other than a conflict.
bool bailImpossible(int code)
{
    return code == EACCES || code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EPERM;
}

// Another process's lease or lock is reported as the file being busy.
bool echec(int code) { return Echouer(code == EAGAIN || code == EWOULDBLOCK ? EBUSY : code); }

// `type` is F_RDLCK, which means the same for a lease and for a lock.
Garde garder(int fd, short type)
{
    ignorerAvisRuptureBail();
    if (::fcntl(fd, F_SETLEASE, type) == 0)
        return Garde::Bail;
    if (!bailImpossible(errno)) {
        echec(errno);
        return Garde::Aucune;
    }

    struct flock verrou = {};
    verrou.l_type = type;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &verrou) == 0)
        return Garde::Verrou;
    echec(errno == EACCES ? EBUSY : errno);
    return Garde::Aucune;
}

} // namespace

bool InterdireEcritureAutres(int fd) { return InterdireEcritureAutresPar(fd) != Garde::Aucune; }

// A read lease is granted only while nobody has the file open for writing, and any later
// open for writing (or truncation) waits until we release it.
Garde InterdireEcritureAutresPar(int fd) { return garder(fd, F_RDLCK); }

bool InterdireToutAccesAutres(int fd)
{
    // A write lease is granted only while no other descriptor has the file open.
    ignorerAvisRuptureBail();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        return true;
    if (!bailImpossible(errno))
        return echec(errno);
    return Echouer(errno == EACCES || errno == EPERM ? ErreurSansBail : ErreurBailRefuse);
}

// While a break is pending, the kernel reports the type the lease is to be broken to.
bool BailIntact(int fd) { return ::fcntl(fd, F_GETLEASE) == F_WRLCK; }

void LibererPartage(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

} // namespace plateforme
