#pragma once

#include "plateforme/commun/EtapesLecture.h"

#include <cstdlib>
#include <string_view>

// With MODELES_TESTS_EN_FLUX=1, every file is read as a flow, as only files too large to be
// held are otherwise, so that the same tests go through that way too.
inline void LireEnFluxSiDemande()
{
    if (const char *enFlux = std::getenv("MODELES_TESTS_EN_FLUX"); enFlux && std::string_view(enFlux) == "1")
        plateforme::TailleEnMemoire = 0;
}
