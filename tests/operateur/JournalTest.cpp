/*
 * Drives real runs, either through Executer or through the window's OK button with a scripted
 * responder, and reads back what they sent to the private log through LireJournal. Each test first
 * calls LireJournal to drain whatever is already queued, so that the next read returns only the
 * messages from the action under test. Records are checked for level, exact text, identity,
 * facility and pid. The summary is expected as the last message. Every test is skipped when the
 * private log could not be installed.
 */
#include "AccesTForm1.h"

#include "AutreProcessus.h"
#include "JournalPrive.h"
#include "Partage.h"
#include "app/qt/Fenetre.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/TexteAffichable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <memory>

using namespace plateforme;

namespace {

// Skips the current test, with the reason JournalPriveIndisponible gives, when no private /dev/log
// exists, for example when the program is not run as root; used as the first statement of a test,
// followed by a semicolon.
#define EXIGER_JOURNAL()                                                                                               \
    if (!JournalPriveIndisponible().empty())                                                                           \
    GTEST_SKIP() << JournalPriveIndisponible()

// One expected log record: a syslog level and the exact text it must carry.
struct Attendu
{
    int niveau;
    std::string texte;
};

// One run over one sous-parc of each kind the record tells of, read back from the log.
TEST(Journal, chaque_fichier_reecrit_chaque_erreur_et_le_bilan)
{
    EXIGER_JOURNAL();
    PartageEtEtat p;
    // Two lines match here, so Bureau is the only sous-parc expected to be rewritten and saved.
    p.sousParc("Bureau", "[Modeles]\nLocAppData\nlocappdata\n");
    p.sousParc("Accueil", "LocAppData");
    // A Bloque.tmp beside Modeles.ini is what makes Accueil count as in use and skipped.
    EcrireOctets(p.partage / "Accueil/Bloque.tmp", "");
    std::filesystem::create_directory(p.partage / "Vide");
    std::filesystem::create_directory(p.partage / "Tube");
    // A FIFO in place of Modeles.ini makes the read fail, and the expected record carries EINVAL.
    ASSERT_EQ(::mkfifo(p.modeles("Tube").c_str(), 0644), 0);
    p.sousParc("Réservé", "LocAppData");
    const AutreProcessus lecteur(p.modeles("Réservé"), O_RDONLY); // a client has it open: no write
    // Already holds the new value, so it gets no record of its own in the expected list.
    p.sousParc("Intact", "SynLocAppData\n");
    // Drains messages left by earlier tests or the setup, so the read after the run holds only
    // that run's messages.
    LireJournal();

    Executer(p.partage.chemin(), 4);

    // Exactly one saved run folder, and it holds only Bureau because the write to Réservé failed
    // with EBUSY.
    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 1u);
    std::vector<FichierSauvegarde> sauves;
    ASSERT_TRUE(LireExecution(executions[0], sauves, p.executions()));
    ASSERT_EQ(sauves.size(), 1u) << "the file whose write failed is not kept as rewritten";
    EXPECT_EQ(sauves[0].sousParc, "Bureau");
    const std::string &partage = p.partage.chemin();
    const Attendu attendus[] = {
        {LOG_INFO, "Modeles.ini réécrit : sous-parc Bureau, 2 lignes remplacées (" + partage + "/Bureau/Modeles.ini)"},
        {LOG_WARNING, "Sous-parc Accueil ignoré : Modeles.ini actuellement utilisé"},
        {LOG_WARNING, "Sous-parc Vide : Modeles.ini n'existe pas encore"},
        {LOG_ERR,
         "Erreur en lisant le fichier Modeles.ini du sous-parc Tube : " + TexteErreurSysteme(EINVAL) + " (" + partage
             + "/Tube/Modeles.ini)"},
        {LOG_ERR,
         "Erreur en écrivant le fichier Modeles.ini du sous-parc " + TexteAffichable("Réservé") + " : "
             + TexteErreurSysteme(EBUSY) + " (" + TexteAffichable(partage + "/Réservé/Modeles.ini") + ")"},
    };
    const std::vector<MessageJournal> messages = LireJournal();
    // Five expected records plus the summary; any unexpected extra message fails this count.
    ASSERT_EQ(messages.size(), std::size(attendus) + 1);
    for (const MessageJournal &m : messages) {
        EXPECT_EQ(m.identifiant, "modeles-ini");
        // The reader splits the priority into facility (priority >> 3) and level (priority & 7),
        // so LOG_USER is compared in the same shifted form.
        EXPECT_EQ(m.facilite, LOG_USER >> 3);
        EXPECT_EQ(m.pid, ::getpid());
    }
    // Sous-parcs come in the order the folder lists them; the summary comes last.
    for (const Attendu &a : attendus) {
        // The last message is left out of the search, so the summary can never stand in for an
        // expected record; order among the others is not checked because it follows the folder
        // listing.
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end() - 1, [&](const MessageJournal &m) {
            return m.niveau == a.niveau && m.texte == a.texte;
        })) << a.texte;
    }
    EXPECT_EQ(messages.back().niveau, LOG_NOTICE);
    EXPECT_EQ(messages.back().texte,
              "Exécution sur " + partage
                  + " : 3 fichiers Modeles.ini lus, 1 modifiés, 3 changements, originaux "
                    "sauvegardés dans l'exécution "
                  + executions[0]);
}

// Three share paths go through the window's OK button: an empty one, one that does not exist, and
// a valid share where nothing needs changing. Messages are compared one to one, in order.
TEST(Journal, les_erreurs_du_partage_et_une_execution_sans_changement)
{
    EXIGER_JOURNAL();
    PartageEtEtat p;
    p.sousParc("Intact", "rien\n");
    struct Cas
    {
        std::string partage;
        int messagesAvantBilan;
        std::vector<Attendu> attendus;
    };
    const Cas cas[] = {
        {"", 0, {{LOG_ERR, "Dossier TALVINOR non trouvé."}}},
        {p.partage / "absent", 0, {{LOG_ERR, "Dossier TALVINOR non accessible : " + TexteErreurSysteme(ENOENT)}}},
        {p.partage.chemin(),
         0,
         {{LOG_NOTICE,
           "Exécution sur " + p.partage.chemin()
               + " : 1 fichiers Modeles.ini lus, 0 modifiés, 0 changements, rien à restaurer"}}},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.partage);
        LireJournal();
        Fenetre fenetre;
        // Sets the window's share path directly, so the button click uses this case's path.
        AccesTForm1::CheminPartage(fenetre) = c.partage;
        fenetre.CheckBoxLocalAppData->setChecked(true);
        // Answers the single message box the run ends with, so the click returns without a person.
        RepondeurScripte repondeur({Bouton::Ok});
        fenetre.ButtonOkClick();
        const std::vector<MessageJournal> messages = LireJournal();
        ASSERT_EQ(messages.size(), c.attendus.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].niveau, c.attendus[i].niveau);
            EXPECT_EQ(messages[i].texte, c.attendus[i].texte);
        }
    }
    // None of the three cases wrote a file, so no saved run folder may appear.
    EXPECT_TRUE(NomsDesExecutions(p.executions()).empty()) << "a run that wrote nothing leaves no folder";
}

// The record tells what the operator chose: each file answered Non is left unchanged, and a
// run stopped with Annuler says so in its summary.
TEST(Journal, reponse_non_et_arret_par_annuler)
{
    EXIGER_JOURNAL();
    struct Cas
    {
        const char *nom;
        // The responder hands these out in the order the dialogs come; the Ok appended afterwards
        // answers the closing message.
        std::vector<Bouton> reponses; // to the confirmations, in the folder's order
        bool arretee;
    };
    const Cas cas[] = {
        {"non_puis_annuler", {Bouton::Non, Bouton::Annuler}, true},
        {"non_puis_oui", {Bouton::Non, Bouton::Oui}, false},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        PartageEtEtat p;
        p.sousParc("Premier", "LocAppData\nlocappdata\n");
        p.sousParc("Second", "LocAppData\n");
        LireJournal();

        Fenetre fenetre;
        AccesTForm1::CheminPartage(fenetre) = p.partage.chemin();
        fenetre.CheckBoxLocalAppData->setChecked(true);
        fenetre.CheckBoxConfirme->setChecked(true);
        RepondeurScripte repondeur;
        for (const Bouton b : c.reponses)
            repondeur.ajouter(b);
        repondeur.ajouter(Bouton::Ok);
        fenetre.ButtonOkClick();

        // Two confirmations plus the closing message, in both cases, because Annuler comes only at
        // the second question.
        ASSERT_EQ(repondeur.messages().size(), 3u);
        // Which sous-parc was asked first is the folder's order.
        const bool premierDAbord = repondeur.messages()[0].texte.find("\"Premier\"") != std::string::npos;
        const std::string non = premierDAbord ? "Premier" : "Second";
        // Premier has two matching lines and Second one; for example, if Second is asked first,
        // the expected text reads "(1 ligne non remplacée, ...".
        const std::size_t lignes = premierDAbord ? 2 : 1;
        const std::vector<MessageJournal> messages = LireJournal();
        const std::string attendu = "Sous-parc " + non
            + " : Modeles.ini laissé inchangé, réponse Non à la confirmation (" + std::to_string(lignes)
            + (lignes == 1 ? " ligne non remplacée, " : " lignes non remplacées, ") + p.modeles(non) + ")";
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const MessageJournal &m) {
            return m.niveau == LOG_WARNING && m.texte == attendu;
        })) << attendu;
        // The file answered Non must be unchanged byte for byte.
        EXPECT_EQ(LireOctets(p.modeles(non)), non == "Premier" ? "LocAppData\nlocappdata\n" : "LocAppData\n");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().niveau, LOG_NOTICE);
        // Only the run stopped with Annuler may end its summary with that suffix; the Oui case
        // must not.
        EXPECT_EQ(messages.back().texte.ends_with(", arrêtée par l'opérateur (Annuler)"), c.arretee)
            << messages.back().texte;
    }
}

} // namespace
