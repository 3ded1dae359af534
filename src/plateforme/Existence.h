#pragma once

#include "Chemin.h"

namespace plateforme {

// True when the path can be examined and is not a folder (symbolic links are followed).
// A path that cannot be examined does not name an existing file.
bool FichierExiste(const Chemin &chemin);

} // namespace plateforme
