#include "AccesTForm1.h"
#include "RepondeurModal.h"
#include "RepondeurScripte.h"

#include "app/TForm1.h"
#include "plateforme/DialogueMessage.h"
#include "plateforme/Message.h"

#include <QCheckBox>
#include <QCursor>
#include <QFontInfo>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using plateforme::Bouton;

namespace {

// A window shown and active, as the operator finds it at start.
class FenetreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fenetre.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&fenetre));
    }

    TForm1 fenetre;
};

struct CasComposant
{
    const char *nom;
    QWidget *(*composant)(TForm1 &);
    QWidget *(*parent)(TForm1 &);
    QRect geometrie;
    const char *libelle;
};

TEST_F(FenetreTest, ComposantsALeurPlace)
{
    auto fen = [](TForm1 &f) -> QWidget * { return &f; };
    auto groupe = [](TForm1 &f) -> QWidget * { return f.GroupBox1; };
    const std::vector<CasComposant> cas {
        {"CheckBoxConfirme",
         [](TForm1 &f) -> QWidget * { return f.CheckBoxConfirme; },
         fen,
         {92, 132, 249, 17},
         "Demander confirmation à chaque fichier"},
        {"ButtonOk", [](TForm1 &f) -> QWidget * { return f.ButtonOk; }, fen, {368, 128, 75, 25}, "Ok"},
        {"ButtonAnnuler", [](TForm1 &f) -> QWidget * { return f.ButtonAnnuler; }, fen, {467, 128, 75, 25}, "Annuler"},
        {"GroupBox1", [](TForm1 &f) -> QWidget * { return f.GroupBox1; }, fen, {4, 4, 538, 102}, "Action"},
        {"CheckBoxLocalAppData",
         [](TForm1 &f) -> QWidget * { return f.CheckBoxLocalAppData; },
         groupe,
         {16, 20, 437, 17},
         "Remplacer \"Utiliser Local AppData...\" par \"Synchroniser Local AppData...\""},
        {"StatusBar1", [](TForm1 &f) -> QWidget * { return f.StatusBar1; }, fen, {0, 167, 550, 19}, nullptr},
    };
    for (const CasComposant &c : cas) {
        SCOPED_TRACE(c.nom);
        QWidget *w = c.composant(fenetre);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->parentWidget(), c.parent(fenetre));
        EXPECT_EQ(w->geometry(), c.geometrie);
        EXPECT_TRUE(w->isVisible());
        if (!c.libelle)
            continue;
        QString libelle;
        if (auto *bouton = qobject_cast<QAbstractButton *>(w))
            libelle = bouton->text();
        else if (auto *cadre = qobject_cast<QGroupBox *>(w))
            libelle = cadre->title();
        EXPECT_EQ(libelle.toStdString(), c.libelle);
    }
}

TEST_F(FenetreTest, Fenetre)
{
    EXPECT_EQ(fenetre.windowTitle(), QStringLiteral("Modification des fichiers Modeles.ini"));
    EXPECT_EQ(fenetre.size(), QSize(550, 186)) << "client area";
    EXPECT_TRUE(fenetre.isWindow());
    EXPECT_EQ(fenetre.windowType(), Qt::Window);
    EXPECT_LT(fenetre.minimumWidth(), fenetre.maximumWidth()) << "sizeable";
    EXPECT_LT(fenetre.minimumHeight(), fenetre.maximumHeight()) << "sizeable";

    EXPECT_EQ(fenetre.palette().color(QPalette::Window), fenetre.palette().color(QPalette::Button));
    EXPECT_EQ(fenetre.palette().color(QPalette::Inactive, QPalette::Window),
              fenetre.palette().color(QPalette::Inactive, QPalette::Button));
    EXPECT_TRUE(fenetre.autoFillBackground());

    EXPECT_EQ(fenetre.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(fenetre.font().pixelSize(), 11);
    EXPECT_EQ(QFontInfo(fenetre.CheckBoxConfirme->font()).pixelSize(), 11) << "the controls inherit it";
    EXPECT_FALSE(QFontInfo(fenetre.font()).fixedPitch()) << "falls back to a proportional sans-serif";
}

TEST_F(FenetreTest, EtatsAuDemarrage)
{
    EXPECT_TRUE(fenetre.CheckBoxConfirme->isChecked());
    EXPECT_FALSE(fenetre.CheckBoxLocalAppData->isChecked());
    EXPECT_TRUE(fenetre.ButtonOk->isDefault());
    EXPECT_FALSE(fenetre.ButtonAnnuler->isDefault());
    EXPECT_EQ(QApplication::focusWidget(), fenetre.CheckBoxConfirme) << "first in the tab order";
    EXPECT_EQ(fenetre.StatusBar1->currentMessage(),
              QStringLiteral("Dossier TALVINOR : ") + QString::fromLocal8Bit(AccesTForm1::CheminPartage(fenetre)));
    EXPECT_TRUE(fenetre.StatusBar1->isSizeGripEnabled());
    auto *poignee = fenetre.StatusBar1->findChild<QSizeGrip *>();
    ASSERT_TRUE(poignee);
    EXPECT_TRUE(poignee->isVisible());
    EXPECT_EQ(fenetre.StatusBar1->findChildren<QWidget *>().size(), 1) << "one simple text, no panels";
}

TEST_F(FenetreTest, FormCreateAfficheLeDossierDuPartage)
{
    // Whatever the local server answers, the label comes first and the folder after it.
    fenetre.FormCreate();
    EXPECT_TRUE(fenetre.StatusBar1->currentMessage().startsWith(QStringLiteral("Dossier TALVINOR : ")));
    EXPECT_EQ(fenetre.StatusBar1->currentMessage().mid(19),
              QString::fromLocal8Bit(AccesTForm1::CheminPartage(fenetre)));
}

TEST_F(FenetreTest, OrdreDeTabulation)
{
    const std::vector<QWidget *> ordre {fenetre.CheckBoxConfirme, fenetre.ButtonOk, fenetre.ButtonAnnuler,
                                        fenetre.CheckBoxLocalAppData, fenetre.CheckBoxConfirme};
    ASSERT_EQ(QApplication::focusWidget(), ordre.front());
    for (std::size_t i = 1; i < ordre.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), ordre[i]) << "after " << i << " Tab";
    }
    for (std::size_t i = ordre.size() - 1; i > 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), ordre[i - 1]) << "Shift+Tab back to " << i - 1;
    }
}

TEST_F(FenetreTest, LesComposantsRestentEnHautAGaucheEtLaBarreDEtatSuitLeBasDeLaFenetre)
{
    for (QSize taille : {QSize(800, 400), QSize(300, 120), QSize(550, 186)}) {
        SCOPED_TRACE(taille.width());
        fenetre.resize(taille);
        EXPECT_EQ(fenetre.size(), taille);
        EXPECT_EQ(fenetre.StatusBar1->geometry(), QRect(0, taille.height() - 19, taille.width(), 19));
        EXPECT_EQ(fenetre.ButtonOk->geometry(), QRect(368, 128, 75, 25));
        EXPECT_EQ(fenetre.GroupBox1->geometry(), QRect(4, 4, 538, 102));
        EXPECT_EQ(fenetre.CheckBoxConfirme->geometry(), QRect(92, 132, 249, 17));
    }
}

// Which button a key presses, depending on where the focus is. With no share found,
// Ok shows "Dossier TALVINOR non trouvé." and Annuler closes the window.
struct CasTouche
{
    const char *nom;
    QWidget *(*focus)(TForm1 &);
    Qt::Key touche;
    bool okPresse;
    bool annulerPresse;
};

TEST_F(FenetreTest, EntreeEtEchap)
{
    const std::vector<CasTouche> cas {
        {"Entrée sur CheckBoxConfirme", [](TForm1 &f) -> QWidget * { return f.CheckBoxConfirme; }, Qt::Key_Return, true,
         false},
        {"Entrée du pavé sur CheckBoxLocalAppData", [](TForm1 &f) -> QWidget * { return f.CheckBoxLocalAppData; },
         Qt::Key_Enter, true, false},
        {"Entrée sur ButtonOk", [](TForm1 &f) -> QWidget * { return f.ButtonOk; }, Qt::Key_Return, true, false},
        {"Entrée sur ButtonAnnuler", [](TForm1 &f) -> QWidget * { return f.ButtonAnnuler; }, Qt::Key_Return, false,
         true},
        {"Échap sur CheckBoxConfirme", [](TForm1 &f) -> QWidget * { return f.CheckBoxConfirme; }, Qt::Key_Escape, false,
         true},
        {"Échap sur ButtonOk", [](TForm1 &f) -> QWidget * { return f.ButtonOk; }, Qt::Key_Escape, false, true},
    };
    for (const CasTouche &c : cas) {
        SCOPED_TRACE(c.nom);
        TForm1 f;
        AccesTForm1::CheminPartage(f).clear();
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
        c.focus(f)->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), c.focus(f));

        QSignalSpy ok(f.ButtonOk, &QPushButton::clicked);
        QSignalSpy annuler(f.ButtonAnnuler, &QPushButton::clicked);
        RepondeurScripte repondeur;
        if (c.okPresse)
            repondeur.ajouter(Bouton::Ok);
        QTest::keyClick(QApplication::focusWidget(), c.touche);

        EXPECT_EQ(ok.count(), c.okPresse ? 1 : 0);
        EXPECT_EQ(annuler.count(), c.annulerPresse ? 1 : 0);
        if (c.okPresse) {
            ASSERT_EQ(repondeur.messages().size(), 1u);
            EXPECT_EQ(repondeur.messages()[0].texte, "Dossier TALVINOR non trouvé.");
        }
        EXPECT_EQ(f.isVisible(), !c.annulerPresse);
    }
}

// As the program runs it: the application's event loop ends, with status 0, once the
// window is closed, whichever way.
TEST(Fermeture, AnnulerEchapEtBoutonDeFermetureTerminentLeProgramme)
{
    const std::vector<std::pair<const char *, void (*)(TForm1 &)>> facons {
        {"Annuler", [](TForm1 &f) { QTest::mouseClick(f.ButtonAnnuler, Qt::LeftButton); }},
        {"Échap", [](TForm1 &f) { QTest::keyClick(f.focusWidget(), Qt::Key_Escape); }},
        {"bouton de fermeture", [](TForm1 &f) { f.windowHandle()->close(); }},
    };
    for (auto [nom, fermer] : facons) {
        SCOPED_TRACE(nom);
        TForm1 f;
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
        QTimer::singleShot(0, &f, [&f, fermer = fermer] { fermer(f); });
        QTimer gardien;
        QObject::connect(&gardien, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        gardien.start(5000);
        EXPECT_EQ(QApplication::exec(), 0) << "99: still running 5 s later";
        EXPECT_FALSE(f.isVisible());
    }
}

// The run shows the wait cursor, and the operator gets the normal one back at each dialog.
TEST(CurseurDuTraitement, SablierPendantLeTraitementFlecheDansLesDialoguesEtALaFin)
{
    QTemporaryDir partage;
    ASSERT_TRUE(partage.isValid());
    TForm1 f;
    AccesTForm1::CheminPartage(f) = partage.path().toStdString();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));

    std::optional<Qt::CursorShape> pendantLeTraitement;
    const plateforme::Afficheur dialogueReel = plateforme::RemplacerAfficheur(
        [&](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
            const QCursor *c = QApplication::overrideCursor();
            pendantLeTraitement = c ? c->shape() : Qt::ArrowCursor;
            return plateforme::DialogueMessage::afficher(texte, genre, boutons);
        });

    std::optional<Qt::CursorShape> dansLeDialogue;
    std::string texteDuBilan;
    {
        RepondeurModal repondeur;
        repondeur.puis([&](QWidget *dialogue) {
            const QCursor *c = QApplication::overrideCursor();
            dansLeDialogue = c ? c->shape() : Qt::ArrowCursor;
            texteDuBilan = static_cast<plateforme::DialogueMessage *>(dialogue)->texte().toStdString();
            RepondeurModal::cliquer(QStringLiteral("OK"))(dialogue);
        });
        f.ButtonOk->click();
    }
    plateforme::RemplacerAfficheur(dialogueReel);

    EXPECT_EQ(pendantLeTraitement, Qt::WaitCursor);
    EXPECT_EQ(dansLeDialogue, Qt::ArrowCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "restored at the end of the run";
    EXPECT_EQ(texteDuBilan,
              "Nombre total de fichiers Modeles.ini : 0\nNombre de fichiers Modeles.ini modifiés : 0\nNombre total de "
              "changements : 0");
}

} // namespace
