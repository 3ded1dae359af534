/*
 * Tests the modal message box: its button row (order, default, focus, Enter, Escape, close button,
 * Alt keys, clicks), its title and icon for each kind of message, its spacing, its line wrapping,
 * its plain-text display, its modality and centring, how screen readers see it, and the cursor
 * while it is open. Most tests go through afficherEtRepondre, which queues an action with a
 * RepondeurModal and then calls DialogueMessage::afficher; the queued action receives the open
 * box, inspects it and answers it, and afficher's result is then checked. ThemeDIcones swaps in a
 * throw-away icon theme for as long as it lives. The last test checks that RepondeurModal turns a
 * forgotten or unexpected dialog into a test failure.
 */
#include "RepondeurModal.h"

#include "app/qt/CurseurAttente.h"
#include "app/qt/DialogueMessage.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QWindow>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using plateforme::Bouton;
using plateforme::Boutons;
using plateforme::DialogueMessage;
using plateforme::GenreMessage;

namespace {

// Sorts by x so the vector reads like the row the operator sees, left to right, whatever order
// findChildren returns; positions only mean something once the box has been laid out.
std::vector<QPushButton *> boutonsDeGaucheADroite(QWidget *dialogue)
{
    auto boutons = dialogue->findChildren<QPushButton *>();
    std::sort(boutons.begin(), boutons.end(), [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
    return {boutons.begin(), boutons.end()};
}

// Labels are kept with their access-key marker, e.g. "&Oui", which is how cas.ordre lists them.
std::vector<std::string> libelles(QWidget *dialogue)
{
    std::vector<std::string> resultat;
    for (QPushButton *b : boutonsDeGaucheADroite(dialogue))
        resultat.push_back(b->text().toStdString());
    return resultat;
}

// Gives the first default button met; an empty string when none is default, which then fails the
// comparison with cas.defaut.
std::string libelleDefaut(QWidget *dialogue)
{
    for (QPushButton *b : boutonsDeGaucheADroite(dialogue)) {
        if (b->isDefault())
            return b->text().toStdString();
    }
    return {};
}

// Shows the box as the program does and lets `geste` answer it.
Bouton afficherEtRepondre(Boutons boutons, RepondeurModal::Action geste, std::string texte = "Texte",
                          GenreMessage genre = GenreMessage::Confirmation)
{
    // The action is queued before afficher is called, so it is waiting when the box opens; the
    // answerer lives only for this one call.
    RepondeurModal repondeur;
    repondeur.puis(std::move(geste));
    return DialogueMessage::afficher(texte, genre, boutons);
}

// One row of the table below: the set of buttons and everything expected from it.
struct CasBoutons
{
    const char *nom;
    // A combination built with |, e.g. Bouton::Oui | Bouton::Annuler.
    Boutons boutons;
    std::vector<std::string> ordre;
    // Without OK or Oui, the focus starts on the first button, which Qt then makes the default.
    std::string defaut;
    // The answer to Enter.
    Bouton entree; // with the focus where the box puts it
    // The answer to Escape: Annuler when the set has it, otherwise what the table says, e.g. OK
    // for OkSeul and OuiOk, Non for OuiNon, yet Annuler for OuiSeul.
    Bouton echap;
    // The access key of each button that has one, and the answer it gives.
    std::vector<std::pair<Qt::Key, Bouton>> raccourcis;
};

// Lets gtest print a case by its name in messages instead of dumping its bytes.
void PrintTo(const CasBoutons &cas, std::ostream *os) { *os << cas.nom; }

class BoutonsDuDialogue : public ::testing::TestWithParam<CasBoutons>
{
};

TEST_P(BoutonsDuDialogue, OrdreDefautEchapFermetureEtRaccourcis)
{
    const CasBoutons &cas = GetParam();

    std::vector<std::string> ordre;
    std::string defaut;
    std::string focus;
    // The first showing records the order, the default and the focused button, then presses
    // Return; the answer Return gives is compared with cas.entree.
    const Bouton entree = afficherEtRepondre(cas.boutons, [&](QWidget *dialogue) {
        ordre = libelles(dialogue);
        defaut = libelleDefaut(dialogue);
        // When the focus is not on a button, focus stays empty and the focus check below fails.
        if (auto *f = qobject_cast<QPushButton *>(dialogue->focusWidget()))
            focus = f->text().toStdString();
        RepondeurModal::touche(Qt::Key_Return)(dialogue);
    });
    EXPECT_EQ(ordre, cas.ordre);
    EXPECT_EQ(defaut, cas.defaut);
    EXPECT_EQ(entree, cas.entree) << "Enter";
    EXPECT_EQ(focus, cas.defaut) << "the default button starts with the focus";

    // Every check opens a fresh box, so each answer is the first gesture on it.
    EXPECT_EQ(afficherEtRepondre(cas.boutons, RepondeurModal::touche(Qt::Key_Escape)), cas.echap) << "Escape";
    // Closing the window as the title bar's button does answers Annuler for every set, even
    // OkSeul, which has no Annuler button.
    EXPECT_EQ(afficherEtRepondre(cas.boutons, [](QWidget *dialogue) { dialogue->windowHandle()->close(); }),
              Bouton::Annuler)
        << "close button";

    // char(touche) prints the letter because Qt's letter keys share the ASCII codes of the
    // capitals.
    for (auto [touche, reponse] : cas.raccourcis) {
        EXPECT_EQ(afficherEtRepondre(cas.boutons, RepondeurModal::touche(touche, Qt::AltModifier)), reponse)
            << "Alt+" << char(touche);
    }

    // Clicking each button answers that button.
    for (auto [b, libelle] :
         {std::pair {Bouton::Oui, "&Oui"}, {Bouton::Non, "&Non"}, {Bouton::Ok, "OK"}, {Bouton::Annuler, "Annuler"}}) {
        // Only buttons of the set are clicked; OK and Annuler carry no '&', which is why they
        // never appear in raccourcis.
        if (!cas.boutons.contient(b))
            continue;
        EXPECT_EQ(afficherEtRepondre(cas.boutons, RepondeurModal::cliquer(QString::fromUtf8(libelle))), b) << libelle;
    }
}

// The three sets the program uses first, then the other combinations.
INSTANTIATE_TEST_SUITE_P(
    Ensembles, BoutonsDuDialogue,
    ::testing::Values(
        CasBoutons {"OkSeul", Bouton::Ok, {"OK"}, "OK", Bouton::Ok, Bouton::Ok, {}},
        CasBoutons {"OuiAnnuler",
                    Bouton::Oui | Bouton::Annuler,
                    {"&Oui", "Annuler"},
                    "&Oui",
                    Bouton::Oui,
                    Bouton::Annuler,
                    {{Qt::Key_O, Bouton::Oui}}},
        CasBoutons {"OuiNonAnnuler",
                    Bouton::Oui | Bouton::Non | Bouton::Annuler,
                    {"&Oui", "&Non", "Annuler"},
                    "&Oui",
                    Bouton::Oui,
                    Bouton::Annuler,
                    {{Qt::Key_O, Bouton::Oui}, {Qt::Key_N, Bouton::Non}}},
        CasBoutons {"OuiNon",
                    Bouton::Oui | Bouton::Non,
                    {"&Oui", "&Non"},
                    "&Oui",
                    Bouton::Oui,
                    Bouton::Non,
                    {{Qt::Key_O, Bouton::Oui}, {Qt::Key_N, Bouton::Non}}},
        CasBoutons {
            "OkAnnuler", Bouton::Ok | Bouton::Annuler, {"OK", "Annuler"}, "OK", Bouton::Ok, Bouton::Annuler, {}},
        CasBoutons {"NonAnnuler",
                    Bouton::Non | Bouton::Annuler,
                    {"&Non", "Annuler"},
                    "&Non",
                    Bouton::Non,
                    Bouton::Annuler,
                    {{Qt::Key_N, Bouton::Non}}},
        CasBoutons {"OuiSeul", Bouton::Oui, {"&Oui"}, "&Oui", Bouton::Oui, Bouton::Annuler, {{Qt::Key_O, Bouton::Oui}}},
        CasBoutons {"Tous",
                    Bouton::Oui | Bouton::Non | Bouton::Ok | Bouton::Annuler,
                    {"&Oui", "&Non", "OK", "Annuler"},
                    "OK",
                    Bouton::Ok,
                    Bouton::Annuler,
                    {{Qt::Key_O, Bouton::Oui}, {Qt::Key_N, Bouton::Non}}},
        CasBoutons {"OuiOk",
                    Bouton::Oui | Bouton::Ok,
                    {"&Oui", "OK"},
                    "OK",
                    Bouton::Ok,
                    Bouton::Ok,
                    {{Qt::Key_O, Bouton::Oui}}}),
    [](const ::testing::TestParamInfo<CasBoutons> &info) { return std::string(info.param.nom); });

// One kind of message: its expected title, the name of its icon in a desktop theme, and the Qt
// style icon used when the theme has none.
struct CasGenre
{
    GenreMessage genre;
    const char *titre;
    const char *iconeDuTheme;
    QStyle::StandardPixmap icone;
};

// The order here also sets the hue each theme icon is filled with in ThemeDIcones.
const CasGenre Genres[] = {
    {GenreMessage::Avertissement, "Avertissement", "dialog-warning", QStyle::SP_MessageBoxWarning},
    {GenreMessage::Erreur, "Erreur", "dialog-error", QStyle::SP_MessageBoxCritical},
    {GenreMessage::Information, "Information", "dialog-information", QStyle::SP_MessageBoxInformation},
    {GenreMessage::Confirmation, "Confirmation", "dialog-question", QStyle::SP_MessageBoxQuestion},
};

// A desktop icon theme of its own, in a temporary folder, made the current one while it
// lives: with `avecIcones`, one plain-coloured icon per kind of message.
class ThemeDIcones
{
public:
    // The current theme's search paths and name are saved in the initialisers, before the body
    // replaces them.
    explicit ThemeDIcones(bool avecIcones)
        : cheminsAvant_(QIcon::themeSearchPaths())
        , nomAvant_(QIcon::themeName())
    {
        QDir racine(dossier_.path());
        // The folder must match the Directories entry written in index.theme, or the theme lists
        // no icons.
        racine.mkpath(QStringLiteral("essai/32x32/status"));
        QFile index(racine.filePath(QStringLiteral("essai/index.theme")));
        // A failure to write the index is reported, but construction goes on, so the tests that
        // follow fail on their icons instead.
        if (!index.open(QIODevice::WriteOnly)
            || index.write("[Icon Theme]\nName=essai\nDirectories=32x32/status\n\n"
                           "[32x32/status]\nSize=32\nType=Fixed\n")
                < 0)
            ADD_FAILURE() << "cannot write the theme's index";
        index.close();
        // The hue grows by 60 for each kind, 60, 120, 180 and 240, so the four theme icons differ;
        // without avecIcones the theme exists but holds no files, and the lookups fall back to
        // Qt's style.
        int teinte = 0;
        for (const CasGenre &cas : Genres) {
            QImage image(32, 32, QImage::Format_ARGB32);
            image.fill(QColor::fromHsv(teinte += 60, 255, 200));
            if (avecIcones)
                image.save(racine.filePath(QStringLiteral("essai/32x32/status/%1.png").arg(cas.iconeDuTheme)));
        }
        // Only the temporary root is searched, so no icon from the system's themes can be picked
        // up.
        QIcon::setThemeSearchPaths({racine.path()});
        QIcon::setThemeName(QStringLiteral("essai"));
    }
    // Restores the saved theme so the later tests see what they had before.
    ~ThemeDIcones()
    {
        QIcon::setThemeSearchPaths(cheminsAvant_);
        QIcon::setThemeName(nomAvant_);
    }

private:
    // Declared first, so it is built before the constructor body uses its path; it deletes the
    // folder after the destructor body has already restored the previous theme.
    QTemporaryDir dossier_;
    QStringList cheminsAvant_;
    QString nomAvant_;
};

// A null image when the box has no label named "icone", which compares unequal to any real icon.
QImage imageDeLIcone(DialogueMessage &dialogue)
{
    auto *icone = dialogue.findChild<QLabel *>(QStringLiteral("icone"));
    return icone ? icone->pixmap().toImage() : QImage();
}

// The desktop theme's icon for each kind, and Qt's own where the theme has none.
TEST(DialogueMessage, TitreEtIconeSelonLeGenre)
{
    // First with the temporary theme's icons, then with an empty theme so Qt's own icons are
    // expected.
    for (bool themeAvecIcones : {true, false}) {
        const ThemeDIcones theme(themeAvecIcones);
        for (const CasGenre &cas : Genres) {
            SCOPED_TRACE(std::string(cas.titre) + (themeAvecIcones ? ", theme's icon" : ", Qt's icon"));
            DialogueMessage dialogue("Texte", cas.genre, Bouton::Ok);
            EXPECT_EQ(dialogue.windowTitle().toStdString(), cas.titre);
            // The expected pixmap is drawn at the style's message-box icon size and at the box's
            // device pixel ratio, so it can match the box's pixmap pixel for pixel.
            const int cote = dialogue.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialogue);
            const QIcon attendue = themeAvecIcones ? QIcon::fromTheme(QString::fromLatin1(cas.iconeDuTheme))
                                                   : dialogue.style()->standardIcon(cas.icone, nullptr, &dialogue);
            // A null expected icon would make the comparison below prove nothing.
            ASSERT_FALSE(attendue.isNull());
            const QImage image = attendue.pixmap(QSize(cote, cote), dialogue.devicePixelRatio()).toImage();
            EXPECT_EQ(imageDeLIcone(dialogue), image);
        }
    }
}

// Each pair is compared: with four kinds, six comparisons per theme.
TEST(DialogueMessage, LesIconesDesGenresSontDistinctes)
{
    for (bool themeAvecIcones : {true, false}) {
        const ThemeDIcones theme(themeAvecIcones);
        std::vector<QImage> images;
        for (const CasGenre &cas : Genres) {
            DialogueMessage dialogue("Texte", cas.genre, Bouton::Ok);
            images.push_back(imageDeLIcone(dialogue));
        }
        for (std::size_t i = 0; i < images.size(); ++i) {
            for (std::size_t j = i + 1; j < images.size(); ++j)
                EXPECT_NE(images[i], images[j]) << i << " and " << j << (themeAvecIcones ? " (theme)" : " (Qt)");
        }
    }
}

// Buttons apart from each other and at least as large as the platform's, contents away
// from the box's edges.
TEST(DialogueMessage, BoutonsEspacesEtMarges)
{
    DialogueMessage dialogue("Le fichier \"Modeles.ini\" du sous-parc \"B\" va être modifié.\nConfirmer ?",
                             GenreMessage::Confirmation, Bouton::Oui | Bouton::Non | Bouton::Annuler);
    dialogue.show();
    // Waits until the box is on screen so the geometries below are the laid-out ones.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialogue));
    const std::vector<QPushButton *> boutons = boutonsDeGaucheADroite(&dialogue);
    ASSERT_EQ(boutons.size(), 3u);
    for (std::size_t i = 0; i < boutons.size(); ++i) {
        SCOPED_TRACE(boutons[i]->text().toStdString());
        // Minimums checked: 75 by 23 pixels per button, 6 pixels between buttons, 10 pixels of
        // margin.
        EXPECT_GE(boutons[i]->width(), 75);
        EXPECT_GE(boutons[i]->height(), 23);
        EXPECT_EQ(boutons[i]->y(), boutons[0]->y());
        if (i > 0) {
            // geometry().right() is x + width - 1, so x minus right minus 1 counts the free
            // pixels: a previous button ending at 99 and the next starting at 106 leave 6.
            EXPECT_GE(boutons[i]->x() - boutons[i - 1]->geometry().right() - 1, 6) << "gap before it";
        }
        // bottom() is inclusive in the same way, so this counts the free rows under the button.
        EXPECT_GE(dialogue.height() - boutons[i]->geometry().bottom() - 1, 10) << "below it";
    }
    for (const char *nom : {"icone", "texte"}) {
        SCOPED_TRACE(nom);
        const QRect place = dialogue.findChild<QLabel *>(QString::fromLatin1(nom))->geometry();
        EXPECT_GE(place.top(), 10);
        EXPECT_GE(place.left(), 10);
        EXPECT_GE(dialogue.width() - place.right() - 1, 10);
        // Both the icon and the text must end 10 pixels above the button row.
        EXPECT_GE(boutons[0]->y() - place.bottom() - 1, 10) << "above the buttons";
    }
}

// The lines of the label, as QLabel lays them out at its width.
std::vector<QString> lignesAffichees(QLabel *label)
{
    // Redoes the word wrapping at the label's content width with QTextLayout, one paragraph per
    // '\n'; each line is trimmed so the spaces at a break do not count.
    std::vector<QString> lignes;
    const QString texte = label->text();
    for (const QString &paragraphe : texte.split(QLatin1Char('\n'))) {
        QTextLayout mise(paragraphe, label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        mise.setTextOption(option);
        mise.beginLayout();
        for (QTextLine ligne = mise.createLine(); ligne.isValid(); ligne = mise.createLine()) {
            // Setting the width is what lays the line out; textStart and textLength are only valid
            // afterwards.
            ligne.setLineWidth(label->contentsRect().width());
            lignes.push_back(paragraphe.mid(ligne.textStart(), ligne.textLength()).trimmed());
        }
        mise.endLayout();
    }
    return lignes;
}

// A line too long for the box is shared evenly between the lines it needs: no word is
// left alone on the last one. The warning for a sous-parc in use, with names of every
// length that makes it just too long for one line, and then some.
TEST(DialogueMessage, UnRetourALaLigneNeLaissePasUnMotSeul)
{
    // Names of 1 to 60 letters move the first paragraph from fitting on one line to needing two or
    // more.
    for (int longueur = 1; longueur <= 60; ++longueur) {
        const std::string nom = "Parc-" + std::string(std::size_t(longueur), 'n');
        const std::string texte
            = "Le fichier Modeles.ini du sous-parc " + nom + " est actuellement utilisé. Il sera ignoré.\nContinuer ?";
        SCOPED_TRACE(texte);
        DialogueMessage dialogue(texte, GenreMessage::Avertissement, Bouton::Oui | Bouton::Annuler);
        dialogue.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialogue));
        auto *label = dialogue.findChild<QLabel *>(QStringLiteral("texte"));
        const std::vector<QString> lignes = lignesAffichees(label);
        // At least two lines: the first paragraph, then "Continuer ?".
        ASSERT_GE(lignes.size(), 2u);
        if (lignes.size() == 2)
            continue; // the first paragraph holds on one line
        // "Continuer ?" is short enough for one line, so the line before it ends the first
        // paragraph.
        const QString derniere = lignes[lignes.size() - 2]; // the first paragraph's last line
        // A space in the line means it holds more than one word.
        EXPECT_TRUE(derniere.contains(QLatin1Char(' '))) << derniere.toStdString();
        const QFontMetrics mesure(label->font());
        // The last line must reach at least half the first line's width: with a first line of 400
        // pixels, at least 200.
        EXPECT_GE(mesure.horizontalAdvance(derniere), mesure.horizontalAdvance(lignes[0]) / 2)
            << "lines of even length";
    }
}

// Folder names come from the share: whatever they hold is shown as typed.
TEST(DialogueMessage, TexteEnClair)
{
    // Tags, ampersands, an entity, a look-alike access key and non-ASCII UTF-8 bytes must all come
    // back exactly as given.
    for (const char *texte : {"<b>gras<i>", "a&b", "&Oui", "x<br>y", "&lt;entité&gt;", "Sous-parc \xC3\xA9t\xC3\xA9"}) {
        SCOPED_TRACE(texte);
        DialogueMessage dialogue(texte, GenreMessage::Information, Bouton::Ok);
        auto *label = dialogue.findChild<QLabel *>(QStringLiteral("texte"));
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), QString::fromUtf8(texte));
        EXPECT_EQ(dialogue.texte(), QString::fromUtf8(texte));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // Interpreted markup would drop the tags and shrink the text (texts with no space: no wrapping).
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(QString::fromUtf8(texte)));
    }
}

TEST(DialogueMessage, SautsDeLigneEtLonguesLignes)
{
    // One short line, two lines, and a 400-letter word with no space to break at.
    DialogueMessage uneLigne("Continuer ?", GenreMessage::Confirmation, Bouton::Ok);
    DialogueMessage deuxLignes("Le fichier \"Modeles.ini\" du sous-parc \"B\" va être modifié.\nConfirmer ?",
                               GenreMessage::Confirmation, Bouton::Ok);
    const std::string longue(400, 'x');
    DialogueMessage longueLigne("Erreur : " + longue, GenreMessage::Erreur, Bouton::Ok);
    for (QDialog *d :
         {static_cast<QDialog *>(&uneLigne), static_cast<QDialog *>(&deuxLignes), static_cast<QDialog *>(&longueLigne)})
        d->show();

    // Height of the text as laid out in its label.
    auto hauteur = [](QDialog &d) {
        auto *label = d.findChild<QLabel *>(QStringLiteral("texte"));
        // heightForWidth at the label's current width is the height its wrapped text needs.
        return label->heightForWidth(label->width());
    };
    const int interligne = uneLigne.fontMetrics().lineSpacing();
    // Under two line spacings means a single line.
    EXPECT_LT(hauteur(uneLigne), 2 * interligne);
    EXPECT_GE(hauteur(deuxLignes), 2 * interligne);
    // Between two and three line spacings means exactly two lines.
    EXPECT_LT(hauteur(deuxLignes), 3 * interligne) << "a line of 60 characters stays whole";

    // The frame, borders included, must fit in the screen's available width.
    const QRect ecran = longueLigne.screen()->availableGeometry();
    EXPECT_LE(longueLigne.frameGeometry().width(), ecran.width());
    EXPECT_GE(hauteur(longueLigne), 3 * interligne) << "a 400-character word wraps over several lines";
    // Wrapping must not add breaks to the text the box keeps.
    EXPECT_EQ(longueLigne.texte(), QString::fromStdString("Erreur : " + longue)) << "as given, whatever the wrapping";
    // The whole wrapped text fits in its label.
    EXPECT_GE(longueLigne.findChild<QLabel *>(QStringLiteral("texte"))->height(), hauteur(longueLigne));
}

TEST(DialogueMessage, ModalEtCentreSurLEcran)
{
    // A short text and a long one, 300 letters then "fin", so centring is checked for a small box
    // and for one held in by the screen's width.
    for (const std::string &texte : {std::string("Court"), std::string(300, 'm') + "\nfin"}) {
        QRect cadre;
        QRect ecran;
        bool modal = false;
        afficherEtRepondre(
            Bouton::Oui | Bouton::Non | Bouton::Annuler,
            [&](QWidget *dialogue) {
                // Read while the box is open, since afficher returns only after the action has
                // clicked Annuler.
                modal = dialogue->windowModality() == Qt::ApplicationModal;
                cadre = dialogue->frameGeometry();
                ecran = dialogue->screen()->availableGeometry();
                RepondeurModal::cliquer(QStringLiteral("Annuler"))(dialogue);
            },
            texte);
        EXPECT_TRUE(modal);
        // One pixel of slack allows for rounding when the centre falls between pixels.
        EXPECT_LE(std::abs(cadre.center().x() - ecran.center().x()), 1) << cadre.x() << " " << cadre.width();
        EXPECT_LE(std::abs(cadre.center().y() - ecran.center().y()), 1) << cadre.y() << " " << cadre.height();
    }
}

TEST(DialogueMessage, LuParLesLecteursDEcranCommeUneAlerte)
{
    const char *texte = "Le fichier \"Modeles.ini\" du sous-parc \"B\" va être modifié.\nConfirmer ?";
    DialogueMessage dialogue(texte, GenreMessage::Confirmation, Bouton::Oui | Bouton::Non | Bouton::Annuler);
    // The box's own entry as screen readers see it: role AlertMessage, the title as its name, the
    // whole text as its value.
    QAccessibleInterface *acces = QAccessible::queryAccessibleInterface(&dialogue);
    ASSERT_TRUE(acces);
    EXPECT_EQ(acces->role(), QAccessible::AlertMessage);
    EXPECT_EQ(acces->text(QAccessible::Name), QStringLiteral("Confirmation"));
    EXPECT_EQ(acces->text(QAccessible::Value), QString::fromUtf8(texte));

    QAccessibleInterface *label
        = QAccessible::queryAccessibleInterface(dialogue.findChild<QLabel *>(QStringLiteral("texte")));
    ASSERT_TRUE(label);
    // The label is read as static text with the full message as its name.
    EXPECT_EQ(label->role(), QAccessible::StaticText);
    EXPECT_EQ(label->text(QAccessible::Name), QString::fromUtf8(texte));
}

TEST(DialogueMessage, CurseurNormalPendantLeDialogue)
{
    // The test needs a cursor stack that starts empty, or the checks below would measure another
    // test's cursor.
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    {
        const plateforme::CurseurAttente attente;
        ASSERT_TRUE(QApplication::overrideCursor());
        std::optional<Qt::CursorShape> pendant;
        afficherEtRepondre(Bouton::Ok, [&](QWidget *dialogue) {
            // No override at all counts as the normal arrow.
            pendant = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor;
            RepondeurModal::cliquer(QStringLiteral("OK"))(dialogue);
        });
        EXPECT_EQ(pendant, Qt::ArrowCursor);
        ASSERT_TRUE(QApplication::overrideCursor());
        // The wait cursor from CurseurAttente comes back once the box is gone.
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor) << "back once the dialog is answered";
    }
    // Leaving the scope destroys attente, which leaves the cursor stack empty again.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// EXPECT_NONFATAL_FAILURE passes only if the block raises a non-fatal failure whose message
// contains the given substring; here the queued action does nothing, so after 100 ms the box must
// be reported, then closed, with afficher answering Annuler.
TEST(RepondeurModal, UnDialogueOublieFaitEchouerSansBloquer)
{
    // The answerer reports a dialog nobody answers, then closes it.
    EXPECT_NONFATAL_FAILURE(
        {
            RepondeurModal repondeur(std::chrono::milliseconds(100));
            repondeur.puis([](QWidget *) {});
            EXPECT_EQ(DialogueMessage::afficher("Oublié", GenreMessage::Information, Bouton::Ok), Bouton::Annuler);
        },
        "still open after");
    // No action is queued at all, so the box that opens must be reported as unexpected.
    EXPECT_NONFATAL_FAILURE(
        {
            RepondeurModal repondeur;
            DialogueMessage::afficher("Imprévu", GenreMessage::Information, Bouton::Ok);
        },
        "unexpected modal dialog");
}

} // namespace
