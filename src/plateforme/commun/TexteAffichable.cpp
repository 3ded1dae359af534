/*
 * Turns bytes into UTF-8 for display. TexteAffichable decodes the bytes with SequenceUtf8 and
 * writes each invalid byte, and each valid character that seVoitEchappe picks out, as \xHH for
 * each of its bytes. TexteDeLaLocale decodes with mbrtowc under the current locale and encodes
 * each wide character again with ajouterUtf8. Both reserve the input's size, since most text
 * passes through unchanged.
 */
#include "plateforme/commun/TexteAffichable.h"

#include <cwchar>

namespace plateforme {

namespace {

void ajouterUtf8(std::string &sortie, char32_t c)
{
    // The range picks 1 to 4 bytes: U+00E9 becomes 0xC3 0xA9.
    if (c < 0x80) {
        sortie += char(c);
    } else if (c < 0x800) {
        sortie += char(0xC0 | (c >> 6));
        sortie += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        sortie += char(0xE0 | (c >> 12));
        sortie += char(0x80 | ((c >> 6) & 0x3F));
        sortie += char(0x80 | (c & 0x3F));
    } else {
        sortie += char(0xF0 | (c >> 18));
        sortie += char(0x80 | ((c >> 12) & 0x3F));
        sortie += char(0x80 | ((c >> 6) & 0x3F));
        sortie += char(0x80 | (c & 0x3F));
    }
}

void ajouterOctetsEchappes(std::string &sortie, std::string_view octets)
{
    static constexpr char chiffres[] = "0123456789ABCDEF";
    for (unsigned char octet : octets) {
        // Each byte becomes four characters, with upper-case hex digits.
        sortie += "\\x";
        sortie += chiffres[octet >> 4];
        sortie += chiffres[octet & 0xF];
    }
}

// Characters that would break the message's lines or reorder what is around them.
bool seVoitEchappe(char32_t c)
{
    // The backslash is escaped too, so a name holding a literal "\x41" never looks like an escaped
    // byte.
    return c < 0x20 || c == '\\' || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F
        || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::size_t SequenceUtf8(std::string_view octets, char32_t &c)
{
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(octets[i]); };
    const unsigned char premier = octet(0);
    if (premier < 0x80) {
        c = premier;
        return 1;
    }
    std::size_t longueur = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would go past
    // U+10FFFF, so these are rejected here.
    if (premier >= 0xC2 && premier <= 0xDF) {
        longueur = 2;
        minimum = 0x80;
    } else if (premier >= 0xE0 && premier <= 0xEF) {
        longueur = 3;
        minimum = 0x800;
    } else if (premier >= 0xF0 && premier <= 0xF4) {
        longueur = 4;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // 0x7F >> longueur keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    c = premier & (0x7F >> longueur);
    // A sequence cut off by the end gives 0, so the caller escapes only its first byte.
    if (octets.size() < longueur)
        return 0;
    for (std::size_t i = 1; i < longueur; ++i) {
        if ((octet(i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (octet(i) & 0x3F);
    }
    // This catches overlong three- and four-byte forms: E0 80 80 decodes to 0, which is below
    // 0x800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return longueur;
}

std::string TexteAffichable(std::string_view octets)
{
    std::string sortie;
    sortie.reserve(octets.size());
    while (!octets.empty()) {
        char32_t c = 0;
        const std::size_t lu = SequenceUtf8(octets, c);
        // Only one byte is escaped, so the bytes after it are decoded again and valid text that
        // follows an invalid lead byte is kept.
        if (lu == 0) {
            ajouterOctetsEchappes(sortie, octets.substr(0, 1));
            octets.remove_prefix(1);
            continue;
        }
        // U+200E (E2 80 8E) is written as \xE2\x80\x8E.
        if (seVoitEchappe(c))
            ajouterOctetsEchappes(sortie, octets.substr(0, lu));
        else
            sortie.append(octets.substr(0, lu));
        octets.remove_prefix(lu);
    }
    return sortie;
}

std::string TexteDeLaLocale(std::string_view octets)
{
    std::string sortie;
    sortie.reserve(octets.size());
    std::mbstate_t etat {};
    while (!octets.empty()) {
        wchar_t c = 0;
        const std::size_t lu = std::mbrtowc(&c, octets.data(), octets.size(), &etat);
        // -2 means the input ended in the middle of a character.
        if (lu == static_cast<std::size_t>(-1) || lu == static_cast<std::size_t>(-2)) {
            // Not a character of the locale's encoding (or cut short): show the byte.
            ajouterOctetsEchappes(sortie, octets.substr(0, 1));
            octets.remove_prefix(1);
            // After a failure the conversion state is unspecified, so it starts again from the
            // initial state.
            etat = std::mbstate_t {};
            continue;
        }
        ajouterUtf8(sortie, static_cast<char32_t>(c));
        octets.remove_prefix(lu == 0 ? 1 : lu); // 0: a NUL byte, one byte long
    }
    return sortie;
}

} // namespace plateforme
