/*
 * Turns a manifest field into text with %HH escapes, turns it back, and splits a line into its
 * tab-separated fields.
 */
#include "plateforme/commun/Manifeste.h"

namespace plateforme::manifeste {

std::string Echapper(std::string_view octets)
{
    static constexpr char chiffres[] = "0123456789ABCDEF";
    std::string sortie;
    for (const char c : octets) {
        const auto o = static_cast<unsigned char>(c);
        // Tab and LF are below 0x20, so an escaped field never holds a separator, and '%' is
        // escaped so decoding is unambiguous: "a\tb" becomes "a%09b".
        if (o < 0x20 || o == 0x7F || o == '%') {
            sortie += '%';
            sortie += chiffres[o >> 4];
            sortie += chiffres[o & 0xF];
        } else {
            sortie += c;
        }
    }
    return sortie;
}

bool Desechapper(std::string_view texte, std::string &sortie)
{
    auto valeur = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Text without a '%' is copied whole and the loop is skipped.
    const std::size_t premier = texte.find('%');
    sortie.assign(texte.substr(0, premier));
    if (premier == std::string_view::npos)
        return true;
    for (std::size_t i = premier; i < texte.size(); ++i) {
        if (texte[i] != '%') {
            sortie += texte[i];
            continue;
        }
        // Two digits must follow the '%', so "%4" at the end fails.
        if (i + 2 >= texte.size())
            return false;
        const int haut = valeur(texte[i + 1]);
        const int bas = valeur(texte[i + 2]);
        if (haut < 0 || bas < 0)
            return false;
        // "%7F" gives 7*16+15 = 127.
        sortie += char(haut * 16 + bas);
        i += 2;
    }
    return true;
}

std::vector<std::string_view> Champs(std::string_view ligne)
{
    std::vector<std::string_view> resultat;
    for (;;) {
        const std::size_t tab = ligne.find('\t');
        // At npos, substr takes the rest, so "" gives one empty field and "a\t" gives "a" and "".
        resultat.push_back(ligne.substr(0, tab));
        if (tab == std::string_view::npos)
            return resultat;
        ligne.remove_prefix(tab + 1);
    }
}

} // namespace plateforme::manifeste
