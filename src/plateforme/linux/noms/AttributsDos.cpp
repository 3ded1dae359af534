#include "plateforme/linux/noms/AttributsDos.h"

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
    std::size_t restant() const { return octets_.size() - position_; }
    std::string_view suite() const { return octets_.substr(position_); }

private:
    std::string_view octets_;
    std::size_t position_;
};

// The system bit, as Windows clients of the share see it.
constexpr std::uint32_t AttributSysteme = 0x4;

std::uint32_t depuisHexadecimal(std::string_view texte)
{
    // As Samba reads it: sscanf's %x, which takes an optional 0x before the digits.
    const std::string copie(texte);
    unsigned int valeur = 0;
    if (std::sscanf(copie.c_str(), "%x", &valeur) != 1) {
        // Samba then goes on with a number it never set, so what its listings show is not
        // defined: Samba 4.17's have always shown the system bit, the hidden one only
        // at times. Such a folder is taken as system, which Windows clients are shown.
        return AttributSysteme;
    }
    return valeur;
}

// True when `octets` up to its first NUL (or its end) is UTF-8 that Samba's converter
// accepts: shortest forms only, no UTF-16 surrogate, nothing beyond U+10FFFF.
bool Utf8Valide(std::string_view octets)
{
    std::size_t i = 0;
    while (i < octets.size() && octets[i] != '\0') {
        const unsigned char tete = static_cast<unsigned char>(octets[i]);
        std::size_t suite = 0;
        std::uint32_t point = 0;
        std::uint32_t minimum = 0;
        if (tete < 0x80) {
            ++i;
            continue;
        } else if ((tete & 0xe0) == 0xc0) {
            suite = 1, point = tete & 0x1f, minimum = 0x80;
        } else if ((tete & 0xf0) == 0xe0) {
            suite = 2, point = tete & 0x0f, minimum = 0x800;
        } else if ((tete & 0xf8) == 0xf0) {
            suite = 3, point = tete & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + suite >= octets.size())
            return false;
        for (std::size_t k = 1; k <= suite; ++k) {
            const unsigned char c = static_cast<unsigned char>(octets[i + k]);
            if ((c & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (c & 0x3f);
        }
        if (point < minimum || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)
            return false;
        i += suite + 1;
    }
    return true;
}

} // namespace

std::optional<std::uint32_t> DecoderAttributsDos(std::string_view valeur)
{
    if (valeur.empty())
        return std::nullopt; // Samba takes an empty value for none at all
    const std::size_t finTexte = valeur.find('\0');
    const std::string_view texteHex = valeur.substr(0, finTexte);
    if (finTexte == std::string_view::npos || finTexte + 1 == valeur.size())
        return depuisHexadecimal(texteHex); // the oldest form: nothing after the string

    LecteurNdr lecteur(valeur, finTexte + 1);
    const auto version = lecteur.lire(2);
    const auto niveau = lecteur.lire(2); // the union's switch, repeated
    if (!version || !niveau || *version != *niveau)
        return std::nullopt;

    // Where the attribute bits sit in each version's record, and the record's size
    // (version 2's includes the first byte of the name that ends it).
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
    // Version 2 ends with a name that Samba converts from UTF-8: a value it cannot
    // convert is refused whole.
    constexpr std::size_t AvantNomVersion2 = 44;
    if (*version == 2 && !Utf8Valide(lecteur.suite().substr(AvantNomVersion2)))
        return std::nullopt;
    return attributs;
}

} // namespace plateforme
