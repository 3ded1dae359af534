#include "FichierTexte.h"

#include "Erreurs.h"

#include <cerrno>

namespace plateforme {

// Placeholder until the guarded read and the safe write land.
bool LireFichier(const Chemin &, ListeLignes &lignes)
{
    lignes.vider();
    DefinirDerniereErreur(ENOSYS);
    return false;
}

bool EcrireFichier(const Chemin &, const ListeLignes &)
{
    DefinirDerniereErreur(ENOSYS);
    return false;
}

} // namespace plateforme
