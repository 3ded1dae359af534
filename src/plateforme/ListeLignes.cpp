#include "ListeLignes.h"

namespace plateforme {

bool IdentiteFichier::operator==(const IdentiteFichier &autre) const
{
    return peripherique == autre.peripherique && inode == autre.inode && taille == autre.taille
        && modification.tv_sec == autre.modification.tv_sec && modification.tv_nsec == autre.modification.tv_nsec;
}

void ListeLignes::charger(std::string contenu)
{
    contenu_ = std::move(contenu);
    lignes_.clear();
    const std::string_view texte(contenu_);
    std::size_t debut = 0;
    std::size_t i = 0;
    while (i < texte.size()) {
        const char c = texte[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lignes_.push_back(texte.substr(debut, i - debut));
        i += (c == '\r' && i + 1 < texte.size() && texte[i + 1] == '\n') ? 2 : 1;
        debut = i;
    }
    if (debut < texte.size())
        lignes_.push_back(texte.substr(debut));
}

std::size_t ListeLignes::tailleEcrite() const
{
    std::size_t taille = 0;
    for (std::string_view ligne : lignes_)
        taille += ligne.size() + 2;
    return taille;
}

std::string ListeLignes::texteEcrit() const
{
    std::string texte;
    texte.reserve(tailleEcrite());
    for (std::string_view ligne : lignes_) {
        texte.append(ligne);
        texte.append("\r\n");
    }
    return texte;
}

} // namespace plateforme
