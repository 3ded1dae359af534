#include "plateforme/linux/systeme/Memoire.h"

#include "plateforme/Descripteur.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace plateforme {

namespace {

// Below this size a file is read without asking how much memory there is.
constexpr off_t TailleSansVerification = off_t(64) << 20;

// What the system says is available now (MemAvailable), in bytes; -1 when it cannot tell.
off_t memoireDisponible()
{
    Descripteur fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    char texte[4096];
    const ssize_t n = fd ? ::read(fd.get(), texte, sizeof texte - 1) : -1;
    if (n <= 0)
        return -1;
    texte[n] = '\0';
    const char *ligne = std::strstr(texte, "MemAvailable:");
    if (!ligne)
        return -1;
    return off_t(std::strtoll(ligne + std::strlen("MemAvailable:"), nullptr, 10)) * 1024;
}

} // namespace

bool tailleChargeable(off_t taille)
{
    if (taille <= TailleSansVerification)
        return true;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    off_t limite = pages > 0 && page > 0 ? off_t(pages) / 2 * off_t(page) : TailleSansVerification;
    const off_t disponible = memoireDisponible();
    if (disponible >= 0)
        limite = std::min(limite, disponible);
    return taille <= limite;
}

} // namespace plateforme
