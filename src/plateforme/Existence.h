#pragma once

#include "plateforme/Chemin.h"

namespace plateforme {

// True when the path names something that is not a folder (symbolic links are followed,
// beneath the share only). A link that leads out of the share exists, as a name in the
// sous-parc, but what it leads to is never looked at: reading it is refused. A path that
// cannot be examined does not name an existing file.
bool FichierExiste(const Chemin &chemin);

} // namespace plateforme
