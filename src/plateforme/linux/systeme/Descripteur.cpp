#include "plateforme/Descripteur.h"

#include "plateforme/Erreurs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plateforme {

void FermerDescripteur(int fd) { ::close(fd); }

Descripteur DupliquerDescripteur(int fd)
{
    Descripteur copie(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copie)
        Echouer(errno);
    return copie;
}

} // namespace plateforme
