// Finds where a file named by a path really is, following symbolic links, so that the
// write replaces the link's target and leaves the link a link.

#include "EcritureCommune.h"
#include "Erreurs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace plateforme::ecriture {

constexpr int MaximumLiens = 40;

namespace {

// Moves `lieu` to the file named by `chemin`, taken relative to `base`: the folder part,
// if any, is opened so that `lieu.nom` is a bare name in `lieu.dossier`.
bool placer(Emplacement &lieu, int base, std::string_view chemin)
{
    const std::size_t barre = chemin.rfind('/');
    lieu.dossier = base;
    lieu.nom = chemin.substr(barre == std::string_view::npos ? 0 : barre + 1);
    if (lieu.nom.empty())
        return Echouer(EISDIR);
    if (barre == std::string_view::npos)
        return true;
    const std::string dossier(barre == 0 ? "/" : chemin.substr(0, barre));
    Descripteur suivant(::openat(base, dossier.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!suivant)
        return Echouer(errno);
    lieu.proprietaire = std::move(suivant);
    lieu.dossier = lieu.proprietaire.get();
    return true;
}

} // namespace

bool resoudreLiens(const Chemin &chemin, Emplacement &lieu)
{
    if (!placer(lieu, chemin.dossier(), chemin.relatif()))
        return false;
    for (int sauts = 0; sauts < MaximumLiens; ++sauts) {
        char cible[PATH_MAX];
        const ssize_t n = ::readlinkat(lieu.dossier, lieu.nom.c_str(), cible, sizeof cible);
        if (n < 0)
            return errno == EINVAL || Echouer(errno); // EINVAL: not a link, we are there
        if (std::size_t(n) == sizeof cible)
            return Echouer(ENAMETOOLONG);
        // `placer` may close the folder the link's target is relative to: keep it open.
        Emplacement courant = std::move(lieu);
        lieu = Emplacement {};
        if (!placer(lieu, courant.dossier, std::string_view(cible, std::size_t(n))))
            return false;
        if (lieu.dossier == courant.dossier)
            lieu.proprietaire = std::move(courant.proprietaire);
    }
    return Echouer(ELOOP);
}

} // namespace plateforme::ecriture
