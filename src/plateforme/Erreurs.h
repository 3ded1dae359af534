#pragma once

#include <string>

namespace plateforme {

// The error code (an errno value) left by the last operation of this layer that failed.
// Like errno it is only meaningful right after a failure, but cleanup work done after
// the failure (closing, removing a temporary file) never overwrites it.
int DerniereErreur();
void DefinirDerniereErreur(int code);

// Records `code` as the last error and returns false, for the failure paths of this layer.
inline bool Echouer(int code)
{
    DefinirDerniereErreur(code);
    return false;
}

// Our own code, beside the errno values: the file on disk is no longer the one that was
// read (another program changed or replaced it meanwhile), so writing would lose that change.
inline constexpr int ErreurModifieDepuisLecture = 1 << 16;

// Our own code: a Windows client marked the file read-only (its DOS read-only attribute),
// which Samba enforces for its clients and the permission bits do not show.
inline constexpr int ErreurLectureSeuleDos = (1 << 16) + 1;

// Our own code: the sous-parc was marked in use (its Bloque.tmp appeared) after its file
// was read, before the rewrite, which waited behind others, took its place.
inline constexpr int ErreurSousParcMarque = (1 << 16) + 2;
// Our own codes for what the account lacks to guard a file it would rewrite (Capacites.h):
// nothing is written without that guard.
// No lease on this file: the account neither owns it nor may lease others' (CAP_LEASE).
inline constexpr int ErreurSansBail = (1 << 16) + 0x100;
// No lease on this file: its file system grants none, to anyone.
inline constexpr int ErreurBailRefuse = (1 << 16) + 0x101;
// No view of the files other processes hold (CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH, a
// /proc that shows them all, the machine's pid namespace).
inline constexpr int ErreurSansVue = (1 << 16) + 0x102;
// Our own code: the old file that a rewrite replaced got a write from another program after
// the exchange of names; it is kept beside the file, under the hidden name of the rewrite,
// until someone has looked at it.
inline constexpr int ErreurEcritureApresRemplacement = (1 << 16) + 20;

// The system's own message for `code` in the user's language, as UTF-8 for display:
// at most 256 bytes, with trailing blanks, control characters and periods removed.
// For our own codes, our own French text.
std::string TexteErreurSysteme(int code);

// Removes every trailing character of code 32 or less and every trailing period.
std::string SansFinDePhrase(std::string texte);

} // namespace plateforme
