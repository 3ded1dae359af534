/*
 * Measures the floor cost of the tool's job with plain system calls. The helper walks each
 * subfolder of a share directory and reads its Modeles.ini into one reusable buffer, counting the
 * files and bytes read. The three entry points differ only in what they do with those bytes:
 * nothing, counting newlines, or a durable rewrite in the same folder. cheminSelonNetapi loads
 * libnetapi at each call and asks it for the share's folder.
 */
#include "Planchers.h"

#include "partage/samba/Bibliotheque.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <netapi.h>

// The least work any program doing this job must do, written as plain loops of system
// calls, so that the tool's figures can be read against them.

namespace planchers {

namespace {

// 65536 bytes; since each file gets a single read, a longer file is counted and handled only for
// its first 65536 bytes.
constexpr std::size_t TailleTampon = 1 << 16;

// Calls `traiter(dossier, tampon, taille)` for each sous-parc's Modeles.ini, once read.
template <typename Traiter>
Compte parcourir(const char *partage, bool bail, Traiter &&traiter)
{
    Compte compte;
    DIR *dir = ::opendir(partage);
    if (!dir)
        return compte;
    std::vector<char> tampon(TailleTampon);
    while (const dirent *d = ::readdir(dir)) {
        // Skips anything whose d_type is not DT_DIR, including DT_UNKNOWN entries, and every name
        // starting with '.', which also covers "." and "..".
        if (d->d_type != DT_DIR || d->d_name[0] == '.')
            continue;
        // O_NOFOLLOW keeps a symlinked folder from being entered; a folder that cannot be opened
        // is skipped silently.
        const int dossier = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dossier < 0)
            continue;
        char attribut[256];
        ::fgetxattr(dossier, "user.DOSATTRIB", attribut, sizeof attribut);
        struct stat etat;
        // Modeles.ini is read only when fstatat fails, that is, when the folder has no Bloque.tmp.
        if (::fstatat(dossier, "Bloque.tmp", &etat, 0) != 0) {
            // With O_NONBLOCK, Linux makes the open fail instead of waiting when another process
            // holds a conflicting lease on the file.
            const int fd = ::openat(dossier, "Modeles.ini", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // The lease is requested after the open and before the read, and only when `bail`
                // is set.
                if (bail)
                    ::fcntl(fd, F_SETLEASE, F_RDLCK);
                const ssize_t n = ::read(fd, tampon.data(), tampon.size());
                ::close(fd);
                // An empty file or a failed read counts nothing and does not reach the callback.
                if (n > 0) {
                    ++compte.fichiers;
                    compte.octets += std::size_t(n);
                    // The folder's descriptor is still open here, so the callback can create files
                    // next to Modeles.ini with openat.
                    traiter(dossier, tampon.data(), std::size_t(n));
                }
            }
        }
        ::close(dossier);
    }
    ::closedir(dir);
    return compte;
}

} // namespace

Compte lecture(const char *partage, bool bail)
{
    return parcourir(partage, bail, [](int, const char *, std::size_t) {});
}

Compte balayage(const char *partage)
{
    std::size_t lignes = 0;
    Compte compte = parcourir(partage, true, [&](int, const char *octets, std::size_t taille) {
        const char *p = octets;
        const char *fin = octets + taille;
        // Counts '\n' bytes only, so a last line without a newline is not counted. For example,
        // "a\nb" gives 1.
        while (const void *trouve = std::memchr(p, '\n', std::size_t(fin - p))) {
            ++lignes;
            p = static_cast<const char *>(trouve) + 1;
        }
    });
    compte.lignes = lignes;
    return compte;
}

Compte ecritureDurable(const char *partage)
{
    return parcourir(partage, false, [](int dossier, const char *octets, std::size_t taille) {
        // The same bytes with the line replaced: its cost is the copy, not the search.
        std::string nouveau(octets, taille);
        // Matches only a line that is exactly LocAppData ending in CRLF and preceded by a newline,
        // and only its first occurrence. The 10 replaced bytes become 13, so the file grows by 3.
        if (const std::size_t i = nouveau.find("\nLocAppData\r"); i != std::string::npos)
            nouveau.replace(i + 1, 10, "SynLocAppData");
        // O_EXCL makes the folder be skipped, unchanged, when a leftover .Modeles.ini.tmp already
        // exists.
        const int fd = ::openat(dossier, ".Modeles.ini.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const bool ecrit = ::write(fd, nouveau.data(), nouveau.size()) == ssize_t(nouveau.size());
        const bool flushe = ::fsync(fd) == 0;
        ::close(fd);
        // The rename happens only after a complete write and a successful fsync. The folder's own
        // fsync then makes the rename itself durable.
        if (ecrit && flushe && ::renameat(dossier, ".Modeles.ini.tmp", dossier, "Modeles.ini") == 0)
            ::fsync(dossier);
    });
}

std::string cheminSelonNetapi(const char *partage)
{
    // The library is opened again at each call, so its load time is part of what is measured.
    Bibliotheque netapi("libnetapi.so.1");
    decltype(&::libnetapi_init) init = nullptr;
    decltype(&::libnetapi_set_username) utilisateur = nullptr;
    decltype(&::NetShareGetInfo) info = nullptr;
    decltype(&::NetApiBufferFree) liberer = nullptr;
    decltype(&::libnetapi_free) fin = nullptr;
    // If any one of the five symbols is missing, the result is an empty string and init is never
    // called.
    if (!netapi.trouver(init, "libnetapi_init") || !netapi.trouver(utilisateur, "libnetapi_set_username")
        || !netapi.trouver(info, "NetShareGetInfo") || !netapi.trouver(liberer, "NetApiBufferFree")
        || !netapi.trouver(fin, "libnetapi_free"))
        return {};
    libnetapi_ctx *contexte = nullptr;
    if (init(&contexte) != 0)
        return {};
    std::string chemin;
    std::uint8_t *tampon = nullptr;
    // Uses the user name "%" for the anonymous query that the header describes. A null server name
    // with level 2 asks the local server for SHARE_INFO_2.
    if (utilisateur(contexte, "%") == 0 && info(nullptr, partage, 2, &tampon) == 0 && tampon) {
        const char *windows = reinterpret_cast<const SHARE_INFO_2 *>(tampon)->shi2_path;
        chemin = windows ? windows : "";
        std::replace(chemin.begin(), chemin.end(), '\\', '/');
        // Drops a drive letter after the slashes are turned. For example, "C:\srv\parc" becomes
        // "C:/srv/parc", then "/srv/parc".
        if (chemin.size() >= 2 && chemin[1] == ':')
            chemin.erase(0, 2);
    }
    // The buffer is freed whenever one was returned, even when the query's status was an error.
    if (tampon)
        liberer(tampon);
    fin(contexte);
    return chemin;
}

} // namespace planchers
