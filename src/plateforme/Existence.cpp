/*
 * Calls fstatat relative to the path's folder, following links, and refuses folders.
 */
#include "Existence.h"

#include <sys/stat.h>

namespace plateforme {

bool FichierExiste(const Chemin &chemin)
{
    struct stat etat;
    return ::fstatat(chemin.dossier(), chemin.relatif(), &etat, 0) == 0 && !S_ISDIR(etat.st_mode);
}

} // namespace plateforme
