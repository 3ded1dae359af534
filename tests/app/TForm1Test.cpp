#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "RepondeurModal.h"
#include "RepondeurScripte.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"
#include "app/qt/Progression.h"
#include "plateforme/Capacites.h"
#include "plateforme/Message.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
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

    Fenetre fenetre;
};

struct CasComposant
{
    const char *nom;
    QWidget *(*composant)(Fenetre &);
    QWidget *(*parent)(Fenetre &);
    QRect geometrie;
    const char *libelle;
};

TEST_F(FenetreTest, ComposantsALeurPlace)
{
    auto fen = [](Fenetre &f) -> QWidget * { return &f; };
    auto groupe = [](Fenetre &f) -> QWidget * { return f.GroupBox1; };
    const std::vector<CasComposant> cas {
        {"CheckBoxConfirme",
         [](Fenetre &f) -> QWidget * { return f.CheckBoxConfirme; },
         fen,
         {92, 132, 249, 17},
         "Demander confirmation à chaque fichier"},
        {"ButtonOk", [](Fenetre &f) -> QWidget * { return f.ButtonOk; }, fen, {368, 128, 75, 25}, "Ok"},
        {"ButtonAnnuler", [](Fenetre &f) -> QWidget * { return f.ButtonAnnuler; }, fen, {467, 128, 75, 25}, "Annuler"},
        {"GroupBox1", [](Fenetre &f) -> QWidget * { return f.GroupBox1; }, fen, {4, 4, 538, 102}, "Action"},
        {"CheckBoxLocalAppData",
         [](Fenetre &f) -> QWidget * { return f.CheckBoxLocalAppData; },
         groupe,
         {16, 20, 437, 17},
         "Remplacer \"Utiliser Local AppData...\" par \"Synchroniser Local AppData...\""},
        {"StatusBar1", [](Fenetre &f) -> QWidget * { return f.StatusBar1; }, fen, {0, 167, 550, 19}, nullptr},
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

// The font the window was laid out for, where Debian's fonts-wine installs it.
TEST_F(FenetreTest, PoliceTahomaDeFontsWine)
{
    if (!QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf")))
        GTEST_SKIP() << "fonts-wine is not installed (scripts/install-deps installs it)";
    const QFontInfo police(fenetre.CheckBoxConfirme->font());
    EXPECT_EQ(police.family(), QStringLiteral("Tahoma")) << "not a fallback";
    EXPECT_EQ(police.pixelSize(), 11);
}

TEST_F(FenetreTest, IconeDuProgramme)
{
    ASSERT_TRUE(QFile::exists(QStringLiteral(":/icones/modeles-ini.svg"))) << "the icon is compiled in";
    const QImage image = fenetre.windowIcon().pixmap(QSize(32, 32)).toImage();
    ASSERT_FALSE(image.isNull()) << "an icon that can be drawn (Qt's SVG plugin, libqt6svg6)";
    if (!QIcon::hasThemeIcon(QStringLiteral("modeles-ini")))
        EXPECT_EQ(image, QIcon(QStringLiteral(":/icones/modeles-ini.svg")).pixmap(QSize(32, 32)).toImage());
    else
        EXPECT_EQ(image, QIcon::fromTheme(QStringLiteral("modeles-ini")).pixmap(QSize(32, 32)).toImage());
}

// Darker than the window's face by a clear margin: a frame line, or the title's ink.
bool sombre(QRgb pixel, const QColor &fond) { return qGray(pixel) + 40 < qGray(fond.rgb()); }

// The group box's title sits on its frame line, and its check box well below that line;
// the status bar's text lies in a sunken panel: a dark edge along its top and left.
TEST_F(FenetreTest, CadreTitreSurSaLigneEtBarreDEtatEnPanneau)
{
    const QColor fond = fenetre.palette().color(QPalette::Window);
    const QImage cadre = fenetre.GroupBox1->grab().toImage();
    // The frame line: the first dark row in the middle of the box's width, right of the title.
    int ligne = -1;
    for (int y = 0; y < cadre.height() / 2 && ligne < 0; ++y) {
        if (sombre(cadre.pixel(cadre.width() / 2, y), fond))
            ligne = y;
    }
    ASSERT_GE(ligne, 0) << "no frame line at the top";
    // The title's ink, at the left where the title is.
    int haut = -1;
    int bas = -1;
    for (int y = 0; y < cadre.height() / 2; ++y) {
        for (int x = 4; x < 50; ++x) {
            if (y != ligne && sombre(cadre.pixel(x, y), fond)) {
                if (haut < 0)
                    haut = y;
                bas = y;
            }
        }
    }
    ASSERT_GE(haut, 0) << "no title";
    EXPECT_LT(haut, ligne) << "the title starts above the line";
    EXPECT_GT(bas, ligne) << "and ends below it: it sits on the line";
    EXPECT_GE(fenetre.CheckBoxLocalAppData->y() - ligne, 10) << "the check box keeps away from the line";

    const QImage barre = fenetre.StatusBar1->grab().toImage();
    int bord = -1;
    for (int y = 0; y < 5 && bord < 0; ++y) {
        if (sombre(barre.pixel(barre.width() / 2, y), fond))
            bord = y;
    }
    ASSERT_GE(bord, 0) << "no edge along the top of the status bar";
    for (int x = 0; x < barre.width() - 20; x += 10)
        EXPECT_TRUE(sombre(barre.pixel(x, bord), fond)) << "the top edge runs along the bar, at x " << x;
    EXPECT_TRUE(sombre(barre.pixel(0, barre.height() / 2), fond)) << "and down its left side";
}

// What the account lacks to rewrite files, after the folder, as FormCreate says it.
QString ManqueAffiche()
{
    const std::string manque = plateforme::ManqueDuCompte(plateforme::ReleverCapacites());
    return manque.empty() ? QString() : QStringLiteral(" — ") + QString::fromStdString(manque);
}

TEST_F(FenetreTest, EtatsAuDemarrage)
{
    EXPECT_TRUE(fenetre.CheckBoxConfirme->isChecked());
    EXPECT_FALSE(fenetre.CheckBoxLocalAppData->isChecked());
    EXPECT_TRUE(fenetre.ButtonOk->isDefault());
    EXPECT_FALSE(fenetre.ButtonAnnuler->isDefault());
    EXPECT_EQ(QApplication::focusWidget(), fenetre.CheckBoxConfirme) << "first in the tab order";
    EXPECT_EQ(fenetre.StatusBar1->currentMessage(),
              QStringLiteral("Dossier TALVINOR : ") + QString::fromLocal8Bit(AccesTForm1::CheminPartage(fenetre))
                  + ManqueAffiche());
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
              QString::fromLocal8Bit(AccesTForm1::CheminPartage(fenetre)) + ManqueAffiche());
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
    // Asked, then got: never below the designed size, in either direction.
    const std::pair<QSize, QSize> tailles[] = {
        {QSize(800, 400), QSize(800, 400)}, {QSize(300, 120), QSize(550, 186)}, {QSize(700, 150), QSize(700, 186)},
        {QSize(400, 300), QSize(550, 300)}, {QSize(550, 186), QSize(550, 186)},
    };
    for (const auto &[demandee, taille] : tailles) {
        SCOPED_TRACE(std::to_string(demandee.width()) + "x" + std::to_string(demandee.height()));
        fenetre.resize(demandee);
        EXPECT_EQ(fenetre.size(), taille);
        EXPECT_EQ(fenetre.StatusBar1->geometry(), QRect(0, taille.height() - 19, taille.width(), 19));
        EXPECT_EQ(fenetre.ButtonOk->geometry(), QRect(368, 128, 75, 25));
        EXPECT_EQ(fenetre.GroupBox1->geometry(), QRect(4, 4, 538, 102));
        EXPECT_EQ(fenetre.CheckBoxConfirme->geometry(), QRect(92, 132, 249, 17));
    }
}

// The window cannot be made smaller than it was designed: the window system is told its
// least size (a window manager keeps to it), a resize asked of the shown window stops
// there, and so does the size grip dragged up and to the left, as the operator drags it.
TEST_F(FenetreTest, PasPlusPetiteQueSaTailleDeDepart)
{
    EXPECT_EQ(fenetre.minimumSize(), QSize(550, 186));
    ASSERT_NE(fenetre.windowHandle(), nullptr);
    EXPECT_EQ(fenetre.windowHandle()->minimumSize(), QSize(550, 186)) << "the hint the window system gets";

    fenetre.resize(200, 90);
    QCoreApplication::processEvents();
    EXPECT_EQ(fenetre.size(), QSize(550, 186));
    EXPECT_EQ(fenetre.windowHandle()->size(), QSize(550, 186));

    auto *poignee = fenetre.StatusBar1->findChild<QSizeGrip *>();
    ASSERT_TRUE(poignee);
    auto glisser = [&](QPoint deplacement) {
        const QPoint depart = poignee->mapToGlobal(poignee->rect().center());
        const QPoint local = poignee->rect().center();
        QMouseEvent appui(QEvent::MouseButtonPress, local, local, depart, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(poignee, &appui);
        QMouseEvent mouvement(QEvent::MouseMove, local + deplacement, local + deplacement, depart + deplacement,
                              Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(poignee, &mouvement);
        QMouseEvent relache(QEvent::MouseButtonRelease, local + deplacement, local + deplacement, depart + deplacement,
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(poignee, &relache);
        QCoreApplication::processEvents();
    };
    glisser(QPoint(90, 54));
    EXPECT_EQ(fenetre.size(), QSize(640, 240)) << "the grip does resize the window";
    glisser(QPoint(-400, -200));
    EXPECT_EQ(fenetre.size(), QSize(550, 186));
    EXPECT_TRUE(fenetre.rect().contains(fenetre.ButtonAnnuler->geometry())) << "Annuler whole";
    EXPECT_EQ(fenetre.StatusBar1->geometry(), QRect(0, 167, 550, 19));
}

// Which button a key presses, depending on where the focus is. With no share found,
// Ok shows "Dossier TALVINOR non trouvé." and Annuler closes the window.
struct CasTouche
{
    const char *nom;
    QWidget *(*focus)(Fenetre &);
    Qt::Key touche;
    bool okPresse;
    bool annulerPresse;
};

TEST_F(FenetreTest, EntreeEtEchap)
{
    const std::vector<CasTouche> cas {
        {"Entrée sur CheckBoxConfirme", [](Fenetre &f) -> QWidget * { return f.CheckBoxConfirme; }, Qt::Key_Return,
         true, false},
        {"Entrée du pavé sur CheckBoxLocalAppData", [](Fenetre &f) -> QWidget * { return f.CheckBoxLocalAppData; },
         Qt::Key_Enter, true, false},
        {"Entrée sur ButtonOk", [](Fenetre &f) -> QWidget * { return f.ButtonOk; }, Qt::Key_Return, true, false},
        {"Entrée sur ButtonAnnuler", [](Fenetre &f) -> QWidget * { return f.ButtonAnnuler; }, Qt::Key_Return, false,
         true},
        {"Échap sur CheckBoxConfirme", [](Fenetre &f) -> QWidget * { return f.CheckBoxConfirme; }, Qt::Key_Escape,
         false, true},
        {"Échap sur ButtonOk", [](Fenetre &f) -> QWidget * { return f.ButtonOk; }, Qt::Key_Escape, false, true},
    };
    for (const CasTouche &c : cas) {
        SCOPED_TRACE(c.nom);
        Fenetre f;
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
    const std::vector<std::pair<const char *, void (*)(Fenetre &)>> facons {
        {"Annuler", [](Fenetre &f) { QTest::mouseClick(f.ButtonAnnuler, Qt::LeftButton); }},
        {"Échap", [](Fenetre &f) { QTest::keyClick(f.focusWidget(), Qt::Key_Escape); }},
        {"bouton de fermeture", [](Fenetre &f) { f.windowHandle()->close(); }},
    };
    for (auto [nom, fermer] : facons) {
        SCOPED_TRACE(nom);
        Fenetre f;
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
    Fenetre f;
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

// --- The run's progress, and a window that stays alive but takes no input meanwhile ---

struct CasProgression
{
    std::size_t rang;
    std::size_t dossiers;
    const char *nom;
    const char *attendu;
};

TEST(Progression, TexteDeLaBarreDEtat)
{
    const CasProgression cas[] = {
        {1, 1, "A", "Sous-parc 1 sur 1 : A"},
        {12345, 100000, "Bureau", "Sous-parc 12\u00A0345 sur 100\u00A0000 : Bureau"},
        {999, 1000, "x", "Sous-parc 999 sur 1\u00A0000 : x"},
        {1000000, 1234567, "y", "Sous-parc 1\u00A0000\u00A0000 sur 1\u00A0234\u00A0567 : y"},
        // Folders made since the count: the total is never below the rank.
        {5, 3, "Nouveau", "Sous-parc 5 sur 5 : Nouveau"},
        {2, 9, "\xC3\xA9t\xC3\xA9 caf\xE9\nfaux", "Sous-parc 2 sur 9 : \xC3\xA9t\xC3\xA9 caf\\xE9\\x0Afaux"},
    };
    for (const CasProgression &c : cas)
        EXPECT_EQ(Progression::texte(c.rang, c.dossiers, c.nom).toStdString(), c.attendu) << c.attendu;
}

// Puts the run's refresh settings back as the program has them.
struct ReglagesProgression
{
    explicit ReglagesProgression(std::chrono::milliseconds intervalle) { Progression::intervalle() = intervalle; }
    ~ReglagesProgression()
    {
        Progression::intervalle() = std::chrono::milliseconds(100);
        Progression::apresRafraichissement() = nullptr;
    }
};

// Records what the status bar showed each time it was painted.
class PeinturesDeLaBarre : public QObject
{
public:
    explicit PeinturesDeLaBarre(QStatusBar *barre)
        : barre_(barre)
    {
        barre->installEventFilter(this);
    }
    std::vector<std::string> textes;

protected:
    bool eventFilter(QObject *objet, QEvent *event) override
    {
        if (objet == barre_ && event->type() == QEvent::Paint)
            textes.push_back(barre_->currentMessage().toStdString());
        return false;
    }

private:
    QStatusBar *barre_;
};

// What the operator does on the window while the run works: queued as the window system
// queues them, for the window to handle when it next looks at its events.
void cliquerPlusTard(QWidget *cible)
{
    QWindow *fenetre = cible->window()->windowHandle();
    const QPointF local = cible->mapTo(cible->window(), QPointF(cible->rect().center()));
    const QPointF global = cible->mapToGlobal(QPointF(cible->rect().center()));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(fenetre,
                                    new QMouseEvent(type, local, global, Qt::LeftButton,
                                                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                    Qt::NoModifier));
}

void toucherPlusTard(QWidget *fenetre, Qt::Key touche)
{
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
        QCoreApplication::postEvent(fenetre->windowHandle(), new QKeyEvent(type, touche, Qt::NoModifier));
}

void fermerPlusTard(QWidget *fenetre) { QCoreApplication::postEvent(fenetre->windowHandle(), new QCloseEvent); }

class RunAvecProgression : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *nom : {"Atelier", "Bureau", "Compta", "Direction", "Entrepot"}) {
            std::filesystem::create_directory(partage / nom);
            EcrireOctets(partage / (std::string(nom) + "/Modeles.ini"), "[Chemins]\r\nLocAppData\r\n");
        }
        // A name with a line feed, and no Modeles.ini: its warning must keep its own lines.
        std::filesystem::create_directory(partage / "Faux\nContinuer ?");
        EcrireOctets(partage / "Lisezmoi.txt", "pas un sous-parc");

        AccesTForm1::CheminPartage(fenetre) = partage.chemin();
        fenetre.FormCreate();
        AccesTForm1::CheminPartage(fenetre) = partage.chemin();
        fenetre.StatusBar1->showMessage(QStringLiteral("Dossier TALVINOR : ")
                                        + QString::fromStdString(partage.chemin()));
        fenetre.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&fenetre));
        fenetre.ButtonOk->setFocus();
    }

    DossierTemporaire partage;
    Fenetre fenetre;
};

const QRegularExpression TexteEnCours(QStringLiteral("^Sous-parc ([1-6]) sur 6 : (.*)$"));

TEST_F(RunAvecProgression, LaBarreDEtatSuitLeRunLaFenetreSeRepeintEtRienDeCeQuOnYFaitNAgit)
{
    const ReglagesProgression reglages(std::chrono::milliseconds(0)); // a refresh at every sous-parc
    const QString dossierDuPartage = fenetre.StatusBar1->currentMessage();
    QSignalSpy ok(fenetre.ButtonOk, &QPushButton::clicked);
    QSignalSpy annuler(fenetre.ButtonAnnuler, &QPushButton::clicked);
    PeinturesDeLaBarre peintures(fenetre.StatusBar1);

    std::vector<std::string> rafraichis;
    Progression::apresRafraichissement() = [&] {
        // The refresh before a message shows the same sous-parc again.
        const std::string texte = fenetre.StatusBar1->currentMessage().toStdString();
        if (!rafraichis.empty() && rafraichis.back() == texte)
            return;
        rafraichis.push_back(texte);
        if (rafraichis.size() != 2)
            return;
        // Mid-run, the operator presses everything there is to press.
        cliquerPlusTard(fenetre.ButtonOk);
        cliquerPlusTard(fenetre.CheckBoxLocalAppData);
        cliquerPlusTard(fenetre.CheckBoxConfirme);
        toucherPlusTard(&fenetre, Qt::Key_Return);
        toucherPlusTard(&fenetre, Qt::Key_Space);
        cliquerPlusTard(fenetre.ButtonAnnuler);
        toucherPlusTard(&fenetre, Qt::Key_Escape);
        fermerPlusTard(&fenetre);
    };

    std::string pendantLAvertissement;
    std::string pendantLeBilan;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        pendantLAvertissement = fenetre.StatusBar1->currentMessage().toStdString();
        cliquerPlusTard(fenetre.ButtonOk); // the main window is behind the dialog
    });
    repondeur.ajouter(Bouton::Ok, [&] { pendantLeBilan = fenetre.StatusBar1->currentMessage().toStdString(); });
    fenetre.ButtonOk->click();
    QTest::qWait(100); // whatever is still queued would act now

    // One run only, and its messages with their own lines.
    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].texte,
              "Le fichier Modeles.ini du sous-parc Faux\\x0AContinuer ? n'existe pas encore.\nContinuer ?");
    EXPECT_EQ(repondeur.messages()[1].texte,
              "Nombre total de fichiers Modeles.ini : 5\nNombre de fichiers Modeles.ini modifiés : 0\n"
              "Nombre total de changements : 0");

    // The status bar named each sous-parc in turn, and was painted so mid-run.
    ASSERT_GE(rafraichis.size(), 6u);
    std::set<std::string> noms;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto trouve = TexteEnCours.match(QString::fromStdString(rafraichis[i]));
        ASSERT_TRUE(trouve.hasMatch()) << rafraichis[i];
        EXPECT_EQ(trouve.captured(1).toUInt(), i + 1) << rafraichis[i];
        noms.insert(trouve.captured(2).toStdString());
    }
    EXPECT_EQ(noms,
              (std::set<std::string> {"Atelier", "Bureau", "Compta", "Direction", "Entrepot", "Faux\\x0AContinuer ?"}));
    EXPECT_TRUE(TexteEnCours.match(QString::fromStdString(pendantLAvertissement)).hasMatch()) << pendantLAvertissement;
    EXPECT_TRUE(pendantLAvertissement.ends_with(" : Faux\\x0AContinuer ?")) << pendantLAvertissement;
    EXPECT_TRUE(TexteEnCours.match(QString::fromStdString(pendantLeBilan)).hasMatch()) << pendantLeBilan;
    const auto peintEnCours = std::count_if(peintures.textes.begin(), peintures.textes.end(), [](const std::string &t) {
        return TexteEnCours.match(QString::fromStdString(t)).hasMatch();
    });
    EXPECT_GE(peintEnCours, 2) << "the status bar was not repainted during the run";

    // Nothing pressed during the run acted, then or after.
    EXPECT_EQ(ok.count(), 1);
    EXPECT_EQ(annuler.count(), 0);
    EXPECT_TRUE(fenetre.isVisible());
    EXPECT_FALSE(fenetre.CheckBoxLocalAppData->isChecked());
    EXPECT_TRUE(fenetre.CheckBoxConfirme->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), fenetre.ButtonOk);
    EXPECT_EQ(fenetre.StatusBar1->currentMessage(), dossierDuPartage) << "the share folder is shown again";

    // The same click, once the run is over, acts: the events above were real ones.
    cliquerPlusTard(fenetre.CheckBoxLocalAppData);
    QTest::qWait(50);
    EXPECT_TRUE(fenetre.CheckBoxLocalAppData->isChecked());
}

TEST_F(RunAvecProgression, AvantChaqueMessageLaBarreDEtatDitDeQuelSousParcIlParle)
{
    const ReglagesProgression reglages(std::chrono::hours(1)); // no refresh but those before a message
    std::string pendantLAvertissement;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] { pendantLAvertissement = fenetre.StatusBar1->currentMessage().toStdString(); });
    repondeur.ajouter(Bouton::Ok);
    fenetre.ButtonOk->click();
    EXPECT_TRUE(TexteEnCours.match(QString::fromStdString(pendantLAvertissement)).hasMatch()) << pendantLAvertissement;
    EXPECT_TRUE(pendantLAvertissement.ends_with(" : Faux\\x0AContinuer ?")) << pendantLAvertissement;
}

// The run reads the switches as the window shows them when it comes to each sous-parc:
// ticked while a message waits (a screen reader can), they hold for the sous-parcs after it.
TEST_F(RunAvecProgression, LesInterrupteursSontLusTelsQueLaFenetreLesMontre)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    std::vector<std::string> ordre; // the listing's order, the one the run follows
    for (const auto &entree : std::filesystem::directory_iterator(partage.chemin()))
        if (entree.is_directory())
            ordre.push_back(entree.path().filename().string());
    const auto faux = std::find(ordre.begin(), ordre.end(), "Faux\nContinuer ?");
    ASSERT_NE(faux, ordre.end());
    const auto apres = static_cast<int>(ordre.end() - faux - 1);

    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        fenetre.CheckBoxLocalAppData->setChecked(true);
        fenetre.CheckBoxConfirme->setChecked(false);
    });
    repondeur.ajouter(Bouton::Ok);
    fenetre.ButtonOk->click();

    // No confirmation asked: the sous-parcs before the message changed nothing, those after
    // were rewritten without one.
    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[1].texte,
              "Nombre total de fichiers Modeles.ini : 5\nNombre de fichiers Modeles.ini modifiés : "
                  + std::to_string(apres) + "\nNombre total de changements : " + std::to_string(apres));
    for (auto nom = ordre.begin(); nom != ordre.end(); ++nom) {
        if (nom == faux)
            continue;
        EXPECT_EQ(LireOctets(partage / (*nom + "/Modeles.ini")),
                  nom > faux ? "[Chemins]\r\nSynLocAppData\r\n" : "[Chemins]\r\nLocAppData\r\n")
            << *nom;
    }
}

// At most one refresh per interval, however fast the sous-parcs go by.
TEST(Progression, AuPlusUnRafraichissementParIntervalle)
{
    const ReglagesProgression reglages(std::chrono::milliseconds(100));
    Fenetre fenetre;
    fenetre.show();
    std::vector<std::chrono::steady_clock::time_point> moments;
    Progression::apresRafraichissement() = [&] { moments.push_back(std::chrono::steady_clock::now()); };
    const auto debut = std::chrono::steady_clock::now();
    {
        Progression progression(fenetre, *fenetre.StatusBar1, 1000);
        while (std::chrono::steady_clock::now() - debut < std::chrono::milliseconds(350)) {
            progression.dossierVu();
            progression.sousParc("SP");
        }
    }
    // 350 ms give room for three; two at least even on a loaded machine.
    EXPECT_GE(moments.size(), 2u);
    EXPECT_LE(moments.size(), 3u);
    auto precedent = debut;
    for (auto moment : moments) {
        EXPECT_GE(moment - precedent, std::chrono::milliseconds(100));
        precedent = moment;
    }
}

} // namespace
