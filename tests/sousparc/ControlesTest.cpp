/*
 * Checks what the form reports to its front end through `TForm1DeTest::controles()` and a
 * `RepondeurScripte`. Creation searches the share once and fills the status bar. Annuler closes
 * the window. Ok is run over a share built in a temporary folder, and the test checks the progress
 * counts, the message subjects, the single `BilanExecution` and the saved run. Each test sets
 * `CheminPartage` and the check boxes before `ButtonOkClick`, because the click reads them when it
 * starts.
 */
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

// What the form tells its front end: the status bar at creation, the run's progress and
// its outcome, the sous-parc each message is about, and the closing of the window.

namespace {

// One form creation: the answer the share search returns, and the exact status bar text expected
// for it. With `{"", true}` the bar ends in "délai de recherche dépassé"; with `{"", false}`
// nothing follows the colon.
struct CasCreation
{
    const char *cas;
    ReponsePartage reponse;
    std::string barre;
};

const CasCreation CasCreations[] = {
    {"trouve", {"/srv/partages/talvinor", false}, "Dossier TALVINOR : /srv/partages/talvinor"},
    {"absent", {"", false}, "Dossier TALVINOR : "},
    {"delai_depasse", {"", true}, "Dossier TALVINOR : délai de recherche dépassé"},
    // Not UTF-8 (Latin-1 "é"): shown as the system's encoding allows, never as raw bytes.
    {"nom_latin1", {"/srv/caf\xe9", false}, "Dossier TALVINOR : /srv/caf\\xE9"},
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const CasCreation &c, std::ostream *os) { *os << c.cas; }

class Creation : public ::testing::TestWithParam<CasCreation>
{
};

TEST_P(Creation, LaBarreDEtatMontreLeDossierDuPartage)
{
    const CasCreation &c = GetParam();
    TForm1DeTest form(c.reponse);
    // Building the form searches for the share exactly once, and the path found is kept byte for
    // byte, even when it is not UTF-8.
    EXPECT_EQ(form.controles().recherches, 1u);
    EXPECT_EQ(form.controles().barre, c.barre);
    EXPECT_EQ(AccesTForm1::CheminPartage(form), c.reponse.chemin);
    EXPECT_TRUE(form.CheckBoxConfirme->isChecked());
    EXPECT_FALSE(form.CheckBoxLocalAppData->isChecked());
}

INSTANTIATE_TEST_SUITE_P(FormCreate, Creation, ::testing::ValuesIn(CasCreations),
                         [](const ::testing::TestParamInfo<CasCreation> &info) { return std::string(info.param.cas); });

TEST(ButtonAnnulerClick, FermeLaFenetre)
{
    TForm1DeTest form;
    EXPECT_EQ(form.controles().fermetures, 0u);
    form.ButtonAnnulerClick();
    EXPECT_EQ(form.controles().fermetures, 1u);
}

// One sous-parc folder to create under the share before the click.
struct SousParcDeTest
{
    const char *nom;
    bool bloque; // holds Bloque.tmp
    const char *modeles; // nullptr: no Modeles.ini
};

// `trouve` false leaves `CheminPartage` as the form was created, so no run starts (`debuts` 0).
// `action` is the LocalAppData box. `lus`, `ecrits` and `changes` are compared with the bilan's
// counters. Example: in "terminee", sous-parcs A, B and C take three answers (messages about A and
// B, then the summary) and expect the counts 2, 1 and 1.
struct CasExecution
{
    const char *cas;
    bool trouve; // the share was found
    bool accessible; // its folder can be listed
    bool action;
    std::vector<SousParcDeTest> sousParcs;
    std::vector<Bouton> reponses; // to each message, the summary last
    IssueExecution issue;
    std::int32_t lus, ecrits, changes;
    std::vector<std::string> sujets; // the sous-parcs of the messages before the summary, sorted
    bool sauvegarde; // a saved run is named
};

const std::vector<SousParcDeTest> TroisSousParcs
    = {{"A", true, "LocAppData"}, {"B", false, "LocAppData"}, {"C", false, "Autre"}};

// Every answer before the summary is Oui where the listing's order could matter.
const CasExecution CasExecutions[] = {
    {"partage_non_trouve", false, false, true, {}, {Bouton::Ok}, IssueExecution::PartageNonTrouve, 0, 0, 0, {}, false},
    {"partage_inaccessible",
     true,
     false,
     true,
     {},
     {Bouton::Ok},
     IssueExecution::PartageInaccessible,
     0,
     0,
     0,
     {},
     false},
    {"terminee",
     true,
     true,
     true,
     TroisSousParcs,
     {Bouton::Oui, Bouton::Oui, Bouton::Ok},
     IssueExecution::Terminee,
     2,
     1,
     1,
     {"A", "B"},
     true},
    {"terminee_sans_action",
     true,
     true,
     false,
     TroisSousParcs,
     {Bouton::Oui, Bouton::Ok},
     IssueExecution::Terminee,
     2,
     0,
     0,
     {"A"},
     false},
    {"arretee_a_la_confirmation",
     true,
     true,
     true,
     {{"B", false, "LocAppData"}},
     {Bouton::Annuler, Bouton::Ok},
     IssueExecution::Arretee,
     1,
     0,
     1,
     {"B"},
     false},
    {"arretee_a_un_fichier_absent",
     true,
     true,
     true,
     {{"D", false, nullptr}},
     {Bouton::Annuler, Bouton::Ok},
     IssueExecution::Arretee,
     0,
     0,
     0,
     {"D"},
     false},
};

void PrintTo(const CasExecution &c, std::ostream *os) { *os << c.cas; }

class Execution : public ::testing::TestWithParam<CasExecution>
{
};

TEST_P(Execution, LeSuiviEtLesMessagesDisentOuEnEstLeRun)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const CasExecution &c = GetParam();
    DossierTemporaire dossier;
    DossierTemporaire etat;
    ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
    const fs::path partage = fs::path(dossier.chemin()) / "partage";
    // When `accessible` is false the share folder is never made, so a case of that kind must list
    // no sous-parcs: `create_directory` below would throw for lack of a parent.
    if (c.accessible)
        fs::create_directory(partage);
    std::vector<std::string> noms;
    for (const SousParcDeTest &s : c.sousParcs) {
        fs::create_directory(partage / s.nom);
        if (s.bloque)
            EcrireOctets(partage / s.nom / "Bloque.tmp", "");
        if (s.modeles)
            EcrireOctets(partage / s.nom / "Modeles.ini", s.modeles);
        noms.push_back(s.nom);
    }
    if (c.accessible)
        EcrireOctets(partage / "fichier", ""); // neither a folder met nor a sous-parc

    TForm1DeTest form;
    if (c.trouve)
        AccesTForm1::CheminPartage(form) = partage.string();
    form.CheckBoxLocalAppData->setChecked(c.action);
    RepondeurScripte repondeur;
    // The script holds one answer per expected message; the size check further down fails if the
    // run asks more or fewer.
    for (Bouton b : c.reponses)
        repondeur.ajouter(b);
    form.ButtonOkClick();

    const ControlesDeTest &controles = form.controles();
    EXPECT_EQ(controles.debuts, c.trouve ? 1u : 0u);
    if (c.accessible) {
        EXPECT_EQ(controles.dossiers, noms.size());
        EXPECT_EQ(controles.vus, noms.size());
    }
    std::vector<std::string> vus = controles.sousParcs;
    std::sort(vus.begin(), vus.end());
    EXPECT_EQ(vus, noms);

    ASSERT_EQ(repondeur.messages().size(), c.reponses.size());
    std::vector<std::string> sujets;
    // Every message but the last is about a sous-parc. They are sorted because the listing order
    // is not fixed.
    for (std::size_t i = 0; i + 1 < repondeur.messages().size(); ++i)
        sujets.push_back(repondeur.messages()[i].sousParc);
    std::sort(sujets.begin(), sujets.end());
    EXPECT_EQ(sujets, c.sujets);
    // The last message is the summary or the share's error: it names no sous-parc and offers only
    // Ok.
    EXPECT_EQ(repondeur.messages().back().sousParc, "") << "the summary, or the share's error";
    EXPECT_TRUE(repondeur.messages().back().boutons == Bouton::Ok);

    ASSERT_EQ(controles.bilans.size(), 1u) << "one end per click";
    const BilanExecution &bilan = controles.bilans[0];
    EXPECT_EQ(bilan.Issue, c.issue);
    EXPECT_EQ(bilan.NbFichiers, c.lus);
    EXPECT_EQ(bilan.NbFichiersModifies, c.ecrits);
    EXPECT_EQ(bilan.NbChangements, c.changes);
    // When the share was not found, the form's own counters are not compared with the bilan.
    if (c.issue != IssueExecution::PartageNonTrouve) {
        EXPECT_EQ(bilan.NbFichiers, AccesTForm1::NbFichiers(form));
        EXPECT_EQ(bilan.NbFichiersModifies, AccesTForm1::NbFichiersModifies(form));
        EXPECT_EQ(bilan.NbChangements, AccesTForm1::NbChangements(form));
    }
    if (c.sauvegarde) {
        // A saved run must name itself, and its manifest must exist in the state folder.
        ASSERT_FALSE(bilan.Execution.empty());
        EXPECT_TRUE(fs::is_regular_file(etat / ("modeles-ini/" + bilan.Execution + "/manifeste"))) << bilan.Execution;
    } else {
        EXPECT_EQ(bilan.Execution, "");
    }
}

INSTANTIATE_TEST_SUITE_P(ButtonOkClick, Execution, ::testing::ValuesIn(CasExecutions),
                         [](const ::testing::TestParamInfo<CasExecution> &info) {
                             return std::string(info.param.cas);
                         });

// A click that reaches Ok while a run is on (another thread, a screen reader during a
// message) starts nothing: no second run, no message, no end of its own.
TEST(ButtonOkClick, UnClicPendantUnRunNeLanceRien)
{
    DossierTemporaire partage;
    fs::create_directory(fs::path(partage.chemin()) / "A");
    // `Bloque.tmp` makes the run ask about A, and the nested click below happens while that
    // question is open.
    EcrireOctets(partage / "A/Bloque.tmp", "");
    TForm1DeTest form;
    AccesTForm1::CheminPartage(form) = partage.chemin();
    RepondeurScripte repondeur;
    // Answering the first message clicks Ok again from inside the run. That click must add no
    // message, no start and no bilan, which leaves exactly 2 messages and 1 start.
    repondeur.ajouter(Bouton::Oui, [&] { form.ButtonOkClick(); });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    EXPECT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(form.controles().debuts, 1u);
    EXPECT_EQ(form.controles().bilans.size(), 1u);

    // Once it is over, Ok runs again.
    repondeur.ajouter(Bouton::Oui);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();
    EXPECT_EQ(form.controles().debuts, 2u);
    EXPECT_EQ(form.controles().bilans.size(), 2u);
}

} // namespace
