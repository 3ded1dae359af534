#include "partage/samba/Bibliotheque.h"

#include <dlfcn.h>

namespace {

std::string DerniereErreur()
{
    const char *texte = ::dlerror();
    return texte ? texte : "erreur inconnue du chargeur de bibliothèques";
}

} // namespace

Bibliotheque::Bibliotheque(const char *soname)
    // Every function bound now, so that a missing one is known here and not on its first
    // call; local, so that none of the library's names can stand in for the program's.
    : poignee_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL))
{
    if (!poignee_)
        erreur_ = DerniereErreur();
}

void *Bibliotheque::adresse(const char *nom)
{
    if (!poignee_)
        return nullptr;
    ::dlerror();
    void *resultat = ::dlsym(poignee_, nom);
    if (!resultat)
        erreur_ = DerniereErreur();
    return resultat;
}
