#pragma once

// What the two ways of replacing a file (by rename, in place) share. Internal to this layer.

#include "plateforme/Descripteur.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plateforme::ecriture {

constexpr std::size_t TaillePiece = 1 << 20;

// Where the file really is: a symbolic link is followed to its target, so that the
// target is rewritten and the link stays a link.
struct Emplacement
{
    Descripteur proprietaire; // the target's folder, when we had to open it
    int dossier = AT_FDCWD;
    std::string nom;
    bool parLien = false; // reached through a symbolic link: not the folder of the name
};

// `suivreLiens` false: the name is taken as it is, not asked whether it is a link (one call
// less), for a caller whose look-up never follows one and fails with ELOOP on a link.
bool resoudreLiens(const Chemin &chemin, Emplacement &lieu, bool suivreLiens = true);

// The value of the extended attribute `nom` of `fd` into `valeur`, grown as it needs:
// `taille` is its size, or -1 when `fd` has no such attribute (or none at all here).
bool lireAttribut(int fd, const char *nom, std::string &valeur, ssize_t &taille);
// The names of the extended attributes of `fd`.
bool nomsAttributs(int fd, std::vector<std::string> &noms);

// Opens the file to be replaced and takes the "nobody else" guard on it, then checks that
// it is still the file that was read. Opened for writing even when it is then replaced
// by a rename: a file we may not write (permission bits, ACL, a read-only mount) is
// refused as it would be if we wrote into it.
// Checked under the guard, so that nothing can change in between: the same inode, and the
// same bytes as `contenuLu` (failing with ErreurModifieDepuisLecture otherwise), and no DOS
// read-only attribute, which Windows clients set and Samba honours (ErreurLectureSeuleDos).
// A file this account cannot guard (Capacites.h) is refused before any guard is asked for.
// `valeurDos`, when given, receives its user.DOSATTRIB. For a file read as a flow, whose
// bytes were not kept, their hash is checked by reading the file through, unless
// `verificationDifferee` (the write makes its new content from them and checks them then).
// `repere`, when not -1, is the file as a look-up found it before (O_PATH, known to be a
// regular file and the one read): opened again from there, not looked up again by name;
// whether the name still leads to it is for the caller to check.
bool ouvrirOriginal(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu, Descripteur &fd,
                    struct stat &etat, std::optional<std::string> *valeurDos = nullptr,
                    bool verificationDifferee = false, int repere = -1);

// Sets the DOS archive attribute in the user.DOSATTRIB of `cible`, as Samba does on every
// change made through it, keeping the other attributes and the creation time; where the
// value is missing or one Samba cannot read, writes the record Samba would write, with the
// creation time Samba shows for `original` (which may be `cible` itself).
bool marquerArchive(int cible, int original);
// The same where the value of the original and its state are known already: `cible` holds
// that value when `cibleLaPorte`, and is then written only if the value changes.
bool marquerArchiveSelon(int cible, const std::optional<std::string> &valeur, const struct stat &original,
                         bool cibleLaPorte = true);

// The steps of a replacement where another process or a fault can strike.
enum class EtapeRemplacement {
    OriginalOuvert, // guard taken, file checked (both ways of writing)
    CreationTemporaire, // before the temporary file is created
    TemporaireEcrit, // new content and metadata flushed, not yet named
    AvantVerification, // temporary file named, guard not yet checked
    AvantEchange, // guard checked, names not yet exchanged
    ApresEchange, // the new file has the name, the old one the temporary name
    AvantSuppression, // everything checked, the old file not yet removed
    RetourEchange, // a check after the exchange failed: the names are about to be exchanged back
    EnPlace, // a file written on its own: exchanged, its old file held, the folder not yet flushed
};

// Null but in tests: called at each step with the original's descriptor. A test stops
// there to let another process act, or returns an errno value, which the step then
// fails with as if the system had refused it.
using CrochetRemplacement = int (*)(EtapeRemplacement etape, int original);
extern CrochetRemplacement crochetRemplacement;

// The new file being made: nameless until it is given the fixed name, locked from the start.
struct Temporaire
{
    Descripteur fd;
    bool nomme = false;
};

// A replacement by rename made ready: the new content written, with the old file's
// metadata, to a nameless file beside it, and its old bytes kept, all of it without any
// guard on the old file, which nobody is kept from meanwhile. Owns everything it needs,
// the folder included, until it is put in place or dropped.
struct RemplacementPret
{
    Emplacement lieu;
    Descripteur original; // open, and guarded, only from garder() to the end of echanger()
    Descripteur repere; // the old file as the look-up found it (O_PATH): garder() opens it from there
    struct stat etat = {}; // of the old file: when made ready, then when guarded
    // Its change time when its metadata was given to the new file; `changementSur`: that
    // time came before we read the metadata, so that any later change shows in it.
    timespec changement = {};
    bool changementSur = false;
    std::optional<std::string> valeurDos; // the old file's user.DOSATTRIB
    Temporaire temporaire;
    std::string nomTemporaire; // the fixed name beside the old file, where it is exchanged
    std::size_t taille = 0; // of the new content
    VerificationFinale verification; // the caller's last check, under the guard
    bool nomsEchanges = false; // its folder changed (an exchange, maybe undone): to be flushed
    std::string sha256Lu; // of the bytes read, which the old file must still hold to go

    RemplacementPret() = default;
    RemplacementPret(RemplacementPret &&) = default;
    RemplacementPret &operator=(RemplacementPret &&) = default;
    ~RemplacementPret(); // drops it: the file stays as it was

    // Drops it, and gives back where the file is.
    Emplacement rendreLieu();
};

enum class Issue { Ecrit, Echec, ImpossibleParRenommage };

// Makes the replacement of the file at `lieu` (read as `lu`) by `nouveau` ready, taking no
// guard: the old file is only looked at (it must still be the one read, and not marked
// read-only), the new content made (for a file read as a flow, from its bytes read again,
// which must have the same fingerprint) and, when `conservation` is given, the old bytes
// kept (a failure there is a failure of the write). Nothing is flushed yet.
// ImpossibleParRenommage: a rename would lose something, the file must be rewritten in
// place. `lieu` is taken over.
Issue preparerRenommage(Emplacement &&lieu, const FichierLu &lu, std::string_view contenuLu,
                        const NouveauContenu &nouveau, Conservation *conservation, RemplacementPret &pret);

// Flushes the new content (its data and metadata) to disk.
bool flusherTemporaire(RemplacementPret &pret);

// Takes the "nobody else" guard on the old file and checks it: still the file that was
// read, byte for byte. Should its owner, permissions or attributes have changed since they
// were given to the new file, they are given again, and flushed.
bool garder(RemplacementPret &pret, const FichierLu &lu, std::string_view contenuLu);

// Puts the new content, flushed, in the guarded old file's place, if nobody has started
// opening the old file nor put another in its place meanwhile, and the caller's last check
// (`pret.verification`) lets it; otherwise leaves it as it
// was (Echec). Ecrit whenever the new content is left at the name, also when a check after
// the exchange failed and the exchange back did too: the old file then keeps the fixed
// name. The folder is not flushed. ImpossibleParRenommage: the file system cannot exchange.
Issue echanger(RemplacementPret &pret);

// garder() then echanger(), tried again a few times, over a fraction of a second, while
// the file is busy (someone opens it as we hold it): EBUSY only if it stays so.
Issue garderEtEchanger(RemplacementPret &pret, const FichierLu &lu, std::string_view contenuLu);

// Rewrites the file in place, for when a rename would lose something. `conservation`,
// when given, keeps the old bytes, durably, before anything of them changes.
bool ecrireSurPlace(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                    const NouveauContenu &nouveau, Conservation *conservation);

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
