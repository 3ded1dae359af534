/*
 * Builds the program's window with its widgets at fixed pixel positions, a set font and palette,
 * then reads the share lookup and shows the folder in the status bar. The answer comes from a
 * future passed to the constructor (see LancerRecherchePartage) or, without one, from a lookup
 * made on the spot in FormCreate. Escape goes through Annuler, and resizeEvent keeps the status
 * bar along the bottom edge.
 */
#include "sousparc/TForm1.h"

#include "app/qt/Apparence.h"
#include "partage/GetCheminPartage.h"
#include "plateforme/commun/TexteAffichable.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QStatusBar>

namespace {
// Height in pixels that resizeEvent gives the status bar at the bottom of the window.
constexpr int HauteurStatusBar = 19;
}

// An empty future is not valid(), so FormCreate then makes the lookup itself and waits for it.
TForm1::TForm1(QWidget *parent)
    : TForm1(std::future<ReponsePartage>(), parent)
{ }

TForm1::TForm1(std::future<ReponsePartage> recherche, QWidget *parent)
    : QDialog(parent, Qt::Window)
    , RecherchePartage(std::move(recherche))
{
    setWindowTitle(QStringLiteral("Modification des fichiers Modeles.ini"));
    setWindowIcon(IconeProgramme());

    ChargerPolices();
    QFont police(QStringLiteral("Tahoma"));
    police.setPixelSize(11);
    police.setStyleHint(QFont::SansSerif);
    setFont(police);

    // In the Active, Inactive and Disabled groups the window background takes the button colour;
    // setAutoFillBackground makes the dialog actually paint it.
    QPalette couleurs = palette();
    for (auto groupe : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        couleurs.setBrush(groupe, QPalette::Window, couleurs.brush(groupe, QPalette::Button));
    setPalette(couleurs);
    setAutoFillBackground(true);

    CheckBoxConfirme = new QCheckBox(QStringLiteral("Demander confirmation à chaque fichier"), this);
    CheckBoxConfirme->setGeometry(92, 132, 249, 17);
    CheckBoxConfirme->setChecked(true);

    ButtonOk = new QPushButton(QStringLiteral("Ok"), this);
    ButtonOk->setGeometry(368, 128, 75, 25);
    // As the default button, Ok is pressed by Enter.
    ButtonOk->setDefault(true);

    ButtonAnnuler = new QPushButton(QStringLiteral("Annuler"), this);
    ButtonAnnuler->setGeometry(467, 128, 75, 25);

    GroupBox1 = new QGroupBox(QStringLiteral("Action"), this);
    GroupBox1->setGeometry(4, 4, 538, 102);

    CheckBoxLocalAppData = new QCheckBox(
        QStringLiteral("Remplacer \"Utiliser Local AppData...\" par \"Synchroniser Local AppData...\""), GroupBox1);
    CheckBoxLocalAppData->setGeometry(16, 20, 437, 17);
    CheckBoxLocalAppData->setChecked(false);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(true);

    // One style object serves both the group box and the status bar; parented to the window, it is
    // deleted with it.
    auto *style = new StyleFenetre;
    style->setParent(this);
    GroupBox1->setStyle(style);
    StatusBar1->setStyle(style);

    // Tab goes from the confirmation box to Ok, then Annuler, then the box inside the group.
    setTabOrder(CheckBoxConfirme, ButtonOk);
    setTabOrder(ButtonOk, ButtonAnnuler);
    setTabOrder(ButtonAnnuler, CheckBoxLocalAppData);

    // The status bar is placed by resizeEvent, along the bottom edge.
    resize(550, 186);

    connect(ButtonOk, &QPushButton::clicked, this, &TForm1::ButtonOkClick);
    connect(ButtonAnnuler, &QPushButton::clicked, this, &TForm1::ButtonAnnulerClick);

    // Called last, because FormCreate writes to StatusBar1, which must exist by then.
    FormCreate();
}

// Starts the lookup of TALVINOR without waiting; the future is meant for the constructor that
// takes one.
std::future<ReponsePartage> TForm1::LancerRecherchePartage() { return LancerGetCheminPartage("TALVINOR", nullptr); }

void TForm1::FormCreate()
{
    // The answer of the lookup started before the window, if any; otherwise it is made now.
    const ReponsePartage reponse
        = RecherchePartage.valid() ? RecherchePartage.get() : ChercherPartage("TALVINOR", nullptr);
    CheminPartage = reponse.chemin;
    // The server took too long: the folder stays empty, and Ok says it was not found.
    StatusBar1->showMessage(
        reponse.delaiDepasse ? QStringLiteral("Dossier TALVINOR : délai de recherche dépassé")
                             : QString::fromUtf8("Dossier TALVINOR : " + plateforme::TexteAffichable(CheminPartage)));
}

void TForm1::ButtonAnnulerClick() { close(); }

void TForm1::keyPressEvent(QKeyEvent *event)
{
    // QDialog would reject() on Escape; here Escape presses Annuler, whose handler closes.
    if (event->matches(QKeySequence::Cancel)) {
        // click() emits clicked, which reaches ButtonAnnulerClick and closes the window, instead
        // of QDialog's reject().
        ButtonAnnuler->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // With the window at 550 by 186, the bar is set at y 167, 550 wide and 19 high.
    StatusBar1->setGeometry(0, height() - HauteurStatusBar, width(), HauteurStatusBar);
}
