/*
 * Keeps a file's bytes in one string and its replaced lines in a vector sorted by line number, and
 * works out counts and the written size by walking the lines each time they are asked for. A
 * thread-local buffer takes the storage of a destroyed list, so the next read can reuse it through
 * tamponLibre. chargerEnFlux first clears the list through charger, then records only the numbers
 * that the flowing read found.
 */
#include "plateforme/commun/ListeLignes.h"

#include <utility>

namespace plateforme {

namespace {

// Files larger than this give their room back to the system.
constexpr std::size_t TamponGarde = std::size_t(1) << 20;

thread_local std::string tampon;

} // namespace

ListeLignes::~ListeLignes()
{
    // Only storage of at most 1 MiB that is larger than the buffer already kept is taken: a 4 MiB
    // content is freed, and a 200 KiB one replaces a kept 64 KiB one.
    if (contenu_.capacity() <= TamponGarde && contenu_.capacity() > tampon.capacity()) {
        contenu_.clear();
        tampon.swap(contenu_);
    }
}

// The caller gets the kept storage and an empty string is left in its place, so two lists never
// share it.
std::string ListeLignes::tamponLibre() { return std::exchange(tampon, std::string()); }

void ListeLignes::charger(std::string contenu)
{
    contenu_ = std::move(contenu);
    remplacees_.clear();
    enFlux_ = false;
    choixFlux_ = nullptr;
}

void ListeLignes::chargerEnFlux(std::uint64_t taille, std::size_t remplacees, std::uint64_t tailleEcrite,
                                ChoixLignes choix)
{
    charger({});
    enFlux_ = true;
    tailleFlux_ = taille;
    remplaceesFlux_ = remplacees;
    tailleEcriteFlux_ = tailleEcrite;
    choixFlux_ = std::move(choix);
}

std::size_t ListeLignes::size() const
{
    std::size_t nombre = 0;
    pourChaqueLigne([&](std::size_t, std::size_t) { ++nombre; });
    return nombre;
}

void ListeLignes::remplacer(std::size_t index, TexteFixe texte)
{
    // Lines are replaced first to last: the new one almost always goes at the end.
    auto place = std::lower_bound(remplacees_.begin(), remplacees_.end(), index,
                                  [](const Remplacee &remplacee, std::size_t i) { return remplacee.index < i; });
    // lower_bound keeps remplacees_ sorted, which pourChaqueLigneActuelle needs; replacing the
    // same line twice overwrites its text and adds no duplicate.
    if (place != remplacees_.end() && place->index == index)
        place->texte = texte.texte();
    else
        remplacees_.insert(place, {index, texte.texte()});
}

std::uint64_t ListeLignes::tailleEcrite() const
{
    if (enFlux_)
        return tailleEcriteFlux_;
    std::uint64_t taille = 0;
    // Each line counts two more bytes for its CR LF: "a\nbc" gives (1+2)+(2+2) = 7.
    parcourir([&](std::size_t, std::string_view ligne) { taille += ligne.size() + 2; });
    return taille;
}

} // namespace plateforme
