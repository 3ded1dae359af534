#pragma once

#include <cstdint>
#include <functional>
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

// Shows `texte` (UTF-8, plain text, a line feed starts a new line) in a modal box
// of the given kind with the given buttons, and returns the button chosen.
Bouton AfficherMessage(std::string_view texte, GenreMessage genre, Boutons boutons);

// What AfficherMessage calls. By default the Qt dialog; tests put a scripted answerer
// in its place. Returns the one it replaces.
using Afficheur = std::function<Bouton(std::string_view texte, GenreMessage genre, Boutons boutons)>;
Afficheur RemplacerAfficheur(Afficheur afficheur);

} // namespace plateforme
