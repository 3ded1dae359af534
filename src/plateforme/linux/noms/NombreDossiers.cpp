/*
 * Counts the folders directly inside a folder, leaving out "." and "..". A folder that cannot be
 * opened gives 0, and links to folders are not counted.
 */
#include "plateforme/NombreDossiers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace plateforme {

std::size_t NombreDossiers(const std::string &chemin)
{
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    std::size_t nombre = 0;
    while (const dirent *d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        bool dossier = d->d_type == DT_DIR;
        // Some file systems leave d_type unknown: the entry itself is then examined without
        // following it, and an entry that cannot be examined is not counted.
        if (d->d_type == DT_UNKNOWN) {
            struct stat etat;
            dossier = ::fstatat(fd, d->d_name, &etat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(etat.st_mode);
        }
        nombre += dossier;
    }
    ::closedir(dir);
    return nombre;
}

} // namespace plateforme
