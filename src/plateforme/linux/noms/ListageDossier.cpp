#include "plateforme/ListageDossier.h"

#include "plateforme/Erreurs.h"
#include "plateforme/linux/noms/AttributsDos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace plateforme {

namespace {

DIR *flux(void *dir) { return static_cast<DIR *>(dir); }

// Room for any DOSATTRIB value Samba writes (its own reader uses 256 bytes).
constexpr std::size_t TailleAttributDos = 256;

std::uint32_t attributsDos(int dossier)
{
    char valeur[TailleAttributDos];
    const ssize_t taille = ::fgetxattr(dossier, NomAttributDos, valeur, sizeof valeur);
    if (taille < 0)
        return 0; // missing or unreadable: no attribute set
    return DecoderAttributsDos(std::string_view(valeur, std::size_t(taille))).value_or(0);
}

} // namespace

bool ListageDossier::ouvrir(const std::string &chemin)
{
    fermer();
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        DefinirDerniereErreur(errno);
        return false;
    }
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        DefinirDerniereErreur(errno);
        ::close(fd);
        return false;
    }
    return true;
}

bool ListageDossier::suivant()
{
    dossierEntree_.fermer();
    entree_.attributs = 0;
    entree_.dossier = -1;
    if (!dir_) {
        entree_.nom.clear();
        return false;
    }

    errno = 0;
    const dirent *d = ::readdir(flux(dir_));
    if (!d) {
        if (errno != 0)
            DefinirDerniereErreur(errno);
        entree_.nom.clear();
        return false;
    }
    entree_.nom.assign(d->d_name); // in the room the previous name had

    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
        struct stat etat;
        if (::fstatat(::dirfd(flux(dir_)), d->d_name, &etat, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(etat.st_mode) ? DT_DIR : S_ISLNK(etat.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
        entree_.attributs = FILE_ATTRIBUTE_REPARSE_POINT;
        return true;
    }
    if (type != DT_DIR) {
        entree_.attributs = FILE_ATTRIBUTE_NORMAL;
        return true;
    }

    // Open the folder itself, never a link put in its place since it was listed.
    constexpr int sansLien = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    dossierEntree_ = Descripteur(::openat(::dirfd(flux(dir_)), d->d_name, O_RDONLY | sansLien));
    entree_.attributs = FILE_ATTRIBUTE_DIRECTORY;
    if (dossierEntree_) {
        entree_.attributs |= attributsDos(dossierEntree_.get());
    } else if (errno == ELOOP || errno == ENOTDIR) {
        entree_.attributs = errno == ELOOP ? FILE_ATTRIBUTE_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
    } else {
        // A folder we may search but not read: its attributes cannot be read, its files may.
        dossierEntree_ = Descripteur(::openat(::dirfd(flux(dir_)), d->d_name, O_PATH | sansLien));
    }
    entree_.dossier = dossierEntree_.get();
    return true;
}

int ListageDossier::descripteur() const { return dir_ ? ::dirfd(flux(dir_)) : -1; }

void ListageDossier::fermer()
{
    dossierEntree_.fermer();
    if (dir_) {
        ::closedir(flux(dir_));
        dir_ = nullptr;
    }
}

} // namespace plateforme
