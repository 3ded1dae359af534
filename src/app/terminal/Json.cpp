/*
 * Builds one-line JSON text: ChaineJson escapes a string byte by byte, and ObjetJson appends
 * "name":value pairs to a buffer that starts as "{" and gets its closing brace only in the copy
 * that texte() returns, so more fields can still be added after a read.
 */
#include "Json.h"

#include "plateforme/commun/TexteAffichable.h"

namespace terminal {

std::string ChaineJson(std::string_view texte)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string sortie;
    sortie.reserve(texte.size() + 2);
    sortie += '"';
    while (!texte.empty()) {
        const unsigned char c = static_cast<unsigned char>(texte[0]);
        char32_t point;
        const std::size_t n = plateforme::SequenceUtf8(texte, point);
        // A zero length means the first byte starts no sequence the decoder accepts: only that one
        // byte is dropped, so a valid character right after it is still kept.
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
    // A size above 1 means a field already follows the "{", so a comma separates it from this key.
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
