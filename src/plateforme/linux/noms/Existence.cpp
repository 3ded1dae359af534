/*
 * Tells whether a path names something other than a folder. Inside a share, a link is followed
 * only through the lookup confined beneath the share.
 */
#include "plateforme/Existence.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/linux/noms/Resolution.h"

#include <sys/stat.h>

#include <cstring>

namespace plateforme {

bool FichierExiste(const Chemin &chemin)
{
    struct stat etat;
    // Outside a share, the kernel follows links as usual.
    if (chemin.partage() < 0)
        return ::fstatat(chemin.dossier(), chemin.relatif(), &etat, 0) == 0 && !S_ISDIR(etat.st_mode);

    // The name itself, not followed: for anything but a link, that is the answer.
    if (!std::strchr(chemin.relatif(), '/')) {
        if (::fstatat(chemin.dossier(), chemin.relatif(), &etat, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISLNK(etat.st_mode))
            return !S_ISDIR(etat.st_mode);
    }
    Descripteur cible;
    const resolution::Presence trouve = resolution::presence(chemin, cible, etat);
    // A link that leads out of the share counts as present, though it is never opened there; a
    // folder comes back as Absent, so it is not counted.
    return trouve == resolution::Presence::Fichier || trouve == resolution::Presence::HorsDuPartage;
}

} // namespace plateforme
