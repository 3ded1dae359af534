#include "Json.h"

namespace terminal {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t LongueurUtf8(std::string_view s)
{
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = octet(0);
    std::size_t n;
    char32_t min;
    char32_t valeur;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, valeur = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, valeur = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, valeur = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((octet(i) & 0xC0) != 0x80)
            return 0;
        valeur = (valeur << 6) | (octet(i) & 0x3F);
    }
    if (valeur < min || valeur > 0x10FFFF || (valeur >= 0xD800 && valeur <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string ChaineJson(std::string_view texte)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string sortie;
    sortie.reserve(texte.size() + 2);
    sortie += '"';
    while (!texte.empty()) {
        const unsigned char c = static_cast<unsigned char>(texte[0]);
        const std::size_t n = LongueurUtf8(texte);
        if (n == 0) {
            sortie += "\\ufffd";
            texte.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            sortie += '\\';
            sortie += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            sortie += "\\u00";
            sortie += Hex[c >> 4];
            sortie += Hex[c & 0xF];
        } else {
            sortie.append(texte.substr(0, n));
        }
        texte.remove_prefix(n);
    }
    sortie += '"';
    return sortie;
}

void ObjetJson::cle(std::string_view nom)
{
    if (texte_.size() > 1)
        texte_ += ',';
    texte_ += ChaineJson(nom);
    texte_ += ':';
}

ObjetJson &ObjetJson::champ(std::string_view nom, std::string_view valeur)
{
    cle(nom);
    texte_ += ChaineJson(valeur);
    return *this;
}

ObjetJson &ObjetJson::champ(std::string_view nom, const std::optional<std::string> &valeur)
{
    return valeur ? champ(nom, std::string_view(*valeur)) : nul(nom);
}

ObjetJson &ObjetJson::champ(std::string_view nom, std::int64_t valeur)
{
    cle(nom);
    texte_ += std::to_string(valeur);
    return *this;
}

ObjetJson &ObjetJson::champ(std::string_view nom, bool valeur)
{
    cle(nom);
    texte_ += valeur ? "true" : "false";
    return *this;
}

ObjetJson &ObjetJson::nul(std::string_view nom)
{
    cle(nom);
    texte_ += "null";
    return *this;
}

ObjetJson &ObjetJson::brut(std::string_view nom, std::string_view json)
{
    cle(nom);
    texte_ += json;
    return *this;
}

} // namespace terminal
