#include "partage/GetCheminPartage.h"

#include "AccesTForm1.h"
#include "RepondeurScripte.h"
#include "ServeurSambaPrive.h"

#include <QDir>
#include <QStatusBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// A real folder for the shares to point at, whose name has a space and an accent.
class DossierPartage
{
public:
    DossierPartage()
    {
        EXPECT_TRUE(racine_.isValid());
        EXPECT_TRUE(QDir(racine_.path()).mkpath(QStringLiteral("Sous parcs élèves")));
    }
    std::string chemin() const { return racine_.path().toStdString() + "/Sous parcs élèves"; }
    std::string racine() const { return racine_.path().toStdString(); }

private:
    QTemporaryDir racine_;
};

std::string Section(const std::string &nom, const std::string &chemin, const std::string &reglages = "")
{
    return "[" + nom + "]\n    path = " + chemin + "\n" + reglages + "\n";
}

// Which share a row publishes, which name it asks for, and what it must get.
struct CasPartage
{
    const char *cas;
    std::string (*sections)(const DossierPartage &);
    std::string demande;
    const char *serveur;
    bool trouve; // the answer is the folder, otherwise empty
};

void PrintTo(const CasPartage &c, std::ostream *os) { *os << c.cas; }

const std::string NomCinquanteUnites(50, 'x');

std::string EnE(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "é";
    return s;
}

const CasPartage CasPartages[] = {
    {"present", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR", nullptr, true},
    {"declared_lower_case", [](const DossierPartage &d) { return Section("talvinor", d.chemin()); }, "TALVINOR",
     nullptr, true},
    {"asked_in_lower_case", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "talvinor",
     nullptr, true},
    {"through_an_included_file",
     [](const DossierPartage &d) {
         const std::string inclus = d.racine() + "/inclus.conf";
         QFile f(QString::fromStdString(inclus));
         EXPECT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray::fromStdString(Section("TALVINOR", d.chemin())));
         return "include = " + inclus + "\n";
     },
     "TALVINOR", nullptr, true},
    {"server_localhost", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR",
     "localhost", true},
    {"server_127_0_0_1", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR",
     "127.0.0.1", true},
    {"server_empty_name", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin()); }, "TALVINOR", "",
     false},
    {"no_such_share", [](const DossierPartage &d) { return Section("AUTRE", d.chemin()); }, "TALVINOR", nullptr, false},
    {"name_is_a_prefix", [](const DossierPartage &d) { return Section("TALVINOR2", d.chemin()); }, "TALVINOR", nullptr,
     false},
    {"unavailable", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin(), "    available = no\n"); },
     "TALVINOR", nullptr, false},
    {"printer", [](const DossierPartage &d) { return Section("TALVINOR", d.chemin(), "    printable = yes\n"); },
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
};

class GetCheminPartageTable : public ::testing::TestWithParam<CasPartage>
{
};

TEST_P(GetCheminPartageTable, RepondCeQuePublieLeServeur)
{
    EXIGER_SMBD_PRIVE();
    const CasPartage &c = GetParam();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(c.sections(dossier));

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string chemin = GetCheminPartage(c.demande, c.serveur);
    const std::string sortie = ::testing::internal::GetCapturedStdout();
    const std::string erreurs = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(chemin, c.trouve ? dossier.chemin() : "");
    EXPECT_EQ(sortie, "");
    EXPECT_EQ(erreurs, "");
}

INSTANTIATE_TEST_SUITE_P(Partages, GetCheminPartageTable, ::testing::ValuesIn(CasPartages),
                         [](const ::testing::TestParamInfo<CasPartage> &info) { return std::string(info.param.cas); });

TEST(GetCheminPartage, TrouveUnPartageAjouteApresLeDemarrage)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("AUTRE", dossier.racine()));
    // The server's share service has now answered from the configuration without it.
    ASSERT_EQ(GetCheminPartage("TALVINOR", nullptr), "");

    ServeurSambaPrive::publier(Section("AUTRE", dossier.racine()) + Section("TALVINOR", dossier.chemin()));
    EXPECT_EQ(GetCheminPartage("TALVINOR", nullptr), dossier.chemin());
}

TEST(GetCheminPartage, SansServeurRienEtVite)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("TALVINOR", dossier.chemin()));
    ASSERT_EQ(GetCheminPartage("TALVINOR", nullptr), dossier.chemin());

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

    TForm1 fenetre;
    EXPECT_EQ(AccesTForm1::CheminPartage(fenetre), dossier.chemin());
    EXPECT_EQ(fenetre.StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : " + dossier.chemin());
}

TEST(FormCreate, SansPartageLeLibelleSeulEtOkLeSignale)
{
    EXIGER_SMBD_PRIVE();
    const DossierPartage dossier;
    ServeurSambaPrive::publier(Section("AUTRE", dossier.chemin()));

    TForm1 fenetre;
    EXPECT_EQ(AccesTForm1::CheminPartage(fenetre), "");
    EXPECT_EQ(fenetre.StatusBar1->currentMessage().toStdString(), "Dossier TALVINOR : ");

    RepondeurScripte repondeur;
    repondeur.ajouter(plateforme::Bouton::Ok);
    fenetre.ButtonOkClick();
    ASSERT_EQ(repondeur.messages().size(), 1u);
    EXPECT_EQ(repondeur.messages()[0].texte, "Dossier TALVINOR non trouvé.");
    EXPECT_EQ(repondeur.messages()[0].genre, plateforme::GenreMessage::Erreur);
    EXPECT_EQ(repondeur.messages()[0].boutons, plateforme::Boutons(plateforme::Bouton::Ok));
}

} // namespace
