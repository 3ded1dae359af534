/*
 * Lets this layer's read and write code reach a FichierLu's private fields. noter records the
 * identity, size and modification time of the inode read, from its stat. noterFlux marks the file
 * as read as a stream, with its fingerprint. memeFichier and memesMetadonnees compare a later stat
 * against what noter recorded.
 */
#pragma once

#include "plateforme/FichierTexte.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

namespace plateforme {

// The read and the write of this layer fill and check a FichierLu through this.
struct AccesFichierLu
{
    static void noter(FichierLu &lu, const struct stat &etat)
    {
        lu.peripherique_ = etat.st_dev;
        lu.inode_ = etat.st_ino;
        lu.taille_ = etat.st_size;
        lu.modificationSecondes_ = etat.st_mtim.tv_sec;
        lu.modificationNanosecondes_ = etat.st_mtim.tv_nsec;
    }
    static void noterFlux(FichierLu &lu, std::string empreinte)
    {
        lu.enFlux_ = true;
        lu.empreinte_ = std::move(empreinte);
    }
    static bool enFlux(const FichierLu &lu) { return lu.enFlux_; }
    static const std::string &empreinte(const FichierLu &lu) { return lu.empreinte_; }
    static std::uint64_t peripherique(const FichierLu &lu) { return lu.peripherique_; }
    static std::int64_t taille(const FichierLu &lu) { return lu.taille_; }
    // Same device and inode only. It is false while the recorded size is negative, so a FichierLu
    // with no size recorded never matches.
    static bool memeFichier(const FichierLu &lu, const struct stat &etat)
    {
        return lu.taille_ >= 0 && lu.peripherique_ == std::uint64_t(etat.st_dev)
            && lu.inode_ == std::uint64_t(etat.st_ino);
    }
    // This also needs the same size and modification time. A file rewritten in place keeps its
    // inode, so memeFichier still holds, but a changed size or mtime makes this false.
    static bool memesMetadonnees(const FichierLu &lu, const struct stat &etat)
    {
        return memeFichier(lu, etat) && lu.taille_ == etat.st_size && lu.modificationSecondes_ == etat.st_mtim.tv_sec
            && lu.modificationNanosecondes_ == etat.st_mtim.tv_nsec;
    }
};

} // namespace plateforme
