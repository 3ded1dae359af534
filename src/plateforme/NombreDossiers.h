#pragma once

#include <cstddef>
#include <string>

namespace plateforme {

// How many folders `chemin` holds directly ("." and ".." and symbolic links not
// counted), for a run's progress: one pass over its entries, opening none of them.
// 0 when it cannot be listed.
std::size_t NombreDossiers(const std::string &chemin);

} // namespace plateforme
