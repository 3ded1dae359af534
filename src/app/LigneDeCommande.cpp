/*
 * Turns argv into a Commande, chooses between the window and the terminal when no switch was
 * given, and runs the commands that need no window. It also holds back Qt's startup messages.
 * PreparerDemarrage installs a message handler that must be in place before the QApplication is
 * built, and TerminerDemarrage restores the previous handler afterwards and prints whatever was
 * held. A Qt fatal message in between ends the process with status 1 and the French no-display
 * text.
 */
#include "LigneDeCommande.h"

#include "partage/GetCheminPartage.h"
#include "plateforme/commun/TexteAffichable.h"
#include "sousparc/Restauration.h"

#include <QString>
#include <QtGlobal>

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

// Printed both before the help and after each usage error.
constexpr const char *Usage
    = "Utilisation : modeles-ini [--terminal] [--remplacer] [--sans-confirmation] [--oui] [--json]\n"
      "             modeles-ini [--restaurer [--simuler] [EXÉCUTION] | --lister-executions | "
      "--oublier EXÉCUTION | --help | --version]\n";

constexpr const char *Aide = "Dans le Modeles.ini de chaque sous-parc du partage TALVINOR, remplace les lignes\n"
                             "LocAppData par SynLocAppData. Sans option, ouvre la fenêtre ; sans affichage\n"
                             "graphique (ni DISPLAY ni WAYLAND_DISPLAY), si l'entrée et la sortie sont un\n"
                             "terminal (ssh), travaille dans le terminal comme avec --terminal.\n"
                             "\n"
                             "  --terminal               sans fenêtre : affiche le dossier du partage, demande les\n"
                             "                           deux choix de la fenêtre, puis chaque message avec ses\n"
                             "                           boutons ; touches : o Oui, n Non, Entrée le bouton par\n"
                             "                           défaut, a ou Échap Annuler\n"
                             "  --remplacer              coche l'action sans la demander : remplacer LocAppData\n"
                             "                           par SynLocAppData (sans terminal, rien n'est remplacé\n"
                             "                           sans elle)\n"
                             "  --sans-confirmation      écrit chaque fichier modifié sans demander confirmation\n"
                             "  --oui                    répond Oui à chaque question et à chaque confirmation\n"
                             "                           (cron, outils de déploiement) ; sans terminal et sans\n"
                             "                           --oui, la première question arrête l'exécution\n"
                             "  --json                   une ligne JSON par événement sur la sortie standard : le\n"
                             "                           début, chaque message et sa réponse, le bilan (fichiers\n"
                             "                           lus, modifiés, changements, exécution sauvegardée)\n"
                             "  Chacune de ces options implique --terminal.\n"
                             "\n"
                             "  --lister-executions      liste les exécutions sauvegardées : nom, date, nombre\n"
                             "                           de fichiers réécrits, restaurée ou non, dossier du partage\n"
                             "  --restaurer [EXÉCUTION]  remet dans leur état d'origine les fichiers réécrits par\n"
                             "                           la dernière exécution qui en a sauvegardé, ou par\n"
                             "                           EXÉCUTION ; seulement le Modeles.ini d'un sous-parc du\n"
                             "                           partage TALVINOR tel que Samba le publie ; un fichier\n"
                             "                           modifié depuis n'est pas écrasé mais signalé, comme\n"
                             "                           tout fichier refusé\n"
                             "      --simuler            avec --restaurer : dit ce qui serait restauré ou refusé,\n"
                             "                           et pourquoi, sans rien changer\n"
                             "  --oublier EXÉCUTION      retire une exécution sauvegardée et ses copies\n"
                             "  -h, --help               affiche cette aide\n"
                             "      --version            affiche la version\n"
                             "\n"
                             "Avant chaque écriture, le contenu d'origine du fichier est sauvegardé dans\n"
                             "$XDG_STATE_HOME/modeles-ini/ (par défaut ~/.local/state/modeles-ini/), un dossier\n"
                             "par exécution, à vous seul. Au début de chaque exécution, celles de plus de\n"
                             "90 jours et celles au-delà des 20 dernières sont retirées. Chaque fichier réécrit,\n"
                             "chaque erreur affichée et le bilan sont envoyés au journal système :\n"
                             "journalctl -t modeles-ini\n"
                             "\n"
                             "Code de sortie : 0 si tout s'est bien passé (tout restauré ; pour une exécution\n"
                             "dans le terminal, aucun message d'erreur) ; 1 si un fichier a été refusé ou n'a\n"
                             "pas pu être restauré, si l'exécution ne peut être lue, si un message d'erreur a\n"
                             "été affiché ou si l'exécution a été arrêtée (Annuler, ou une question sans\n"
                             "personne pour répondre), ou si aucun affichage n'est disponible ; 2 en cas de\n"
                             "mauvaise utilisation.\n";

// Builds the result for a usage error; ExecuterCommande prints its text followed by Usage and
// returns 2.
Commande Mauvaise(std::string erreur)
{
    Commande commande;
    commande.genre = Commande::Genre::MauvaiseUtilisation;
    commande.erreur = std::move(erreur);
    return commande;
}

// An argument as the operator typed it, shown back without anything it holds reaching the
// terminal as a control sequence (escape, carriage return, direction marks).
std::string Argument(std::string_view argument) { return plateforme::TexteAffichable(argument); }

// A variable that is set but empty counts as not set, so DISPLAY= does not count as a display.
bool Defini(const char *variable)
{
    const char *valeur = std::getenv(variable);
    return valeur && *valeur;
}

// Prints the reason, then the ways to run with a display or without one.
void SansAffichage(const std::string &quoi)
{
    std::cerr << "modeles-ini : " << quoi << ".\n"
              << "Lancez modeles-ini depuis la session de bureau, ou connectez-vous avec « ssh -X »\n"
                 "pour que sa fenêtre s'affiche sur votre poste. Sans affichage, --lister-executions,\n"
                 "--restaurer et --oublier fonctionnent, et --terminal fait l'exécution dans le\n"
                 "terminal (avec --remplacer et --oui quand personne ne peut répondre).\n";
}

// What Qt says while the application object is made, held back until it is known whether
// the display opened: on failure our message replaces Qt's, which tells the operator little.
std::string messagesRetenus;
// Saved by PreparerDemarrage and restored by TerminerDemarrage.
QtMessageHandler gestionnairePrecedent = nullptr;

// Qt calls this for each message while the application object is being built.
void RetenirMessage(QtMsgType genre, const QMessageLogContext &contexte, const QString &message)
{
    // A fatal message ends the process right here with status 1. _exit runs no atexit handlers or
    // static destructors, which is why the standard error stream is flushed first.
    if (genre == QtFatalMsg) {
        const char *affichage = std::getenv("DISPLAY");
        SansAffichage(affichage && *affichage
                          ? "impossible d'ouvrir l'affichage graphique « " + std::string(affichage) + " »"
                          : std::string("impossible d'ouvrir l'affichage graphique"));
        std::cerr.flush();
        ::_exit(1);
    }
    // Every other message is kept in Qt's own format and printed by TerminerDemarrage.
    messagesRetenus += qFormatLogMessage(genre, contexte, message).toStdString() + "\n";
}

// A switch of the run without a window; false for any other argument.
bool OptionTerminal(std::string_view option, terminal::OptionsTerminal &options)
{
    // --terminal sets no option; it only chooses the Terminal kind.
    if (option == "--terminal")
        return true;
    // Maps each of the four other switches to its field. A repeated switch just sets the same
    // field again.
    bool *drapeau = option == "--remplacer" ? &options.remplacer
        : option == "--sans-confirmation"   ? &options.sansConfirmation
        : option == "--oui"                 ? &options.oui
        : option == "--json"                ? &options.json
                                            : nullptr;
    if (drapeau)
        *drapeau = true;
    // True for exactly the five terminal switches.
    return drapeau != nullptr;
}

} // namespace

Commande AnalyserLigneDeCommande(int argc, const char *const argv[])
{
    // With no argument, the default Commande is returned, with kind Fenetre.
    if (argc <= 1)
        return {};
    const std::string_view option = argv[1];
    Commande commande;
    // Index of the first argument not yet consumed. Whatever remains after the branch below is
    // reported as "argument en trop".
    int attendus = 2;
    // The terminal switches may appear in any order. For example, "--oui --json" sets both flags
    // and selects Terminal.
    if (OptionTerminal(option, commande.terminal)) {
        commande.genre = Commande::Genre::Terminal;
        for (; attendus < argc; ++attendus) {
            // Any other argument ends the parse. One starting with '-', such as "--remplacer
            // --help", is an unknown or misplaced option; anything else is an extra argument.
            if (!OptionTerminal(argv[attendus], commande.terminal))
                return Mauvaise(std::string_view(argv[attendus]).starts_with("-")
                                    ? "option inconnue ou mal placée : " + Argument(argv[attendus])
                                    : "argument en trop : " + Argument(argv[attendus]));
        }
    } else if (option == "-h" || option == "--help") {
        commande.genre = Commande::Genre::Aide;
    } else if (option == "--version") {
        commande.genre = Commande::Genre::Version;
    } else if (option == "--lister-executions") {
        commande.genre = Commande::Genre::ListerExecutions;
    } else if (option == "--restaurer" || option.starts_with("--restaurer=")) {
        commande.genre = Commande::Genre::Restaurer;
        bool nomme = false;
        if (option != "--restaurer") {
            commande.execution = option.substr(std::string_view("--restaurer=").size());
            // "--restaurer=" with nothing after it is refused. An empty name in Commande means the
            // last run, so it cannot be given this way.
            if (commande.execution.empty())
                return Mauvaise("--restaurer= sans nom d'exécution");
            nomme = true;
        }
        // Then --simuler and the run's name, each at most once, in either order.
        for (; attendus < argc; ++attendus) {
            const std::string_view suivant = argv[attendus];
            if (suivant == "--simuler" && !commande.simuler) {
                commande.simuler = true;
            } else if (!nomme && !suivant.empty() && suivant[0] != '-') {
                commande.execution = suivant;
                nomme = true;
            } else {
                // attendus still points at the argument that stopped the loop, so the check after
                // the branches reports it.
                break;
            }
        }
    } else if (option == "--oublier" || option.starts_with("--oublier=")) {
        commande.genre = Commande::Genre::Oublier;
        // An empty "--oublier=" is caught by the check below.
        if (option != "--oublier") {
            commande.execution = option.substr(std::string_view("--oublier=").size());
        } else if (argc > 2 && argv[2][0] != '-') {
            commande.execution = argv[2];
            attendus = 3;
        }
        if (commande.execution.empty())
            return Mauvaise("--oublier sans nom d'exécution");
    } else {
        return Mauvaise("option inconnue : " + Argument(option));
    }
    // For Aide, Version and ListerExecutions, nothing may follow. For example, "--help x" is a
    // usage error.
    if (argc > attendus)
        return Mauvaise("argument en trop : " + Argument(argv[attendus]));
    return commande;
}

Commande::Genre ChoisirInterface(bool affichage, bool entreeTerminal, bool sortieTerminal)
{
    // Terminal only when there is no display and both fds 0 and 1 are terminals. For example, ssh
    // without -X but with output piped gives Fenetre, which then leads to the no-display message.
    return !affichage && entreeTerminal && sortieTerminal ? Commande::Genre::Terminal : Commande::Genre::Fenetre;
}

Commande::Genre ChoisirInterface()
{
    // An explicit Qt platform (offscreen, a test's) counts as a display.
    const bool affichage = Defini("QT_QPA_PLATFORM") || Defini("DISPLAY") || Defini("WAYLAND_DISPLAY");
    // isatty returns 1 only for a terminal, so a closed or redirected descriptor counts as not
    // one.
    return ChoisirInterface(affichage, ::isatty(0) == 1, ::isatty(1) == 1);
}

int ExecuterCommande(const Commande &commande)
{
    // System error texts in the user's language, and names as the window shows them: like
    // Qt for the window, a locale that is not UTF-8 gets UTF-8 for its characters.
    std::setlocale(LC_ALL, "");
    // Read after setlocale(LC_ALL, ""). With a locale whose codeset is ISO-8859-1, only LC_CTYPE
    // switches to C.UTF-8, and the other categories stay as the user set them.
    if (std::string_view(::nl_langinfo(CODESET)) != "UTF-8")
        std::setlocale(LC_CTYPE, "C.UTF-8");
    auto dire = [](const std::string &ligne) { std::cout << ligne << '\n' << std::flush; };
    auto erreur = [](const std::string &ligne) { std::cerr << "modeles-ini : " << ligne << '\n'; };

    switch (commande.genre) {
    case Commande::Genre::Fenetre:
    // Both of these kinds are run elsewhere; this function does nothing for them and returns 0.
    case Commande::Genre::Terminal: return 0;
    case Commande::Genre::Aide: std::cout << Usage << Aide; return 0;
    // MODELES_VERSION is joined with the surrounding literals at compile time, so it must expand
    // to a string literal.
    case Commande::Genre::Version: std::cout << "modeles-ini " MODELES_VERSION "\n"; return 0;
    case Commande::Genre::ListerExecutions: return ListerLesExecutions(dire, erreur) ? 0 : 1;
    case Commande::Genre::Restaurer:
        // The share lookup is passed as a callable rather than as a value, so RestaurerExecution
        // decides whether and when to query Samba.
        return RestaurerExecution(
                   commande.execution, commande.simuler, [] { return GetCheminPartage("TALVINOR", nullptr); }, dire,
                   erreur)
            ? 0
            : 1;
    case Commande::Genre::Oublier: return OublierExecution(commande.execution, dire, erreur) ? 0 : 1;
    case Commande::Genre::MauvaiseUtilisation:
        std::cerr << "modeles-ini : " << commande.erreur << "\n"
                  << Usage << "Saisissez « modeles-ini --help » pour plus d'informations.\n";
        return 2;
    }
    // Reached only for a value outside the enumeration.
    return 2;
}

bool PreparerDemarrage()
{
    // An explicit platform (offscreen, a test's) is Qt's business: its failure is caught below.
    if (!Defini("QT_QPA_PLATFORM") && !Defini("DISPLAY") && !Defini("WAYLAND_DISPLAY")) {
        SansAffichage("aucun affichage graphique n'est disponible (ni DISPLAY ni WAYLAND_DISPLAY n'est défini)");
        return false;
    }
    // Must be installed before the QApplication is built, because that is where Qt reports a
    // display it cannot open.
    gestionnairePrecedent = qInstallMessageHandler(RetenirMessage);
    return true;
}

void TerminerDemarrage()
{
    qInstallMessageHandler(gestionnairePrecedent);
    // The held messages are shown only once startup has succeeded; on failure, RetenirMessage has
    // already exited.
    std::cerr << messagesRetenus << std::flush;
    messagesRetenus.clear();
}
