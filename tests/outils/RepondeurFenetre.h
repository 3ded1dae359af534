#pragma once

#include "RepondeurScripte.h"

#include "app/qt/DialogueMessage.h"

// From now on, the window's messages go to the RepondeurScripte alive when there is one,
// and to the real dialog otherwise. For the mains of test programs that show the window.
inline void RepondreAuxMessagesDeLaFenetre()
{
    plateforme::RemplacerAfficheur(
        [](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
            if (RepondeurScripte *repondeur = RepondeurScripte::courant())
                return repondeur->repondre(texte, genre, boutons);
            return plateforme::DialogueMessage::afficher(texte, genre, boutons);
        });
}
