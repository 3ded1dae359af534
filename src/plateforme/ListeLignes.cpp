/*
 * Loads a file's bytes, keeps line replacements sorted by line number, and measures the text as it
 * will be written.
 */
#include "ListeLignes.h"

namespace plateforme {

void ListeLignes::charger(std::string contenu)
{
    contenu_ = std::move(contenu);
    remplacees_.clear();
    nombre_ = 0;
    pourChaqueLigne([&](std::size_t, std::size_t) { ++nombre_; });
}

void ListeLignes::remplacer(std::size_t index, TexteFixe texte)
{
    // Lines are replaced first to last: the new one almost always goes at the end.
    auto place = std::lower_bound(remplacees_.begin(), remplacees_.end(), index,
                                  [](const Remplacee &remplacee, std::size_t i) { return remplacee.index < i; });
    // A line already replaced only takes the new text, so no line number is ever stored twice.
    if (place != remplacees_.end() && place->index == index)
        place->texte = texte.texte();
    else
        remplacees_.insert(place, {index, texte.texte()});
}

std::size_t ListeLignes::tailleEcrite() const
{
    std::size_t taille = 0;
    // Each line is written followed by CR LF, which adds two bytes per line.
    parcourir([&](std::size_t, std::string_view ligne) { taille += ligne.size() + 2; });
    return taille;
}

} // namespace plateforme
