/*
 * Checks GetCheminPartage against a private smbd whose configuration each test publishes, covering
 * a table of published shares and servers, the value of `path` as smbd reads it, a share added
 * after a first query, a stopped server, and the window's status bar and Ok message. Each test
 * first requires the private smbd, publishes sections for its own temporary folder, and only then
 * calls the lookup. A test that stops the server starts it again before checking, so that the next
 * test finds it running.
 */
#include "partage/GetCheminPartage.h"

#include "AccesTForm1.h"

#include "PartagesDeTest.h"
#include "RepondeurScripte.h"
#include "ServeurSambaPrive.h"
#include "app/qt/Fenetre.h"

#include <QDir>
#include <QStatusBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Fifty one-byte characters: 50 bytes and 50 UTF-16 units alike, unlike the `é` rows, where 50
// units take 100 bytes.
const std::string NomCinquanteUnites(50, 'x');

// Each row gives its test name, the sections to publish for the test's folder, the name asked, the
// server asked (nullptr for none given), whether the answer must be the folder, and an optional
// step run once the sections are published.
const CasPartage CasPartages[] = {
    {"present", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR", nullptr, true},
    {"declared_lower_case", [](const DossierPartage &d) { return Section("talvinor", d.chemin()); }, "TALVINOR",
     nullptr, true},
    {"asked_in_lower_case", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "talvinor",
     nullptr, true},
    {"through_an_included_file",
     [](const DossierPartage &d) { return "include = " + d.inclure(Section("TALVINOR", d.chemin())) + "\n"; },
     "TALVINOR", nullptr, true},
    {"in_the_registry", [](const DossierPartage &) { return std::string("[global]\n    registry shares = yes\n"); },
     "TALVINOR", nullptr, true, AjouterAuRegistre},
    {"server_localhost", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR",
     "localhost", true},
    {"server_127_0_0_1", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR",
     "127.0.0.1", true},
    {"server_ipv6_loopback", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR", "::1",
     true},
    {"server_empty_name", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR", "",
     false},
    {"no_such_share", [](const DossierPartage &d) { return Section("AUTRE", d.chemin()); }, "TALVINOR", nullptr, false},
    {"name_is_a_prefix", [](const DossierPartage &d) { return Section("TALVINOR2", d.chemin()); }, "TALVINOR", nullptr,
     false},
    {"unavailable", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin(), "    available = no\n"); },
     "TALVINOR", nullptr, false},
    {"printer", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin(), "    printable = yes\n"); },
     "TALVINOR", nullptr, false},
    // A printer marked special: the special bit does not make it a disk share.
    {"printer_administrative",
     [](const DossierPartage &d) {
         return Section("TALVINOR", d.chemin(), "    printable = yes\n    administrative share = yes\n");
     },
     "TALVINOR", nullptr, false},
    {"ipc", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin(), "    fstype = IPC\n"); }, "TALVINOR",
     nullptr, false},
    {"ipc_dollar", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "IPC$", nullptr, false},
    // The name is cut after 50 UTF-16 units, not 50 bytes.
    {"name_cut_after_50_units", [](const DossierPartage &d) { return Section(EnE(50), d.chemin()); }, EnE(50) + "xyz",
     nullptr, true},
    {"name_of_50_units_whole", [](const DossierPartage &d) { return Section(NomCinquanteUnites, d.chemin()); },
     NomCinquanteUnites, nullptr, true},
    {"name_of_51_units_differs", [](const DossierPartage &d) { return Section(EnE(51), d.chemin()); }, EnE(51), nullptr,
     false},
    // A server that refuses anonymous clients while the configuration at Samba's default
    // path does not say so: the query is refused, and the library's complaint not shown.
    {"refuses_anonymous_configured_elsewhere",
     [](const DossierPartage &d) { return "[global]\n    restrict anonymous = 2\n" + Section("TALVINOR", d.chemin()); },
     "TALVINOR", nullptr, false},
};

class GetCheminPartageTable : public ::testing::TestWithParam<CasPartage>
{
};

TEST_P(GetCheminPartageTable, RepondCeQuePublieLeServeur)
{
    EXIGER_SMBD_PRIVE();
    const CasPartage &c = GetParam();
    const DossierPartage dossier;
    // The sections are built for this test's own folder, so an expected answer is known only here,
    // as `dossier.chemin()`.
    ServeurSambaPrive::publier(c.sections(dossier));
    // Runs after publishing: the registry row adds its share with `net` only once `registry
    // shares` is in the published configuration.
    if (c.apres) {
        ASSERT_NO_FATAL_FAILURE(c.apres(dossier));
    }
    // The helper also fails the test if the lookup printed anything or broke the standard output;
    // a row that must not find the share expects the empty string.
    EXPECT_EQ(ChercherSansRienAfficher(c.demande, c.serveur), c.trouve ? dossier.chemin() : "");
}

// Test names come from each row's `cas`, so they must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Partages, GetCheminPartageTable, ::testing::ValuesIn(CasPartages),
                         [](const ::testing::TestParamInfo<CasPartage> &info) { return std::string(info.param.cas); });

// The value of `path` as smbd reads it, through the server's anonymous answer.
class ValeurCheminAnonyme : public ::testing::TestWithParam<CasValeurChemin>
{
};

TEST_P(ValeurCheminAnonyme, LeDossierQueSertSmbdOuRien)
{
    EXIGER_SMBD_PRIVE();
    // The test stops unless this gives an empty text, since rows without a folder are checked
    // against the log.
    ASSERT_EQ(JournalPriveIndisponible(), "");
    const CasValeurChemin &c = GetParam();
    // Rows whose value srvsvc replaces for its own connection are skipped: this query cannot tell
    // them from a plain folder.
    if (c.remplaceParLeServeur)
        GTEST_SKIP() << "the server answers with it replaced for its own connection: not seen by this query";
    // Called before the lookup with its result dropped; the read after the lookup is the one
    // searched for the reason.
    LireJournal();
    // An empty `global`: no settings come before the share's section.
    VerifierValeurChemin(c, "");
    // Only rows that give no folder have a reason to find in the log.
    if (!c.dossier)
        VerifierRaisonAuJournal(c, LireJournal());
}

INSTANTIATE_TEST_SUITE_P(Valeurs, ValeurCheminAnonyme, ::testing::ValuesIn(CasValeursChemin),
                         [](const ::testing::TestParamInfo<CasValeurChemin> &info) {
                             return std::string(info.param.cas);
                         });

TEST(GetCheminPartage, TrouveUnPartageAjouteApresLeDemarrage)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    // A first query against a configuration without TALVINOR, so that the second must not reuse
    // that empty answer.
    ServeurSambaPrive::publier(Section("AUTRE", dossier.racine()));
    // The server's share service has now answered from the configuration without it.
    ASSERT_EQ(GetCheminPartage("TALVINOR", nullptr), "");

    // AUTRE stays, so the change is only the added TALVINOR section.
    ServeurSambaPrive::publier(Section("AUTRE", dossier.racine()) + Section("TALVINOR", dossier.chemin()));
    EXPECT_EQ(GetCheminPartage("TALVINOR", nullptr), dossier.chemin());
}

TEST(GetCheminPartage, SansServeurRienEtVite)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("TALVINOR", dossier.chemin()));
    ASSERT_EQ(GetCheminPartage("TALVINOR", nullptr), dossier.chemin());

    // Only the lookup itself is timed, with the server stopped, and the server is started again
    // before the checks.
    ServeurSambaPrive::arreter();
    const auto debut = std::chrono::steady_clock::now();
    const std::string chemin = GetCheminPartage("TALVINOR", nullptr);
    const auto duree = std::chrono::steady_clock::now() - debut;
    ServeurSambaPrive::demarrer();

    EXPECT_EQ(chemin, "");
    // A refused connection, not a time-out: milliseconds (a generous bound for sanitizers).
    EXPECT_LT(duree, 500ms);
}

TEST(FormCreate, AfficheLeDossierDuPartageDansLaBarreDEtat)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("TALVINOR", dossier.chemin()));

    // Building the window is the only step before its folder is read.
    Fenetre fenetre;
    EXPECT_EQ(AccesTForm1::CheminPartage(fenetre), dossier.chemin());
    EXPECT_EQ(fenetre.StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : " + dossier.chemin());
}

TEST(FormCreate, SansPartageLeLibelleSeulEtOkLeSignale)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("AUTRE", dossier.chemin()));

    Fenetre fenetre;
    EXPECT_EQ(AccesTForm1::CheminPartage(fenetre), "");
    // Without the share, the label ends right after the colon.
    EXPECT_EQ(fenetre.StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : ");

    // The scripted responder answers Ok to the message box; exactly one message is expected, an
    // error offering Ok alone.
    RepondeurScripte repondeur;
    repondeur.ajouter(plateforme::Bouton::Ok);
    fenetre.ButtonOkClick();
    ASSERT_EQ(repondeur.messages().size(), 1u);
    EXPECT_EQ(repondeur.messages()[0].texte, "Dossier TALVINOR non trouvé.");
    EXPECT_EQ(repondeur.messages()[0].genre, plateforme::GenreMessage::Erreur);
    EXPECT_EQ(repondeur.messages()[0].boutons, plateforme::Boutons(plateforme::Bouton::Ok));
}

} // namespace
