/*
 * Drives the operator's side of a run: human text goes to standard output, or to standard error
 * when --json puts one JSON object per line on standard output. Debut comes first and settles
 * action_ and confirmation_. Afficher then handles each message, DebutParcours, DossierVu and
 * SousParc feed the progress line, and FinParcours reports the totals. Terminer comes last and
 * turns the erreurVue_ and arretee_ flags, gathered across those calls, into the exit status.
 * Answers are read from the input only when it is a terminal without --oui; otherwise
 * ReponseSansDemander decides them.
 */
#include "Session.h"

#include "Json.h"

#include <unistd.h>

namespace terminal {

using plateforme::Bouton;
using plateforme::Boutons;
using plateforme::GenreMessage;

namespace {

constexpr const char *QuestionAction = "Remplacer \"Utiliser Local AppData...\" par \"Synchroniser Local AppData...\"";
constexpr const char *QuestionConfirmation = "Demander confirmation à chaque fichier";

std::string NomsBoutons(Boutons boutons)
{
    // A JSON array of the buttons' labels, in the dialog's order.
    std::string liste = "[";
    for (Bouton b : {Bouton::Oui, Bouton::Non, Bouton::Ok, Bouton::Annuler}) {
        if (!boutons.contient(b))
            continue;
        // A size above 1 means a label already follows the "[", so a comma goes first. Example:
        // Oui|Annuler gives ["Oui","Annuler"].
        if (liste.size() > 1)
            liste += ',';
        liste += ChaineJson(NomBouton(b));
    }
    return liste + "]";
}

} // namespace

// Human text is hidden only with --json and no terminal on the input, as under cron with --json,
// where standard error then carries nothing but the warnings.
SessionTerminal::SessionTerminal(const OptionsTerminal &options, int entree, std::FILE *sortie, std::FILE *erreurs)
    : options_(options)
    , entree_(entree)
    , sortie_(sortie)
    , erreurs_(erreurs)
    , interactif_(::isatty(entree) == 1)
    , humainVisible_(!options.json || interactif_)
    // Progress is for a person watching a terminal, and never mixed with JSON.
    , progression_(sortie, !options.json && ::isatty(::fileno(sortie)) == 1)
{
    // Single keys, without echo, for the whole session: keys typed while the run works
    // neither show nor wait to answer the next question (OublierFrappes).
    if (interactif_ && !options_.oui)
        touches_.emplace(entree_);
}

void SessionTerminal::ecrireJson(const std::string &ligne)
{
    if (!options_.json)
        return;
    // Each line is flushed at once so that a program reading the output gets each object as soon
    // as it happens.
    std::fputs(ligne.c_str(), sortie_);
    std::fputc('\n', sortie_);
    std::fflush(sortie_);
}

std::optional<bool> SessionTerminal::demanderInterrupteur(const char *question, bool parDefaut)
{
    std::FILE *f = humain();
    // Keys typed before the prompt are dropped, so a stray keypress cannot answer this question.
    OublierFrappes(entree_);
    std::fprintf(f, "%s ?\n[o] Oui  [n] Non  (Entrée : %s, Échap : abandonner) ? ", question,
                 parDefaut ? "Oui" : "Non");
    std::fflush(f);
    // The same keys as a message with Oui, Non and Annuler, Enter meaning the start state.
    const Bouton reponse = LireReponse(entree_, Bouton::Oui | Bouton::Non | Bouton::Ok | Bouton::Annuler);
    const char *dit = reponse == Bouton::Oui ? "Oui"
        : reponse == Bouton::Non             ? "Non"
        : reponse == Bouton::Ok              ? (parDefaut ? "Oui" : "Non")
                                             : "Abandon";
    std::fprintf(f, "%s\n", dit);
    std::fflush(f);
    if (reponse == Bouton::Annuler)
        return std::nullopt;
    // Example: with parDefaut true, Enter gives Ok and so true; n gives Non and so false.
    return reponse == Bouton::Ok ? parDefaut : reponse == Bouton::Oui;
}

bool SessionTerminal::Debut(const std::string &texteBarreEtat, const std::optional<std::string> &dossier,
                            const std::string &manque)
{
    if (humainVisible_) {
        std::fprintf(humain(), "%s\n", texteBarreEtat.c_str());
        std::fflush(humain());
    }
    // The command line sets both switches; only an interactive session without --oui can change
    // them through the questions.
    action_ = options_.remplacer;
    confirmation_ = !options_.sansConfirmation;
    bool abandon = false;
    if (interactif_ && !options_.oui) {
        if (!options_.remplacer) {
            const auto choix = demanderInterrupteur(QuestionAction, false);
            abandon = !choix;
            action_ = choix.value_or(false);
        }
        // The second question is skipped once the operator has given up at the first.
        if (!abandon && !options_.sansConfirmation) {
            const auto choix = demanderInterrupteur(QuestionConfirmation, true);
            abandon = !choix;
            confirmation_ = choix.value_or(true);
        }
    } else if (!options_.remplacer) {
        std::fputs("modeles-ini : sans --remplacer, aucune ligne n'est remplacée : les fichiers Modeles.ini sont "
                   "seulement lus et comptés.\n",
                   erreurs_);
        std::fflush(erreurs_);
    }
    // Once, before the first file: each one it keeps from being rewritten also says why.
    if (!manque.empty() && action_ && !abandon) {
        std::fprintf(erreurs_, "modeles-ini : %s.\n", manque.c_str());
        std::fflush(erreurs_);
    }
    // The start line is written even after an abandon, with the switches as they stand; an empty
    // `manque` becomes null.
    ecrireJson(ObjetJson()
                   .champ("type", "debut")
                   .champ("dossier", dossier)
                   .champ("etat", texteBarreEtat)
                   .champ("remplacer", action_)
                   .champ("confirmation", confirmation_)
                   .champ("manque", manque.empty() ? std::optional<std::string>() : std::optional(manque))
                   .texte());
    if (abandon) {
        // arretee_ makes Terminer return 1.
        arretee_ = true;
        if (humainVisible_)
            std::fputs("Abandon : rien n'a été fait.\n", humain());
    }
    return !abandon;
}

Bouton SessionTerminal::Afficher(std::string_view texte, GenreMessage genre, Boutons boutons,
                                 const std::optional<std::string> &sousParc)
{
    // The progress line is cleared first so that the message does not print over it.
    progression_.effacer();
    if (genre == GenreMessage::Erreur)
        erreurVue_ = true;
    std::FILE *f = humain();
    const bool repondre = interactif_ && !options_.oui;
    if (repondre)
        OublierFrappes(entree_);
    if (humainVisible_) {
        std::fprintf(f, "%s\n", NomGenre(genre));
        std::fwrite(texte.data(), 1, texte.size(), f);
        std::fprintf(f, "\n%s", InviteBoutons(boutons).c_str());
        std::fflush(f);
    }
    // Anything other than Ok alone needs a choice, and so counts as a question.
    const bool question = boutons != Boutons(Bouton::Ok);
    const std::optional<Bouton> connue = ReponseSansDemander(boutons);
    const Bouton reponse = connue ? *connue : LireReponse(entree_, boutons);
    if (humainVisible_) {
        std::fprintf(f, "%s\n", NomBouton(reponse));
        std::fflush(f);
    }
    // The warning about a question that nobody can answer is written at most once per session.
    if (question && !options_.oui && !interactif_ && !sansReponseDit_) {
        sansReponseDit_ = true;
        std::fprintf(erreurs_,
                     "modeles-ini : pas de terminal pour répondre à la question (%s) : réponse %s, "
                     "l'exécution s'arrête. Avec --oui, la réponse est Oui.\n",
                     NomGenre(genre), NomBouton(reponse));
        std::fflush(erreurs_);
    }
    if (reponse == Bouton::Annuler)
        arretee_ = true;
    ecrireJson(ObjetJson()
                   .champ("type", "message")
                   .champ("genre", NomGenre(genre))
                   .champ("texte", texte)
                   .champ("sous_parc", sousParc)
                   .brut("boutons", NomsBoutons(boutons))
                   .champ("reponse", NomBouton(reponse))
                   .texte());
    return reponse;
}

std::optional<Bouton> SessionTerminal::ReponseSansDemander(Boutons boutons) const
{
    // Example: --oui on Ok|Annuler finds no Oui, so BoutonParDefaut gives Ok; without a terminal,
    // Oui|Non gives BoutonEchap's Non.
    if (options_.oui)
        return boutons.contient(Bouton::Oui) ? Bouton::Oui : BoutonParDefaut(boutons);
    if (interactif_)
        return std::nullopt;
    // Nobody can answer: a question ends the run as its Escape answer would.
    return boutons != Boutons(Bouton::Ok) ? BoutonEchap(boutons) : Bouton::Ok;
}

void SessionTerminal::DebutParcours(std::size_t dossiers)
{
    dossiers_ = dossiers;
    rang_ = 0;
}

void SessionTerminal::SousParc(std::string_view nom)
{
    // rang_ counts the folders done through DossierVu; the line is drawn only when the progression
    // says it is ready.
    if (progression_.pret())
        progression_.montrer(TexteProgression(rang_, dossiers_, nom));
}

void SessionTerminal::FinParcours(const BilanExecution &bilan)
{
    progression_.effacer();
    // A stop reported in the totals also counts for the exit status.
    if (bilan.arretee)
        arretee_ = true;
    ecrireJson(
        ObjetJson()
            .champ("type", "bilan")
            .champ("fichiers_lus", std::int64_t {bilan.fichiers})
            .champ("fichiers_modifies", std::int64_t {bilan.modifies})
            .champ("changements", std::int64_t {bilan.changements})
            .champ("arretee", bilan.arretee)
            .champ("execution", bilan.execution.empty() ? std::optional<std::string>() : std::optional(bilan.execution))
            .texte());
}

int SessionTerminal::Terminer()
{
    progression_.effacer();
    // 0 only when no error message was shown and nothing stopped the run, whether at Debut, at
    // Afficher through Annuler, or in the totals.
    const int statut = (erreurVue_ || arretee_) ? 1 : 0;
    ecrireJson(ObjetJson().champ("type", "fin").champ("statut", std::int64_t {statut}).texte());
    std::fflush(sortie_);
    std::fflush(erreurs_);
    return statut;
}

} // namespace terminal
