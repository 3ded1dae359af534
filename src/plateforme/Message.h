#pragma once

#include <cstdint>
#include <string_view>

namespace plateforme {

enum class GenreMessage { Avertissement, Erreur, Information, Confirmation };

enum class Bouton : std::uint8_t { Oui = 1, Non = 2, Ok = 4, Annuler = 8 };

// A set of buttons. They are always shown in the order Oui, Non, OK, Annuler.
class Boutons
{
public:
    constexpr Boutons(Bouton b)
        : bits_(static_cast<std::uint8_t>(b))
    { }
    constexpr bool contient(Bouton b) const { return bits_ & static_cast<std::uint8_t>(b); }
    constexpr Boutons operator|(Boutons autres) const { return Boutons(bits_ | autres.bits_); }
    constexpr bool operator==(const Boutons &) const = default;

private:
    constexpr explicit Boutons(int bits)
        : bits_(static_cast<std::uint8_t>(bits))
    { }
    std::uint8_t bits_;
};

constexpr Boutons operator|(Bouton a, Bouton b) { return Boutons(a) | Boutons(b); }

} // namespace plateforme
