// Preloaded into the tests' private smbd only (scripts/smbd-prive passes SMBD_PRIVE_PRELOAD
// to smbd alone, and the server processes it forks inherit it): smbd opens a client's file
// in two steps, a look-up of the name (O_PATH), then a reopen of that inode through
// /proc/self/fd/N. This delays the second step alone, for regular files, by
// MODELES_RETARD_REOUVERTURE_MS milliseconds, as a server process left unscheduled between
// its two calls would be: whatever the tool does with the name meanwhile, the reopen
// reaches the inode looked up before.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char Prefixe[] = "/proc/self/fd/";

long retardMs()
{
    static const long retard = [] {
        const char *valeur = std::getenv("MODELES_RETARD_REOUVERTURE_MS");
        return valeur ? std::strtol(valeur, nullptr, 10) : 0L;
    }();
    return retard;
}

// A reopen of a regular file smbd holds by an O_PATH descriptor: the path is
// /proc/self/fd/N and nothing else, and N is a regular file.
bool estReouverture(const char *chemin)
{
    if (!chemin || std::strncmp(chemin, Prefixe, sizeof Prefixe - 1) != 0)
        return false;
    char *fin = nullptr;
    const long fd = std::strtol(chemin + sizeof Prefixe - 1, &fin, 10);
    if (fin == chemin + sizeof Prefixe - 1 || *fin != '\0' || fd < 0)
        return false;
    struct stat etat;
    return ::fstat(int(fd), &etat) == 0 && S_ISREG(etat.st_mode);
}

void retarderSiReouverture(const char *chemin)
{
    const long retard = retardMs();
    if (retard <= 0 || !estReouverture(chemin))
        return;
    const int erreur = errno;
    timespec reste {retard / 1000, (retard % 1000) * 1000000L};
    while (::nanosleep(&reste, &reste) != 0 && errno == EINTR) { }
    errno = erreur;
}

bool avecMode(int drapeaux) { return (drapeaux & O_CREAT) != 0 || (drapeaux & O_TMPFILE) == O_TMPFILE; }

template <typename F>
F suivante(const char *nom)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, nom));
}

using FonctionOpenat = int (*)(int, const char *, int, ...);
using FonctionOpen = int (*)(const char *, int, ...);

} // namespace

extern "C" {

__attribute__((visibility("default"))) int openat(int dossier, const char *chemin, int drapeaux, ...)
{
    static const auto reelle = suivante<FonctionOpenat>("openat");
    mode_t mode = 0;
    if (avecMode(drapeaux)) {
        va_list arguments;
        va_start(arguments, drapeaux);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    retarderSiReouverture(chemin);
    return reelle(dossier, chemin, drapeaux, mode);
}

__attribute__((visibility("default"))) int openat64(int dossier, const char *chemin, int drapeaux, ...)
{
    static const auto reelle = suivante<FonctionOpenat>("openat64");
    mode_t mode = 0;
    if (avecMode(drapeaux)) {
        va_list arguments;
        va_start(arguments, drapeaux);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    retarderSiReouverture(chemin);
    return reelle(dossier, chemin, drapeaux, mode);
}

__attribute__((visibility("default"))) int open(const char *chemin, int drapeaux, ...)
{
    static const auto reelle = suivante<FonctionOpen>("open");
    mode_t mode = 0;
    if (avecMode(drapeaux)) {
        va_list arguments;
        va_start(arguments, drapeaux);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    retarderSiReouverture(chemin);
    return reelle(chemin, drapeaux, mode);
}

__attribute__((visibility("default"))) int open64(const char *chemin, int drapeaux, ...)
{
    static const auto reelle = suivante<FonctionOpen>("open64");
    mode_t mode = 0;
    if (avecMode(drapeaux)) {
        va_list arguments;
        va_start(arguments, drapeaux);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    retarderSiReouverture(chemin);
    return reelle(chemin, drapeaux, mode);
}

// What fortified callers call when the flags are not known when compiled.
__attribute__((visibility("default"))) int __openat_2(int dossier, const char *chemin, int drapeaux)
{
    static const auto reelle = suivante<int (*)(int, const char *, int)>("__openat_2");
    retarderSiReouverture(chemin);
    return reelle(dossier, chemin, drapeaux);
}

__attribute__((visibility("default"))) int __open_2(const char *chemin, int drapeaux)
{
    static const auto reelle = suivante<int (*)(const char *, int)>("__open_2");
    retarderSiReouverture(chemin);
    return reelle(chemin, drapeaux);
}

} // extern "C"
