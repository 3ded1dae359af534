#pragma once

#include "Console.h"

#include "plateforme/Message.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// How the run is to be made without a window (command-line switches).
struct OptionsTerminal
{
    bool remplacer = false; // the action ticked without asking
    bool sansConfirmation = false; // the confirmation unticked without asking
    bool oui = false; // Oui to every question, OK to every message
    bool json = false; // one JSON object per line on standard output
};

// What a run reports at its end.
struct BilanExecution
{
    std::int32_t fichiers = 0;
    std::int32_t modifies = 0;
    std::int32_t changements = 0;
    std::string execution; // the saved run's name for --restaurer; empty: none
    bool arretee = false;
};

// The operator's side of a run in a terminal, or of a run that nobody watches (cron, a
// deployment tool): the two switches asked or taken from the command line, every
// message shown with its kind and buttons and answered by a key, the progress on one
// line, and the exit status. Questions are answered from `entree` only when it is a
// terminal; otherwise only --oui answers them, and without it the first one stops the run.
class SessionTerminal
{
public:
    SessionTerminal(const OptionsTerminal &options, int entree, std::FILE *sortie, std::FILE *erreurs);
    SessionTerminal(const SessionTerminal &) = delete;
    SessionTerminal &operator=(const SessionTerminal &) = delete;

    // The share folder found (or not) as the window's status bar would show it, then the
    // switches: asked when there is a terminal and the command line did not set them.
    // False when the operator gave up at one of the questions (Escape): no run then.
    // `manque`: what the account lacks to rewrite files, if anything: said once on standard
    // error when the run is to replace lines, and in the JSON start ("manque").
    bool Debut(const std::string &texteBarreEtat, const std::optional<std::string> &dossier,
               const std::string &manque = {});

    bool Action() const { return action_; }
    bool Confirmation() const { return confirmation_; }

    // A message of the run; `sousParc` (as shown) when it is about one.
    plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                const std::optional<std::string> &sousParc);
    // The answer such a message gets with nobody asked (--oui, or no terminal to ask on);
    // none when the operator answers it.
    std::optional<plateforme::Bouton> ReponseSansDemander(plateforme::Boutons boutons) const;

    void DebutParcours(std::size_t dossiers);
    void DossierVu() { ++rang_; }
    void SousParc(std::string_view nom);
    void FinParcours(const BilanExecution &bilan);

    // 0: no error message was shown and the run was not stopped; 1 otherwise. Writes the
    // last JSON line.
    int Terminer();

private:
    void ecrireJson(const std::string &ligne);
    // Human text: standard output, or standard error when that carries JSON.
    std::FILE *humain() const { return options_.json ? erreurs_ : sortie_; }
    // A yes/no question before the run; nothing when the operator gave up.
    std::optional<bool> demanderInterrupteur(const char *question, bool parDefaut);

    OptionsTerminal options_;
    int entree_;
    std::FILE *sortie_;
    std::FILE *erreurs_;
    bool interactif_;
    bool humainVisible_; // human text shown: not when JSON goes out and nobody answers
    std::optional<ModeTouches> touches_;
    LigneProgression progression_;
    bool action_ = false;
    bool confirmation_ = true;
    std::size_t rang_ = 0;
    std::size_t dossiers_ = 0;
    bool erreurVue_ = false;
    bool arretee_ = false;
    bool sansReponseDit_ = false;
};

} // namespace terminal
