/*
 * Sends every message through one replaceable displayer, at first DialogueMessage::afficher;
 * RemplacerAfficheur installs another and returns the previous one so the caller can put it back.
 */
#include "app/qt/DialogueMessage.h"

#include <utility>

namespace plateforme {

namespace {
Afficheur &afficheurCourant()
{
    static Afficheur afficheur = &DialogueMessage::afficher;
    return afficheur;
}
} // namespace

Bouton AfficherMessage(std::string_view texte, GenreMessage genre, Boutons boutons)
{
    return afficheurCourant()(texte, genre, boutons);
}

Afficheur RemplacerAfficheur(Afficheur afficheur) { return std::exchange(afficheurCourant(), std::move(afficheur)); }

} // namespace plateforme
