#pragma once

#include "plateforme/Erreurs.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace plateforme {

// Reads and writes of the layer. A signal that interrupts a call before it moved a byte
// (EINTR) is not a failure of the file: the call is made again. Those that return bool fail
// with the error kept for DerniereErreur.

// One read(2), or one pread(2) at `position`.
inline ssize_t lireSansInterruption(int fd, void *tampon, std::size_t taille)
{
    ssize_t n;
    do
        n = ::read(fd, tampon, taille);
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t lireSansInterruption(int fd, void *tampon, std::size_t taille, off_t position)
{
    ssize_t n;
    do
        n = ::pread(fd, tampon, taille, position);
    while (n < 0 && errno == EINTR);
    return n;
}

// Exactly `taille` bytes at `position`; a file that ends before fails with `siPlusCourt`.
bool lireExactement(int fd, char *tampon, std::size_t taille, off_t position, int siPlusCourt = EIO);

// The first `taille` bytes of `fd`, from its start, in pieces of at most `taillePiece`, each
// given to `piece` until it returns false; a file shorter than that fails with EIO.
template <typename Piece>
bool lireParPieces(int fd, std::uint64_t taille, std::size_t taillePiece, Piece &&piece)
{
    const std::unique_ptr<char[]> tampon(new (std::nothrow) char[taillePiece]);
    if (!tampon)
        return Echouer(ENOMEM);
    for (std::uint64_t position = 0; position < taille;) {
        const std::size_t voulu = std::size_t(std::min<std::uint64_t>(taillePiece, taille - position));
        const ssize_t n = lireSansInterruption(fd, tampon.get(), voulu, off_t(position));
        if (n <= 0)
            return Echouer(n < 0 ? errno : EIO);
        if (!piece(std::string_view(tampon.get(), std::size_t(n))))
            return false;
        position += std::uint64_t(n);
    }
    return true;
}

// All of `octets`, at the descriptor's offset, or at `position`.
bool ecrireTout(int fd, std::string_view octets);
bool ecrireTout(int fd, std::string_view octets, off_t position);

} // namespace plateforme
