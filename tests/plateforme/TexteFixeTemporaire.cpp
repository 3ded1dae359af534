// Compiled by the tests, not linked: a replacement line given as a fixed text compiles,
// one whose text is built at run time (and could be gone by the time the line is
// written) must not. Built once as is, once with TEXTE_A_L_EXECUTION.
#include "plateforme/commun/ListeLignes.h"

#include <optional>
#include <string>
#include <string_view>

using plateforme::ListeLignes;
using plateforme::TexteFixe;

constexpr std::string_view Constante = "SynLocAppData";

void remplacer(ListeLignes &lignes, const std::string &lu)
{
    lignes.remplacer(0, "SynLocAppData");
    lignes.remplacer(1, TexteFixe(Constante));
    lignes.remplacerLignes([](std::string_view) -> std::optional<TexteFixe> { return TexteFixe("X"); });
#ifdef TEXTE_A_L_EXECUTION
    lignes.remplacer(2, TexteFixe(std::string_view(lu)));
#endif
    (void)lu;
}
