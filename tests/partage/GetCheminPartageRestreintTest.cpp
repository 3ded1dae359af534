// The lookup on a server that refuses anonymous clients (restrict anonymous = 2). CTest
// runs this program inside scripts/smbd-prive, in a private mount namespace in which
// Samba's default configuration path leads to the private server's smb.conf.
#include "partage/GetCheminPartage.h"
#include "partage/samba/ConfigurationSamba.h"

#include "PartagesDeTest.h"
#include "ServeurSambaPrive.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Global section that makes the server refuse anonymous clients; every row of CasRestreints starts
// with it, as do the CasLectures rows that expect a folder.
const std::string Restreint = "[global]\n    restrict anonymous = 2\n";

// TALVINOR through an included file, which the server has loaded; the row's step then
// changes that file behind the running server, as an operator's edit not yet reloaded.
std::string Inclus(const DossierPartage &d)
{
    // inclure writes the section into a file and gives back that file's path, which the include
    // line names; the rows that use Inclus then change that file in their step.
    return Restreint + "include = " + d.inclure(Section("TALVINOR", d.chemin())) + "\n";
}

// The included file includes itself: Samba stops at its maximum include depth.
void InclusionEnBoucle(const DossierPartage &d)
{
    // Runs as a row's step after publication: it replaces the included file with one whose first
    // line includes that same file again, followed by the same section, and the row then expects
    // no folder.
    d.inclure("include = " + d.racine() + "/inclus.conf\n" + Section("TALVINOR", d.chemin()));
}

// A section header left open: Samba cannot load the file.
void FichierCasse(const DossierPartage &d) { d.inclure("[TALVINOR\n    path = " + d.chemin() + "\n"); }

// Each row holds the case's name, the configuration to publish for the test's folder, the share
// name asked, the server asked (nullptr for the default), whether the folder must be found, and an
// optional step run after publication. The two rows on 50 and 51 units show the limit: a section
// named EnE(50) is found when asked with three more characters, so the comparison stops after 50,
// while a section named EnE(51) is not found even when asked by its own name.
const CasPartage CasRestreints[] = {
    {"present", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); }, "TALVINOR",
     nullptr, true},
    {"declared_lower_case", [](const DossierPartage &d) { return Restreint + Section("talvinor", d.chemin()); },
     "TALVINOR", nullptr, true},
    {"asked_in_lower_case", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); },
     "talvinor", nullptr, true},
    {"through_an_included_file",
     [](const DossierPartage &d) {
         return Restreint + "include = " + d.inclure(Section("TALVINOR", d.chemin())) + "\n";
     },
     "TALVINOR", nullptr, true},
    {"in_the_registry", [](const DossierPartage &) { return Restreint + "    registry shares = yes\n"; }, "TALVINOR",
     nullptr, true, AjouterAuRegistre},
    {"server_localhost", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); },
     "TALVINOR", "localhost", true},
    {"server_127_0_0_1", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); },
     "TALVINOR", "127.0.0.1", true},
    {"server_ipv6_loopback", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); },
     "TALVINOR", "::1", true},
    {"no_such_share", [](const DossierPartage &d) { return Restreint + Section("AUTRE", d.chemin()); }, "TALVINOR",
     nullptr, false},
    {"name_is_a_prefix", [](const DossierPartage &d) { return Restreint + Section("TALVINOR2", d.chemin()); },
     "TALVINOR", nullptr, false},
    {"unavailable",
     [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin(), "    available = no\n"); },
     "TALVINOR", nullptr, false},
    {"printer",
     [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin(), "    printable = yes\n"); },
     "TALVINOR", nullptr, false},
    {"ipc", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin(), "    fstype = IPC\n"); },
     "TALVINOR", nullptr, false},
    {"ipc_dollar", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); }, "IPC$", nullptr,
     false},
    {"name_cut_after_50_units", [](const DossierPartage &d) { return Restreint + Section(EnE(50), d.chemin()); },
     EnE(50) + "xyz", nullptr, true},
    {"name_of_51_units_differs", [](const DossierPartage &d) { return Restreint + Section(EnE(51), d.chemin()); },
     EnE(51), nullptr, false},
    {"include_loop", Inclus, "TALVINOR", nullptr, false, InclusionEnBoucle},
    {"broken_file", Inclus, "TALVINOR", nullptr, false, FichierCasse},
};

// Empty fixture: it only lets CasRestreints be run as parameters.
class GetCheminPartageRestreint : public ::testing::TestWithParam<CasPartage>
{
};

TEST_P(GetCheminPartageRestreint, TrouveCeQueDefinitLeServeur)
{
    EXIGER_SMBD_PRIVE();
    const CasPartage &c = GetParam();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(c.sections(dossier));
    // The step comes after publication so that it changes files behind a server that already
    // loaded them; a fatal failure inside it ends the test before the lookup.
    if (c.apres) {
        ASSERT_NO_FATAL_FAILURE(c.apres(dossier));
    }
    // Rows marked found must give exactly the test folder's path, the others an empty string.
    EXPECT_EQ(ChercherSansRienAfficher(c.demande, c.serveur), c.trouve ? dossier.chemin() : "");
}

// The value of `path` as smbd reads it, taken from the configuration.
class ValeurCheminRestreint : public ::testing::TestWithParam<CasValeurChemin>
{
};

TEST_P(ValeurCheminRestreint, LeDossierQueSertSmbdOuRien)
{
    EXIGER_SMBD_PRIVE();
    // Stops at once when the private server's log is unavailable, since rows without a folder
    // check a reason in it.
    ASSERT_EQ(JournalPriveIndisponible(), "");
    const CasValeurChemin &c = GetParam();
    LireJournal();
    VerifierValeurChemin(c, Restreint);
    // Only a value that gives no folder must leave its reason in the server's log.
    if (!c.dossier)
        VerifierRaisonAuJournal(c, LireJournal());
}

// Each test is named by its row's cas, so those names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Valeurs, ValeurCheminRestreint, ::testing::ValuesIn(CasValeursChemin),
                         [](const ::testing::TestParamInfo<CasValeurChemin> &info) {
                             return std::string(info.param.cas);
                         });

INSTANTIATE_TEST_SUITE_P(Partages, GetCheminPartageRestreint, ::testing::ValuesIn(CasRestreints),
                         [](const ::testing::TestParamInfo<CasPartage> &info) { return std::string(info.param.cas); });

// The configuration is only the server's word while the server runs.
TEST(GetCheminPartageRestreint, ServeurArreteRienEtVite)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Restreint + Section("TALVINOR", dossier.chemin()));
    ASSERT_EQ(ChercherSansRienAfficher("TALVINOR", nullptr), dossier.chemin());

    // The server is restarted right after the timed lookup and before any check, so later tests
    // find it running whatever this test's outcome.
    ServeurSambaPrive::arreter();
    const auto debut = std::chrono::steady_clock::now();
    const std::string chemin = ChercherSansRienAfficher("TALVINOR", nullptr);
    const auto duree = std::chrono::steady_clock::now() - debut;
    ServeurSambaPrive::demarrer();

    EXPECT_EQ(chemin, "");
    // Measured around the lookup alone: a stopped server must give the empty answer in under half
    // a second.
    EXPECT_LT(duree, 500ms);
}

// The configuration alone, as read for a server that refused the anonymous query: it
// gives the folder only when it refuses anonymous clients itself, and nothing of what
// testparm says reaches the program's output.
const CasPartage CasLectures[] = {
    {"refuses_anonymous", [](const DossierPartage &d) { return Restreint + Section("TALVINOR", d.chemin()); },
     "TALVINOR", nullptr, true},
    {"restricts_less",
     [](const DossierPartage &d) { return "[global]\n    restrict anonymous = 1\n" + Section("TALVINOR", d.chemin()); },
     "TALVINOR", nullptr, false},
    {"default_restriction", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR",
     nullptr, false},
    {"the_global_section_is_no_share",
     [](const DossierPartage &d) { return Restreint + "    path = " + d.chemin() + "\n"; }, "global", nullptr, false},
    {"include_loop", Inclus, "TALVINOR", nullptr, false, InclusionEnBoucle},
    {"broken_file", Inclus, "TALVINOR", nullptr, false, FichierCasse},
};

class LectureConfiguration : public ::testing::TestWithParam<CasPartage>
{
};

TEST_P(LectureConfiguration, CheminSeulementSiLesAnonymesSontRefuses)
{
    EXIGER_SMBD_PRIVE();
    const CasPartage &c = GetParam();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(c.sections(dossier));
    if (c.apres) {
        ASSERT_NO_FATAL_FAILURE(c.apres(dossier));
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Reads the configuration directly, with a deadline one search delay from now; the result is
    // an empty optional when the folder must not be given.
    const std::optional<std::string> chemin = configuration_samba::CheminSiLesAnonymesSontRefuses(
        c.demande, std::chrono::steady_clock::now() + DelaiRecherchePartage);
    const std::string sortie = ::testing::internal::GetCapturedStdout();
    const std::string erreurs = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(chemin, c.trouve ? std::optional(dossier.chemin()) : std::nullopt);
    EXPECT_EQ(sortie, "");
    EXPECT_EQ(erreurs, "");
}

// Named by each row's cas, as in the other suites; the two include rows share their names with
// CasRestreints but belong to another suite and prefix.
INSTANTIATE_TEST_SUITE_P(Configurations, LectureConfiguration, ::testing::ValuesIn(CasLectures),
                         [](const ::testing::TestParamInfo<CasPartage> &info) { return std::string(info.param.cas); });

} // namespace
