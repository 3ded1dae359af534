#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plateforme {

// A name from the share (a folder name, a path) as UTF-8 for display, whatever the
// locale: Samba decodes names as UTF-8 for its clients, so this shows what they see.
// What cannot be shown as typed is shown as \xHH, byte by byte, so that two different
// names never look alike and a name cannot fake a line or reorder a message: a byte
// that is not part of valid UTF-8, a control character (C0, DEL, C1), a line or
// paragraph separator, a direction mark or override, and the backslash itself.
std::string TexteAffichable(std::string_view octets);

// A text of the system (an error message) from the locale's encoding to UTF-8 for
// display. A byte that is not valid in that encoding is shown as \xHH.
std::string TexteDeLaLocale(std::string_view octets);

// The length of the valid UTF-8 sequence that starts `octets` (not empty), and its code
// point in `c`; 0 when it does not start with one (overlong forms, surrogates and values
// above U+10FFFF are not valid).
std::size_t SequenceUtf8(std::string_view octets, char32_t &c);

} // namespace plateforme
