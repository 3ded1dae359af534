#pragma once

#include <sys/stat.h>

#include <string>

namespace plateforme {

// Why a folder or a file of the store cannot be trusted, in French ("appartient à
// l'utilisateur nobody et non à root"); empty when it is the user's and nobody else may
// write it. Checked on what was opened (fstat), never on a name looked up again.
std::string RefusNonPrive(const struct stat &etat, bool dossier);

} // namespace plateforme
