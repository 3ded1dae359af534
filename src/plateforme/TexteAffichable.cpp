/*
 * Turns system bytes into UTF-8 for display. mbrtowc decodes each character in the current
 * locale's encoding, and the wide value is written out as UTF-8 and taken as a code point. A byte
 * that does not decode is written as \xHH, and decoding starts again at the next byte.
 */
#include "TexteAffichable.h"

#include <cwchar>

namespace plateforme {

namespace {

// Picks one to four bytes by range. For example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void ajouterUtf8(std::string &sortie, char32_t c)
{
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

void ajouterOctetEchappe(std::string &sortie, unsigned char octet)
{
    static constexpr char chiffres[] = "0123456789ABCDEF";
    sortie += "\\x";
    sortie += chiffres[octet >> 4];
    sortie += chiffres[octet & 0xF];
}

} // namespace

std::string TexteAffichable(std::string_view octets)
{
    std::string sortie;
    // Plain ASCII input gives output of the same length, so this is the usual size; escapes and
    // multibyte output grow past it.
    sortie.reserve(octets.size());
    std::mbstate_t etat {};
    while (!octets.empty()) {
        wchar_t c = 0;
        const std::size_t lu = std::mbrtowc(&c, octets.data(), octets.size(), &etat);
        if (lu == static_cast<std::size_t>(-1) || lu == static_cast<std::size_t>(-2)) {
            // Not a character of the locale's encoding (or cut short): show the byte.
            ajouterOctetEchappe(sortie, static_cast<unsigned char>(octets.front()));
            octets.remove_prefix(1);
            // After an invalid or incomplete sequence the shift state is unspecified, so it is
            // cleared before the next byte is decoded.
            etat = std::mbstate_t {};
            continue;
        }
        ajouterUtf8(sortie, static_cast<char32_t>(c));
        octets.remove_prefix(lu == 0 ? 1 : lu); // 0: a NUL byte, one byte long
    }
    return sortie;
}

} // namespace plateforme
