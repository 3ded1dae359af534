/*
 * Tests of the OK button's run over a share: a fixture points a test form at a temporary share
 * folder and scripts the answers to its message boxes. Each test builds sous-parc folders holding
 * Modeles.ini files, clicks, then checks the messages shown and the bytes left on disk. The
 * summary counts files read, files rewritten and changes, in that order. Tests that rewrite files
 * begin with SAUTER_SANS_DROIT_DE_REECRITURE, and a last test checks EstPointOuPointPoint on its
 * own.
 */
#include "AccesTForm1.h"
#include "AttributsDosSamba.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"

#include "plateforme/Erreurs.h"
#include "sousparc/EstPointOuPointPoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

// Builds the expected summary text in its three lines' order; resume(2, 1, 2) means two files
// read, one rewritten, two changes.
std::string resume(int lus, int ecrits, int changes)
{
    return "Nombre total de fichiers Modeles.ini : " + std::to_string(lus)
        + "\nNombre de fichiers Modeles.ini modifiés : " + std::to_string(ecrits)
        + "\nNombre total de changements : " + std::to_string(changes);
}

// Creates folder nom right under the share and writes modeles as the exact bytes of its
// Modeles.ini, with no line ending added.
void sousParc(const DossierTemporaire &partage, const std::string &nom, const std::string &modeles)
{
    fs::create_directory(partage / nom);
    EcrireOctets(partage / (nom + "/Modeles.ini"), modeles);
}

class ButtonOkClick : public ::testing::Test
{
protected:
    // Runs before each test body, so tests that want another share path overwrite this one
    // afterwards.
    void SetUp() override { AccesTForm1::CheminPartage(form) = partage.chemin(); }
    // The ASSERT on the count stops the helper before it indexes an empty list of messages.
    void verifierSeulMessage(const std::string &texte, GenreMessage genre, Boutons boutons)
    {
        ASSERT_EQ(repondeur.messages().size(), 1u);
        EXPECT_EQ(repondeur.messages()[0].texte, texte);
        EXPECT_EQ(repondeur.messages()[0].genre, genre);
        EXPECT_TRUE(repondeur.messages()[0].boutons == boutons);
    }

    DossierTemporaire partage;
    TForm1DeTest form;
    RepondeurScripte repondeur;
};

TEST_F(ButtonOkClick, PartageNonTrouveNeTouchePasAuxCompteurs)
{
    // An empty share path stops the run at the not-found message, so the counters set just before
    // must still read 1, 2 and 3.
    AccesTForm1::CheminPartage(form).clear();
    AccesTForm1::DefinirCompteurs(form, 1, 2, 3);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();
    verifierSeulMessage("Dossier TALVINOR non trouvé.", GenreMessage::Erreur, Bouton::Ok);
    EXPECT_EQ(AccesTForm1::NbFichiers(form), 1);
    EXPECT_EQ(AccesTForm1::NbFichiersModifies(form), 2);
    EXPECT_EQ(AccesTForm1::NbChangements(form), 3);
}

TEST_F(ButtonOkClick, PartageInaccessibleDitPourquoiSansResume)
{
    EcrireOctets(partage / "fichier", "x");
    // A missing path yields ENOENT and a plain file yields ENOTDIR; each expected text is the
    // fixed line followed by the system's message for that code.
    const std::pair<std::string, int> cas[] = {{partage / "absent", ENOENT}, {partage / "fichier", ENOTDIR}};
    for (const auto &[chemin, code] : cas) {
        // A fresh responder for each case, scripted with a single Ok, so no answer carries over
        // from one case to the next.
        RepondeurScripte local({Bouton::Ok});
        AccesTForm1::CheminPartage(form) = chemin;
        form.ButtonOkClick();
        ASSERT_EQ(local.messages().size(), 1u) << chemin;
        EXPECT_EQ(local.messages()[0].texte, "Dossier TALVINOR non accessible.\n" + TexteErreurSysteme(code));
        EXPECT_EQ(local.messages()[0].genre, GenreMessage::Erreur);
        EXPECT_TRUE(local.messages()[0].boutons == Bouton::Ok);
    }
}

TEST_F(ButtonOkClick, PartageSansSousParcResumeAZero)
{
    // This Modeles.ini sits at the top of the share, not inside a sous-parc, so the summary stays
    // at zero.
    EcrireOctets(partage / "Modeles.ini", "LocAppData");
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();
    verifierSeulMessage(resume(0, 0, 0), GenreMessage::Information, Bouton::Ok);
}

// Only plain folders are sous-parcs: files, hidden and system folders and links are passed
// over without a word; a folder whose name starts with a period is a sous-parc.
TEST_F(ButtonOkClick, NeTraiteQueLesVraisSousParcs)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    sousParc(partage, "normal", "LocAppData");
    sousParc(partage, ".point", "LocAppData");
    sousParc(partage, "cache", "LocAppData");
    PoserAttributsDos(partage / "cache", ValeurAttributsDos(0x12));
    sousParc(partage, "systeme", "LocAppData");
    PoserAttributsDos(partage / "systeme", ValeurAttributsDos(0x14));
    DossierTemporaire ailleurs;
    sousParc(ailleurs, "cible", "LocAppData");
    // A link to a folder outside the share; the file in its target must come out unchanged.
    fs::create_directory_symlink(ailleurs / "cible", partage / "lien");
    EcrireOctets(partage / "fichier", "");

    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    // Only normal and .point count, with one change each; both files become SynLocAppData followed
    // by CRLF.
    verifierSeulMessage(resume(2, 2, 2), GenreMessage::Information, Bouton::Ok);
    EXPECT_EQ(LireOctets(partage / "normal/Modeles.ini"), "SynLocAppData\r\n");
    EXPECT_EQ(LireOctets(partage / ".point/Modeles.ini"), "SynLocAppData\r\n");
    for (const std::string &f :
         {partage / "cache/Modeles.ini", partage / "systeme/Modeles.ini", ailleurs / "cible/Modeles.ini"})
        EXPECT_EQ(LireOctets(f), "LocAppData") << f;
}

// Annuler stops the run at once; the summary still shows what was done so far.
TEST_F(ButtonOkClick, AnnulerArreteLeParcoursEtMontreLeResume)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const char *nom : {"A", "B", "C"})
        sousParc(partage, nom, "LocAppData");
    form.CheckBoxLocalAppData->setChecked(true);
    repondeur.ajouter(Bouton::Oui);
    repondeur.ajouter(Bouton::Annuler);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    // Oui rewrites the first sous-parc and Annuler answers the second, so resume(2, 1, 2) shows
    // two read, one rewritten and two changes; the count of rewritten files makes no assumption
    // about folder order.
    ASSERT_EQ(repondeur.messages().size(), 3u);
    EXPECT_EQ(repondeur.messages()[0].genre, GenreMessage::Confirmation);
    EXPECT_EQ(repondeur.messages()[1].genre, GenreMessage::Confirmation);
    EXPECT_EQ(repondeur.messages()[2].texte, resume(2, 1, 2));
    int reecrits = 0;
    for (const char *nom : {"A", "B", "C"})
        reecrits += LireOctets(partage / (std::string(nom) + "/Modeles.ini")) == "SynLocAppData\r\n";
    EXPECT_EQ(reecrits, 1);
}

// The confirmation switch is read again for each sous-parc.
TEST_F(ButtonOkClick, LaConfirmationSeLitAChaqueSousParc)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const char *nom : {"A", "B", "C"})
        sousParc(partage, nom, "LocAppData");
    form.CheckBoxLocalAppData->setChecked(true);
    // The callback unchecks the switch while the first question is being answered, so the other
    // two sous-parcs go through without a question: two messages in all.
    repondeur.ajouter(Bouton::Oui, [this] { form.CheckBoxConfirme->setChecked(false); });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[1].texte, resume(3, 3, 3));
}

TEST_F(ButtonOkClick, UnSecondParcoursRepartDeZero)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    sousParc(partage, "A", "LocAppData\nlocappdata");
    sousParc(partage, "B", "x");
    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);
    repondeur.ajouter(Bouton::Ok);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    // A holds two matching lines in different case, giving two changes; the second click finds A
    // already rewritten and reports 2, 0, 0 instead of adding to the first run's counts.
    EXPECT_EQ(repondeur.messages()[0].texte, resume(2, 1, 2));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(2, 0, 0));
}

TEST(EstPointOuPointPoint, SeulementPointEtPointPoint)
{
    // Only the exact names "." and ".." are true; the empty name and names that merely start or
    // end with periods are false.
    const std::pair<const char *, bool> cas[] = {
        {".", true}, {"..", true}, {"...", false}, {".a", false}, {"..a", false}, {"", false}, {"a.", false},
    };
    for (const auto &[nom, attendu] : cas)
        EXPECT_EQ(EstPointOuPointPoint(nom), attendu) << nom;
}

} // namespace
