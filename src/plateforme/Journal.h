#pragma once

#include <string_view>

namespace plateforme {

// How much a line of the record matters: an error shown to the operator, a file left
// alone that the operator was warned about, a file changed, the summary of a run.
enum class Importance { Erreur, Avertissement, Changement, Bilan };

// Sends one line to the system log (facility user, identifier "modeles-ini"), where
// `journalctl -t modeles-ini` shows it. Line feeds in `texte` become spaces: one event,
// one line. Nothing is reported when no log is listening.
void Journaliser(Importance importance, std::string_view texte);

} // namespace plateforme
