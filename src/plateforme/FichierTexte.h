#pragma once

#include "plateforme/Chemin.h"
#include "plateforme/commun/ListeLignes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plateforme {

// What a read saw of a file, handed to the write that replaces it so that the write can
// tell whether the file on disk is still the one that was read. Only this layer looks
// inside.
class FichierLu
{
public:
    FichierLu() = default;

private:
    friend struct AccesFichierLu;

    std::uint64_t peripherique_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t taille_ = -1; // -1: nothing read
    std::int64_t modificationSecondes_ = 0;
    std::int64_t modificationNanosecondes_ = 0;
    // A file read as a flow: its bytes were not kept, only their fingerprint.
    bool enFlux_ = false;
    std::string empreinte_;
};

class LotRemplacements;

// What a read found at a path.
enum class Lecture {
    Lu, // a file, read
    Absent, // no file there, as FichierExiste counts them: nothing, a folder, or a name that
            // cannot be examined
    Echec, // a file that could not be read (DerniereErreur)
    EnAttente, // a file whose rewrite waits in the lot given: it is to be put in place first
};

// Reads the whole file into `lignes`, when the path names one; the one look at the name
// tells both. While it reads, others may read the file but not write it: the read fails
// if someone has it open for writing. Unless the file was read, `lignes` is left empty
// and DerniereErreur tells why. A file found waiting in `enAttente` is not opened. The
// lines `choix` gives a text for are replaced (lignes.remplacees() says how many).
//
// A file too large to be held (TailleEnMemoire) is read as a flow (ListeLignes::enFlux),
// and refused as too large (EFBIG) when its file system has not the room for its new
// copy: it could never be rewritten there.
Lecture LireFichierPresent(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu,
                           const LotRemplacements *enAttente = nullptr, const ChoixLignes *choix = nullptr);

// The same where no file there is a failure like any other.
bool LireFichier(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu, const ChoixLignes *choix = nullptr);

// New content for a file: its size, and its bytes handed out in order, in pieces of at
// most `taillePiece` bytes, until `ecrire` refuses one (then false).
struct NouveauContenu
{
    using Ecrire = std::function<bool(std::string_view piece)>;

    std::size_t taille = 0;
    std::function<bool(std::size_t taillePiece, const Ecrire &ecrire)> ecrirePar;
    // For a file read as a flow: its lines, written again from its bytes as the write reads
    // them once more, under its guard (ecrirePar is then empty).
    const ListeLignes *lignesEnFlux = nullptr;
};

// The lines of `lignes` as they will be written, each followed by CR LF.
NouveauContenu ContenuDe(const ListeLignes &lignes);

// The SHA-256, in hexadecimal, of a file's old bytes and of what replaces them.
struct Empreintes
{
    std::string ancienne;
    std::string nouvelle;
};

// What keeps a file's old bytes before a rewrite replaces them (the saved originals).
class Conservation
{
public:
    virtual ~Conservation() = default;
    // The old file is open as `original` and was the one that was read when it was opened
    // (it is not guarded: its bytes are checked again before the write). `empreintes`: the
    // SHA-256 of its bytes and of what will be written, when the write made them (for a
    // file read as a flow, whose new content it made as it read the old one again); empty
    // otherwise. Need not be durable yet.
    virtual bool conserver(int original, const Empreintes &empreintes) = 0;
    // For a file read as a flow, before its rewrite reads it again: its bytes may be copied
    // from `original` from now on, alongside the rewrite, for conserver() to keep. False
    // with DerniereErreur when that copy cannot be begun.
    virtual bool commencerCopie(int original)
    {
        (void)original;
        return true;
    }
    // The copy begun is not to be kept: the file is not written after all.
    virtual void abandonnerCopie() { }
    // Makes what was kept durable.
    virtual bool rendreDurable() = 0;
};

// Asked once the file is guarded, just before its new content takes its place: 0 to go
// on, or the code the write then fails with, the file as it was. `dossier`: the folder the
// file's name is in, open (what else is in it can be looked at relative to it), or -1
// when the name led to the file through a symbolic link.
using VerificationFinale = std::function<int(int dossier)>;

// Whether the file at `chemin` is known to be no longer the one read as `lu` (whose bytes
// were `contenuLu`): another file, or other bytes. False when it is the same, or cannot be
// looked at now (its write will tell). Takes no guard.
bool FichierChangeDepuisLecture(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu);

// Replaces the content of the file read as `lu` (whose bytes were `contenuLu`) by
// `nouveau`. Nobody else may have the file open meanwhile, and the file must still be
// the one that was read, byte for byte; otherwise nothing is written. On any failure the
// file is left as it was, and false is returned with DerniereErreur. The file keeps its
// owner, group, permissions, ACL, extended attributes and hard links; a symbolic link
// stays a link to the rewritten file.
// With `conservation`, the old bytes are kept, durably, before anything replaces them: a
// file whose bytes cannot be kept is not written. With `verification`, the last check.
bool RemplacerFichier(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                      const NouveauContenu &nouveau, Conservation *conservation = nullptr,
                      const VerificationFinale &verification = {});

// The in-place rewrite on its own, for a file a LotRemplacements could not make ready.
bool RemplacerSurPlace(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                       const NouveauContenu &nouveau, Conservation *conservation);

// Writes the lines of `lignes`, each followed by CR LF, over the file they were read from.
bool EcrireFichier(const Chemin &chemin, const FichierLu &lu, const ListeLignes &lignes);

} // namespace plateforme
