#pragma once

// What an interrupted write can leave beside a file, under one fixed name per file
// (`.~<name>.modeles-ini`): the journal of an in-place rewrite (the original bytes, to be
// put back), or a temporary file of the rename path. Whoever creates it holds an open
// file description lock on it for as long as it is in use; one found unlocked is a
// leftover of a run that was interrupted.

#include "plateforme/Chemin.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plateforme {

// Puts the file named by `chemin` back as it was before an interrupted in-place rewrite,
// and removes whatever such a write left beside it; what a live write holds locked is left
// alone. One system call when nothing is there. False (with DerniereErreur) when a leftover journal could not be
// applied: the file may then be partly rewritten, and must not be taken as it is. `retabli`, when given, tells whether
// the file's bytes were put back.
bool ReprendreEcritureInterrompue(const Chemin &chemin, bool *retabli = nullptr);

namespace reprise {

// The name of the leftover of a write of the file `nom`, in the same folder.
std::string nomReste(std::string_view nom);

// A journal: this header, then the original bytes of the file.
constexpr std::size_t TailleEnTete = 32;
std::string enTeteJournal(std::string_view original, ino_t inode);

enum class Issue {
    Rien, // nothing there, or a leftover that was removed
    Retabli, // a journal was applied: the file holds its original bytes again
    Occupe, // in use by a live write
    Echec, // a journal that could not be applied (DerniereErreur): it is still there
    Modifie, // an old file that got a write after it was exchanged out: kept
};

// What an old file held when it was exchanged out of its name: the SHA-256 of its bytes and
// of its extended attributes (names and values, ours aside). Set on it, as the attribute
// NomMarque, just before the exchange, so that whoever finds it later under the hidden name
// (the hold of this run, or the next run after a kill) tells whether another program wrote
// into it since: only then may it be removed.
struct Marque
{
    std::string octets;
    std::string attributs;
};
inline constexpr const char *NomMarque = "user.modeles-ini";
std::string texteMarque(const Marque &marque);

// The SHA-256 of the extended attributes of `fd`, but for ours; with `dos`, user.DOSATTRIB
// is taken to be that value (absent when it holds none).
bool empreinteAttributs(int fd, const std::optional<std::string> *dos, std::string &hexa);

// Whether `fd` still holds what `marque` says (`egal`); with no `marque`, the one set on it
// (`marquee` false when it has none: not an old file of ours, or one that could not be
// marked). False when it could not be read.
bool conforme(int fd, const Marque *marque, bool &marquee, bool &egal);

// Recovery of what a write left beside the file `nom` of `dossier`. A write that
// already holds the file open under its guard passes it as `fichierOuvert`.
Issue reprendre(int dossier, const std::string &nom, int fichierOuvert = -1);

// Ends the use of a leftover found with `fd` open on it, locked: removes the name if it
// still names that file.
void retirer(int dossier, const std::string &nomReste, int fd);

// Flushes a folder's entries to disk, whatever way it was opened.
bool flusherDossier(int dossier);

// Test seam: called before each step of a recovery, null outside tests.
enum class EtapeReprise { Ouvrir, Verrouiller, Lire, Reecrire, Tronquer, Flusher, Retirer };
inline void (*crochetReprise)(EtapeReprise) = nullptr;

} // namespace reprise

} // namespace plateforme
