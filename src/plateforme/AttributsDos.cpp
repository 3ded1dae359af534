#include "AttributsDos.h"

#include <cstdio>
#include <string>

namespace plateforme {

namespace {

// Reads the little-endian integers of the NDR encoding that Samba uses for the value,
// keeping NDR's alignment rule: a field of size n starts at a multiple of n (at most 4).
class LecteurNdr
{
public:
    explicit LecteurNdr(std::string_view octets, std::size_t position)
        : octets_(octets)
        , position_(position)
    { }

    std::optional<std::uint32_t> lire(std::size_t taille)
    {
        position_ = (position_ + taille - 1) / taille * taille;
        if (position_ + taille > octets_.size())
            return std::nullopt;
        std::uint32_t valeur = 0;
        for (std::size_t i = 0; i < taille; ++i)
            valeur |= std::uint32_t(static_cast<unsigned char>(octets_[position_ + i])) << (8 * i);
        position_ += taille;
        return valeur;
    }
    std::size_t position() const { return position_; }
    std::size_t restant() const { return octets_.size() - position_; }

private:
    std::string_view octets_;
    std::size_t position_;
};

std::optional<std::uint32_t> depuisHexadecimal(std::string_view texte)
{
    // As Samba reads it: sscanf's %x, which takes an optional 0x before the digits.
    const std::string copie(texte);
    unsigned int valeur = 0;
    if (std::sscanf(copie.c_str(), "%x", &valeur) != 1)
        return std::nullopt;
    return valeur;
}

} // namespace

std::optional<std::uint32_t> DecoderAttributsDos(std::string_view valeur)
{
    const std::size_t finTexte = valeur.find('\0');
    const std::string_view texteHex = valeur.substr(0, finTexte);
    if (finTexte == std::string_view::npos || finTexte + 1 == valeur.size())
        return depuisHexadecimal(texteHex); // the oldest form: nothing after the string

    LecteurNdr lecteur(valeur, finTexte + 1);
    const auto version = lecteur.lire(2);
    const auto niveau = lecteur.lire(2); // the union's switch, repeated
    if (!version || !niveau || *version != *niveau)
        return std::nullopt;

    // Where the attribute bits sit in each version's record, and the record's size.
    std::size_t decalage = 0;
    std::size_t tailleMinimale = 0;
    switch (*version) {
    case 1:
        decalage = 0;
        tailleMinimale = 40;
        break;
    case 2:
        decalage = 4;
        tailleMinimale = 53;
        break;
    case 3:
        decalage = 4;
        tailleMinimale = 44;
        break;
    case 4:
        decalage = 4;
        tailleMinimale = 24;
        break;
    case 5:
        decalage = 4;
        tailleMinimale = 16;
        break;
    default: return std::nullopt;
    }
    if (decalage > 0 && !lecteur.lire(4))
        return std::nullopt;
    const auto attributs = lecteur.lire(4);
    if (!attributs || lecteur.restant() + decalage + 4 < tailleMinimale)
        return std::nullopt;
    return attributs;
}

} // namespace plateforme
