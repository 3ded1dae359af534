#include "ModesPartage.h"

#include "Erreurs.h"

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

bool echec(int code)
{
    DefinirDerniereErreur(code == EAGAIN || code == EWOULDBLOCK ? EBUSY : code);
    return false;
}

} // namespace

bool InterdireEcritureAutres(int fd)
{
    ignorerAvisRuptureBail();
    // A read lease is granted only while nobody has the file open for writing, and any
    // later open for writing waits until we release it.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return true;
    if (!bailImpossible(errno))
        return echec(errno);

    struct flock verrou = {};
    verrou.l_type = F_RDLCK;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &verrou) == 0)
        return true;
    return echec(errno == EACCES ? EBUSY : errno);
}

bool InterdireToutAccesAutres(int fd)
{
    ignorerAvisRuptureBail();
    // A write lease is granted only while no other descriptor has the file open.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        return true;
    if (!bailImpossible(errno))
        return echec(errno);

    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &verrou) == 0)
        return true;
    return echec(errno == EACCES ? EBUSY : errno);
}

void LibererPartage(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

} // namespace plateforme
