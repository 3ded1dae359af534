/*
 * Turns raw terminal bytes into keys, keys into dialog buttons, and buttons into labels and a
 * prompt line. DecoderTouche returns how many bytes the first key used, or 0 to ask for more
 * bytes. BoutonChoisi maps a key through BoutonParDefaut and BoutonEchap, the same two rules
 * InviteBoutons uses to show what Enter and Escape answer.
 */
#include "Touches.h"

namespace terminal {

using plateforme::Bouton;
using plateforme::Boutons;

ToucheLue DecoderTouche(std::string_view octets, bool suitePossible)
{
    if (octets.empty())
        return {Touche::Autre, 0};
    const unsigned char c = static_cast<unsigned char>(octets[0]);
    switch (c) {
    case 'o':
    case 'O': return {Touche::Oui, 1};
    case 'n':
    case 'N': return {Touche::Non, 1};
    case 'a':
    case 'A': return {Touche::Annuler, 1};
    case '\r':
    case '\n': return {Touche::Entree, 1};
    case 0x04: return {Touche::FinEntree, 1}; // Ctrl-D, which raw mode passes as a byte
    case 0x1B: {
        // A lone ESC waits for more bytes while more may come, and is Escape once none did.
        if (octets.size() == 1)
            return suitePossible ? ToucheLue {Touche::Echap, 0} : ToucheLue {Touche::Echap, 1};
        const unsigned char suivant = static_cast<unsigned char>(octets[1]);
        if (suivant == '[' || suivant == 'O') {
            // CSI or SS3: parameters, then one final byte from '@' to '~'.
            for (std::size_t i = 2; i < octets.size(); ++i) {
                const unsigned char o = static_cast<unsigned char>(octets[i]);
                // Example: ESC [ A ends at 'A' with length 3. A '[' right after "ESC [" is in the
                // final-byte range but is kept as part of the sequence, so ESC [ [ A takes 4
                // bytes.
                if (o >= 0x40 && o <= 0x7E && !(suivant == '[' && i == 2 && o == '['))
                    return {Touche::Autre, i + 1};
            }
            // The sequence has no final byte yet: wait, or take the whole buffer once nothing more
            // can come.
            return suitePossible ? ToucheLue {Touche::Autre, 0} : ToucheLue {Touche::Autre, octets.size()};
        }
        // Alt with a key, or Escape pressed twice: the first Escape answers.
        if (suivant == 0x1B)
            return {Touche::Echap, 1};
        // ESC followed by any other byte is taken as a two-byte key that chooses nothing.
        return {Touche::Autre, 2};
    }
    default: break;
    }
    // A character of several bytes (UTF-8) is one key, taken whole.
    std::size_t n = 1;
    if (c >= 0xC0) {
        // The lead byte gives the length: 0xC0 to 0xDF means 2, 0xE0 to 0xEF means 3, 0xF0 and up
        // means 4. Example: é, C3 A9, is taken as 2 bytes; a lone continuation byte is taken as 1.
        const std::size_t attendus = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        while (n < attendus && n < octets.size() && (static_cast<unsigned char>(octets[n]) & 0xC0) == 0x80)
            ++n;
        // A character cut off at the end of the buffer waits for its remaining bytes instead of
        // being split.
        if (n < attendus && n == octets.size() && suitePossible)
            return {Touche::Autre, 0};
    }
    return {Touche::Autre, n};
}

Bouton BoutonParDefaut(Boutons boutons) { return boutons.contient(Bouton::Ok) ? Bouton::Ok : Bouton::Oui; }

// Escape picks the most cautious button offered: Annuler first, then Non, then OK.
Bouton BoutonEchap(Boutons boutons)
{
    if (boutons.contient(Bouton::Annuler))
        return Bouton::Annuler;
    if (boutons.contient(Bouton::Non))
        return Bouton::Non;
    return Bouton::Ok;
}

std::optional<Bouton> BoutonChoisi(Touche touche, Boutons boutons)
{
    switch (touche) {
    case Touche::Oui: return boutons.contient(Bouton::Oui) ? std::optional(Bouton::Oui) : std::nullopt;
    case Touche::Non: return boutons.contient(Bouton::Non) ? std::optional(Bouton::Non) : std::nullopt;
    case Touche::Entree: return BoutonParDefaut(boutons);
    case Touche::Annuler:
    case Touche::Echap:
    case Touche::FinEntree: return BoutonEchap(boutons);
    case Touche::Autre: break;
    }
    // Other keys, and o or n when their button is not offered, choose nothing.
    return std::nullopt;
}

const char *NomBouton(Bouton bouton)
{
    switch (bouton) {
    case Bouton::Oui: return "Oui";
    case Bouton::Non: return "Non";
    case Bouton::Ok: return "OK";
    case Bouton::Annuler: return "Annuler";
    }
    return "?";
}

const char *NomGenre(plateforme::GenreMessage genre)
{
    switch (genre) {
    case plateforme::GenreMessage::Avertissement: return "Avertissement";
    case plateforme::GenreMessage::Erreur: return "Erreur";
    case plateforme::GenreMessage::Information: return "Information";
    case plateforme::GenreMessage::Confirmation: return "Confirmation";
    }
    return "?";
}

std::string InviteBoutons(Boutons boutons)
{
    std::string invite;
    const auto ajouter = [&](Bouton bouton, const char *touche) {
        if (!boutons.contient(bouton))
            return;
        if (!invite.empty())
            invite += "  ";
        invite += touche;
        invite += NomBouton(bouton);
    };
    ajouter(Bouton::Oui, "[o] ");
    ajouter(Bouton::Non, "[n] ");
    ajouter(Bouton::Ok, "[Entrée] ");
    ajouter(Bouton::Annuler, "[a] ");
    // A lone OK needs no hint about Enter or Escape. Example for Oui|Non: "[o] Oui  [n] Non
    // (Entrée : Oui, Échap : Non) ? ".
    if (boutons == Boutons(Bouton::Ok))
        return invite + " ? ";
    return invite + "  (Entrée : " + NomBouton(BoutonParDefaut(boutons))
        + ", Échap : " + NomBouton(BoutonEchap(boutons)) + ") ? ";
}

} // namespace terminal
