#pragma once

// Looking names up beneath the share and opening only regular files. Internal to this layer.

#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

namespace plateforme::resolution {

// Looks up the part of `chemin` that ends at `fin` (an offset in its full text) with
// `flags` (for openat), following symbolic links, beneath the share when the path has one:
// first beneath its folder, then, when that leads out of the folder, beneath the share.
// Fails with EXDEV when the lookup would leave the share; nothing outside it is looked at.
bool chercher(const Chemin &chemin, std::size_t fin, int flags, Descripteur &fd);

// The same for the whole path, opened O_PATH: the file it leads to, not opened for
// anything yet, whatever it is (a device is not opened by this).
bool trouver(const Chemin &chemin, Descripteur &cible);

// What a whole path names, looked up as `trouver` does.
enum class Presence {
    Fichier, // something that is not a folder: `cible` and `etat` are it
    Absent, // nothing, a folder, or nothing that can be examined (DerniereErreur says why)
    HorsDuPartage, // a name whose link leads out of the share: it exists, but is not looked at
    Ressources, // the lookup found no room for itself (descriptors, memory): DerniereErreur
};
Presence presence(const Chemin &chemin, Descripteur &cible, struct stat &etat);

// `etat` is the file `cible` refers to; EINVAL unless it is a regular file: a pipe or a
// device never ends as a text file does, and opening some devices acts on them.
bool verifierOrdinaire(int cible, struct stat &etat);

// Where the file behind an O_PATH descriptor was found, to open it by that name again
// when /proc is not mounted: the whole path `chemin` as `chercher` looks it up, or the
// name `nom` in the folder `dossier`, never through a symbolic link.
struct ParNom
{
    const Chemin *chemin = nullptr;
    int dossier = AT_FDCWD;
    const char *nom = nullptr;
};

// Opens the very file that `cible` (an O_PATH descriptor) refers to, with `flags`, even if
// its name has been given to something else meanwhile. A file under someone else's lease,
// opened with O_NONBLOCK, fails with EBUSY.
//
// Without /proc the kernel gives no way back from `cible` to its file: the file is then
// opened again by the name `parNom` gives, and kept only when it is the same regular
// file (device and inode) as `cible`; otherwise EAGAIN, as the name was given to
// another file meanwhile. Without `parNom` that fails as the open through /proc did.
bool rouvrir(int cible, int flags, Descripteur &fd, const ParNom &parNom = {});

// The kernel's name for the file behind descriptor `fd`: `nom` relative to `dossier`
// (this process's /proc/self/fd), for the calls that take a folder and a name.
struct NomNoyau
{
    explicit NomNoyau(int fd);
    int dossier;
    char nom[32];
};

// Makes sure what `rouvrir` needs is open: done before a lookup, it leaves the lookup's
// descriptor and the reopened one side by side, to be closed together.
void preparerRouverture();

// Closes both descriptors, in one call when their numbers follow each other.
void fermerEnsemble(Descripteur &premier, Descripteur &second);

// The name `nom` in the folder `dossier`, never through a symbolic link, opened with
// `flags` only if it is a regular file (EINVAL otherwise): looked up, checked, then
// opened, so that a device put there is never opened. `etat` is the file opened.
// `repere`, when given, keeps the look-up's descriptor (O_PATH), which opens that very file
// again later without a new look-up.
bool ouvrirOrdinaire(int dossier, const char *nom, int flags, Descripteur &fd, struct stat &etat,
                     Descripteur *repere = nullptr);

} // namespace plateforme::resolution
