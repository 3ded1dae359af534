/*
 * Loops that finish partial reads and writes. Each call is repeated until every byte has moved,
 * advancing the buffer and, where one is given, the file position. Writes are retried on EINTR,
 * and any failure is reported through Echouer.
 */
#include "plateforme/linux/systeme/LectureEcriture.h"

namespace plateforme {

bool lireExactement(int fd, char *tampon, std::size_t taille, off_t position, int siPlusCourt)
{
    while (taille > 0) {
        const ssize_t n = lireSansInterruption(fd, tampon, taille, position);
        // A return of 0 means the file ended before taille bytes were read: it fails with
        // siPlusCourt rather than looping forever.
        if (n <= 0)
            return Echouer(n < 0 ? errno : siPlusCourt);
        tampon += n;
        taille -= std::size_t(n);
        position += n;
    }
    return true;
}

bool ecrireTout(int fd, std::string_view octets)
{
    while (!octets.empty()) {
        const ssize_t n = ::write(fd, octets.data(), octets.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        octets.remove_prefix(std::size_t(n));
    }
    return true;
}

bool ecrireTout(int fd, std::string_view octets, off_t position)
{
    while (!octets.empty()) {
        const ssize_t n = ::pwrite(fd, octets.data(), octets.size(), position);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        octets.remove_prefix(std::size_t(n));
        position += n;
    }
    return true;
}

} // namespace plateforme
