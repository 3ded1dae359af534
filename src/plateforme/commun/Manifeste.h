#pragma once

// The text of a run's manifest, one line per record, tab-separated fields: what its writer
// (Sauvegarde) and its readers (Executions) share.

#include <string>
#include <string_view>
#include <vector>

namespace plateforme::manifeste {

constexpr std::string_view EnTeteV1 = "modeles-ini\tsauvegarde\t1\n";
constexpr std::string_view EnTeteV2 = "modeles-ini\tsauvegarde\t2\n";
// Version 3 adds, after the share's line, the run's rank in the store ("ordre\tN"): runs
// are told apart in the order they were made, whatever the clock said.
constexpr std::string_view EnTeteV3 = "modeles-ini\tsauvegarde\t3\n";
constexpr const char *Nom = "manifeste";

// Names and paths are any bytes: control bytes, DEL and '%' are written as %HH.
std::string Echapper(std::string_view octets);
// The other way; false for a '%' not followed by two upper-case hexadecimal digits.
bool Desechapper(std::string_view texte, std::string &sortie);
// The fields of one line (without its line end).
std::vector<std::string_view> Champs(std::string_view ligne);

} // namespace plateforme::manifeste
