#pragma once

#include "plateforme/Message.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// What a key pressed at a question means.
enum class Touche { Oui, Non, Annuler, Entree, Echap, FinEntree, Autre };

struct ToucheLue
{
    Touche touche;
    std::size_t longueur; // bytes taken; 0: the bytes so far may begin a longer key
};

// The first key in `octets`, as a terminal in raw mode sends it. An Escape byte alone
// may be the start of a function key's sequence (arrows send ESC [ A): while more may
// come (`suitePossible`), it asks for more bytes; once none came, it is Escape.
ToucheLue DecoderTouche(std::string_view octets, bool suitePossible);

// The button a key chooses among `boutons`, as the window's message dialog would:
// o Oui and n Non when shown; Enter the default button (OK when present, otherwise
// Oui); a, Escape and the end of input the Escape answer (Annuler when present,
// otherwise Non, otherwise OK). Nothing for a key that chooses none.
std::optional<plateforme::Bouton> BoutonChoisi(Touche touche, plateforme::Boutons boutons);

plateforme::Bouton BoutonParDefaut(plateforme::Boutons boutons);
plateforme::Bouton BoutonEchap(plateforme::Boutons boutons);

// The button's label as the dialog shows it, without the access key's mark: "Oui", "OK".
const char *NomBouton(plateforme::Bouton bouton);
const char *NomGenre(plateforme::GenreMessage genre);

// The line under a question: its buttons in the dialog's order with their keys, and
// what Enter and Escape answer: "[o] Oui  [a] Annuler  (Entrée : Oui, Échap : Annuler) ? ".
std::string InviteBoutons(plateforme::Boutons boutons);

} // namespace terminal
