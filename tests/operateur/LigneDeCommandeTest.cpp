/*
 * Starts the real executable as a separate command for each case, through Lancer, with given
 * arguments and environment changes. Each case checks the exit status, the start of standard
 * output and a fragment of standard error. The cases show 0 for help and version, 2 for usage
 * errors followed by the Usage text, and 1 when no display can be opened. None may open a window,
 * so each case either fails before Qt starts or has no usable display.
 */
#include "Programme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A display number that no X server serves here.
std::string AffichageInjoignable()
{
    // Starts at 193 and climbs past every number whose local X socket exists; for example, if X193
    // exists and X194 does not, the result is ":194". Called twice in the same case, it gives the
    // same number unless a server appears in between.
    int n = 193;
    while (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
        ++n;
    return ":" + std::to_string(n);
}

// The two-line usage text, expected verbatim at the start of the help output and after every usage
// error.
const std::string Usage
    = "Utilisation : modeles-ini [--terminal] [--remplacer] [--sans-confirmation] [--oui] [--json]\n"
      "             modeles-ini [--restaurer [--simuler] [EXÉCUTION] | --lister-executions | --oublier EXÉCUTION | "
      "--help | --version]\n";
// The hint that ends every failure to open a display.
const std::string SansAffichage = "Lancez modeles-ini depuis la session de bureau, ou connectez-vous avec « ssh -X »";

struct Cas
{
    const char *nom;
    std::vector<std::string> arguments;
    // Entries "NAME=value" set a variable and "-NAME" removes it; the no-display case's expected
    // message shows that removal leaves the variable undefined.
    std::vector<std::string> environnement;
    int statut;
    std::string debutSortie; // what standard output starts with
    std::string dansErreurs; // what standard error holds; empty: nothing at all
};

// The real executable, as a command: each case must end by itself, none opens a window.
TEST(LigneDeCommande, options_statuts_et_sorties)
{
    // Removes every variable Qt could use to choose a display, so the cases that use it prove they
    // need none.
    const std::vector<std::string> sansAffichage = {"-DISPLAY", "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM"};
    const Cas cas[] = {
        {"aide", {"--help"}, {}, 0, Usage + "Dans le Modeles.ini de chaque sous-parc", ""},
        {"aide_courte", {"-h"}, sansAffichage, 0, Usage, ""},
        {"version", {"--version"}, sansAffichage, 0, "modeles-ini 1.0\n", ""},
        {"option_inconnue", {"--aide"}, {}, 2, "", "modeles-ini : option inconnue : --aide\n" + Usage},
        {"argument_inconnu", {"fichier"}, {}, 2, "", "modeles-ini : option inconnue : fichier\n" + Usage},
        // What is echoed cannot drive the terminal: control and direction characters, the
        // backslash and bytes that are not UTF-8 come back as \xHH; other text as typed.
        {"option_inconnue_sequence_d_echappement",
         {"--\x1b]0;titre\x07\x1b[2J\r"},
         {},
         2,
         "",
         "modeles-ini : option inconnue : --\\x1B]0;titre\\x07\\x1B[2J\\x0D\n" + Usage},
        {"option_inconnue_saut_de_ligne",
         {"--a\nmodeles-ini : faux"},
         {},
         2,
         "",
         "modeles-ini : option inconnue : --a\\x0Amodeles-ini : faux\n" + Usage},
        {"option_inconnue_accents_et_inversion",
         {"--élève\u202Eesab\\"},
         {},
         2,
         "",
         "modeles-ini : option inconnue : --élève\\xE2\\x80\\xAEesab\\x5C\n" + Usage},
        {"option_inconnue_pas_utf8",
         {"--\xff\x9b"},
         {},
         2,
         "",
         "modeles-ini : option inconnue : --\\xFF\\x9B\n" + Usage},
        {"terminal_option_inconnue_echappee",
         {"--oui", "--\x1b[31m"},
         {},
         2,
         "",
         "modeles-ini : option inconnue ou mal placée : --\\x1B[31m\n" + Usage},
        {"argument_en_trop_echappe",
         {"--version", "\x1b[2J"},
         {},
         2,
         "",
         "modeles-ini : argument en trop : \\x1B[2J\n" + Usage},
        {"argument_en_trop", {"--version", "--help"}, {}, 2, "", "modeles-ini : argument en trop : --help\n" + Usage},
        {"deux_executions", {"--restaurer", "a", "b"}, {}, 2, "", "modeles-ini : argument en trop : b\n" + Usage},
        {"restaurer_sans_nom", {"--restaurer="}, {}, 2, "", Usage},
        {"simuler_deux_fois",
         {"--restaurer", "--simuler", "--simuler"},
         {},
         2,
         "",
         "modeles-ini : argument en trop : --simuler\n" + Usage},
        {"simuler_et_deux_executions",
         {"--restaurer", "a", "--simuler", "b"},
         {},
         2,
         "",
         "modeles-ini : argument en trop : b\n" + Usage},
        {"simuler_seul", {"--simuler"}, {}, 2, "", "modeles-ini : option inconnue : --simuler\n" + Usage},
        {"oublier_deux_executions", {"--oublier", "a", "b"}, {}, 2, "", "modeles-ini : argument en trop : b\n" + Usage},
        {"oublier_sans_nom", {"--oublier="}, {}, 2, "", "modeles-ini : --oublier sans nom d'exécution\n" + Usage},
        // The switches of a run without a window go together, and with nothing else.
        {"terminal_option_inconnue",
         {"--terminal", "--oui", "--aide"},
         {},
         2,
         "",
         "modeles-ini : option inconnue ou mal placée : --aide\n" + Usage},
        {"terminal_argument", {"--json", "fichier"}, {}, 2, "", "modeles-ini : argument en trop : fichier\n" + Usage},
        {"terminal_et_restaurer",
         {"--oui", "--restaurer"},
         {},
         2,
         "",
         "modeles-ini : option inconnue ou mal placée : --restaurer\n" + Usage},
        {"restaurer_et_terminal",
         {"--restaurer", "--oui"},
         {},
         2,
         "",
         "modeles-ini : argument en trop : --oui\n" + Usage},
        {"lister_avec_argument", {"--lister-executions", "x"}, {}, 2, "", "argument en trop : x\n" + Usage},
        {"sans_affichage",
         {},
         sansAffichage,
         1,
         "",
         "modeles-ini : aucun affichage graphique n'est disponible (ni DISPLAY ni WAYLAND_DISPLAY n'est défini).\n"
             + SansAffichage},
        {"affichage_vide", {}, {"DISPLAY=", "WAYLAND_DISPLAY=", "-QT_QPA_PLATFORM"}, 1, "", SansAffichage},
        // A display that nobody serves: Qt's own fatal failure becomes our message and status.
        {"affichage_injoignable",
         {},
         {"DISPLAY=" + AffichageInjoignable(), "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM", "XAUTHORITY=/nonexistent"},
         1,
         "",
         "modeles-ini : impossible d'ouvrir l'affichage graphique « " + AffichageInjoignable() + " ».\n"
             + SansAffichage},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        const Sortie s = Lancer(c.arguments, c.environnement);
        EXPECT_EQ(s.statut, c.statut);
        EXPECT_TRUE(s.sortie.starts_with(c.debutSortie)) << s.sortie;
        // An empty prefix always passes starts_with, so when no output is expected it must
        // actually be empty.
        if (c.debutSortie.empty()) {
            EXPECT_EQ(s.sortie, "");
        }
        // An empty fragment would match any text, so here it means standard error must hold
        // nothing at all.
        if (c.dansErreurs.empty()) {
            EXPECT_EQ(s.erreurs, "");
        } else {
            EXPECT_NE(s.erreurs.find(c.dansErreurs), std::string::npos) << s.erreurs;
        }
        // This text must be absent from standard error in every case, whatever the status.
        EXPECT_EQ(s.erreurs.find("Reinstalling"), std::string::npos) << s.erreurs;
    }
}

} // namespace
