#pragma once

// What the two ways of replacing a file (by rename, in place) share. Internal to this layer.

#include "Descripteur.h"
#include "FichierTexte.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace plateforme::ecriture {

constexpr std::size_t TaillePiece = 1 << 20;

// Where the file really is: a symbolic link is followed to its target, so that the
// target is rewritten and the link stays a link.
struct Emplacement
{
    Descripteur proprietaire; // the target's folder, when we had to open it
    int dossier = AT_FDCWD;
    std::string nom;
};

bool resoudreLiens(const Chemin &chemin, Emplacement &lieu);

// Opens the file to be replaced and takes the "nobody else" guard on it, then checks that
// it is still the file that was read. Opened for writing even when it is then replaced
// by a rename: a file we may not write (permission bits, ACL, a read-only mount) is
// refused as it would be if we wrote into it.
bool ouvrirOriginal(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu, Descripteur &fd,
                    struct stat &etat);

bool ecrireTout(int fd, std::string_view octets, off_t position);

// Writes the bytes [debut, fin) of the new content at their place in the file.
bool ecrirePlage(int fd, const NouveauContenu &nouveau, off_t debut, off_t fin);

// Rewrites the file in place, for when a rename would lose something.
bool ecrireSurPlace(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                    const NouveauContenu &nouveau);

// Test seam: called before each step of the in-place rewrite (before each piece written
// for Reecrire), null outside tests.
enum class EtapeSurPlace {
    CreerJournal,
    EcrireJournal,
    FlusherJournal,
    Reserver,
    Reecrire,
    Tronquer,
    Flusher,
    Retirer
};
inline void (*crochetSurPlace)(EtapeSurPlace) = nullptr;

} // namespace plateforme::ecriture
