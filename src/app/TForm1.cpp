/*
 * Builds the window by hand at fixed positions and connects Ok and Annuler to their handlers.
 * Through FormCreate, it then looks up the TALVINOR share folder and shows it in the status bar.
 */
#include "TForm1.h"

#include "partage/GetCheminPartage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStatusBar>

TForm1::TForm1(QWidget *parent)
    : QDialog(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Modification des fichiers Modeles.ini"));

    CheckBoxConfirme = new QCheckBox(QStringLiteral("Demander confirmation à chaque fichier"), this);
    CheckBoxConfirme->setGeometry(92, 132, 249, 17);
    CheckBoxConfirme->setChecked(true);

    ButtonOk = new QPushButton(QStringLiteral("Ok"), this);
    ButtonOk->setGeometry(368, 128, 75, 25);
    ButtonOk->setDefault(true);

    ButtonAnnuler = new QPushButton(QStringLiteral("Annuler"), this);
    ButtonAnnuler->setGeometry(467, 128, 75, 25);

    GroupBox1 = new QGroupBox(QStringLiteral("Action"), this);
    GroupBox1->setGeometry(4, 4, 538, 102);

    CheckBoxLocalAppData = new QCheckBox(
        QStringLiteral("Remplacer \"Utiliser Local AppData...\" par \"Synchroniser Local AppData...\""), GroupBox1);
    CheckBoxLocalAppData->setGeometry(16, 20, 437, 17);

    StatusBar1 = new QStatusBar(this);
    // The status bar starts at y 167 and is 19 high, so it ends at 186, the window's bottom edge;
    // its width of 550 matches the window's.
    StatusBar1->setGeometry(0, 167, 550, 19);

    resize(550, 186);

    connect(ButtonOk, &QPushButton::clicked, this, &TForm1::ButtonOkClick);
    connect(ButtonAnnuler, &QPushButton::clicked, this, &TForm1::ButtonAnnulerClick);

    // Called last, because FormCreate writes to StatusBar1, which must already exist.
    FormCreate();
}

void TForm1::FormCreate()
{
    CheminPartage = GetCheminPartage("TALVINOR", nullptr);
    // CheminPartage is read in the locale's 8-bit encoding, hence fromLocal8Bit.
    StatusBar1->showMessage(QStringLiteral("Dossier TALVINOR : ") + QString::fromLocal8Bit(CheminPartage));
}

void TForm1::ButtonAnnulerClick() { close(); }
