#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace plateforme {

// Name of the extended attribute in which Samba keeps the DOS attributes of a file.
inline constexpr const char *NomAttributDos = "user.DOSATTRIB";

// Decodes the value of user.DOSATTRIB as Samba writes it: a NUL-terminated ASCII hex
// string ("0x12"), which is the whole value in the oldest form, followed in later
// forms by a 16-bit version and a versioned record holding the attribute bits.
// The result is what Samba's folder listings show for the value: empty when Samba
// refuses it (its clients then see no attribute from it), the system bit alone for a
// hex string it cannot read (see the source).
std::optional<std::uint32_t> DecoderAttributsDos(std::string_view valeur);

} // namespace plateforme
