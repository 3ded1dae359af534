#pragma once

// What the two ways of replacing a file (by rename, in place) share. Internal to this layer.

#include "Descripteur.h"
#include "FichierTexte.h"
#include "ModesPartage.h"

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
// Checked under the guard, so that nothing can change in between: the same inode, and the
// same bytes as `contenuLu` (failing with ErreurModifieDepuisLecture otherwise), and no DOS
// read-only attribute, which Windows clients set and Samba honours (EACCES). `garde` tells
// which guard was taken.
bool ouvrirOriginal(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu, Descripteur &fd,
                    struct stat &etat, Garde *garde = nullptr);

// Sets the DOS archive attribute in the user.DOSATTRIB of `cible`, as Samba does on every
// change made through it, keeping the other attributes and the creation time; where the
// value is missing or one Samba cannot read, writes the record Samba would write, with the
// creation time Samba shows for `original` (which may be `cible` itself).
bool marquerArchive(int cible, int original);

// The steps of a replacement where another process or a fault can strike.
enum class EtapeRemplacement {
    OriginalOuvert, // guard taken, file checked (both ways of writing)
    CreationTemporaire, // before the temporary file is created
    TemporaireEcrit, // new content and metadata flushed, not yet named
    AvantVerification, // temporary file named, guard not yet checked
    AvantEchange, // guard checked, names not yet exchanged
    ApresEchange, // the new file has the name, the old one the temporary name
    AvantSuppression, // everything checked, the old file not yet removed
};

// Null but in tests: called at each step with the original's descriptor. A test stops
// there to let another process act, or returns an errno value, which the step then
// fails with as if the system had refused it.
using CrochetRemplacement = int (*)(EtapeRemplacement etape, int original);
extern CrochetRemplacement crochetRemplacement;

bool ecrireTout(int fd, std::string_view octets, off_t position);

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
