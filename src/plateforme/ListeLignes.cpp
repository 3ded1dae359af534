#include "ListeLignes.h"

#include <algorithm>
#include <cstring>

namespace plateforme {

bool IdentiteFichier::operator==(const IdentiteFichier &autre) const
{
    return peripherique == autre.peripherique && inode == autre.inode && taille == autre.taille
        && modification.tv_sec == autre.modification.tv_sec && modification.tv_nsec == autre.modification.tv_nsec;
}

namespace {

// Position of the next `c` at or after `depuis`, or the end of the text.
std::size_t prochain(std::string_view texte, std::size_t depuis, char c)
{
    const void *trouve = std::memchr(texte.data() + depuis, c, texte.size() - depuis);
    return trouve ? std::size_t(static_cast<const char *>(trouve) - texte.data()) : texte.size();
}

// Calls `ligne(debut, longueur)` for each line of `texte`, in order. The next CR and the
// next LF are each looked for with memchr and kept until passed, so a file with only one
// kind of line end never searches for the other again.
template <typename Fonction>
void pourChaqueLigne(std::string_view texte, Fonction &&ligne)
{
    std::size_t debut = 0;
    std::size_t cr = prochain(texte, 0, '\r');
    std::size_t lf = prochain(texte, 0, '\n');
    while (debut < texte.size()) {
        const std::size_t fin = std::min(cr, lf);
        ligne(debut, fin - debut);
        if (fin == texte.size())
            break;
        const bool crlf = texte[fin] == '\r' && fin + 1 < texte.size() && texte[fin + 1] == '\n';
        debut = fin + (crlf ? 2 : 1);
        if (cr < debut)
            cr = prochain(texte, debut, '\r');
        if (lf < debut)
            lf = prochain(texte, debut, '\n');
    }
}

} // namespace

void ListeLignes::charger(std::string contenu)
{
    contenu_ = std::move(contenu);
    const std::string_view texte(contenu_);
    // Counted first: a file of millions of lines then costs one allocation, not a
    // series of ever larger copies.
    std::size_t nombre = 0;
    pourChaqueLigne(texte, [&](std::size_t, std::size_t) { ++nombre; });
    lignes_.clear();
    lignes_.shrink_to_fit();
    lignes_.reserve(nombre);
    pourChaqueLigne(texte,
                    [&](std::size_t debut, std::size_t longueur) { lignes_.push_back(texte.substr(debut, longueur)); });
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
