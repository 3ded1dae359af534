#pragma once

#include "partage/GetCheminPartage.h"
#include "sousparc/TForm1.h"

#include <QDialog>

#include <future>
#include <memory>

class QCheckBox;
class QGroupBox;
class QPushButton;
class QStatusBar;

// The program's one window: the two run switches, Ok and Annuler, and the status bar
// showing the share folder. A QDialog shown as a normal top-level window, so that
// Enter presses the default button; Escape presses the cancel button. Its widgets are
// the controls of the form Form1, which holds the logic.
class Fenetre : public QDialog
{
    Q_OBJECT

public:
    explicit Fenetre(QWidget *parent = nullptr);
    // With the share lookup started before the window (LancerRecherchePartage), whose
    // answer FormCreate waits for instead of asking Samba itself.
    explicit Fenetre(std::future<ReponsePartage> recherche, QWidget *parent = nullptr);
    ~Fenetre() override;

    // The lookup FormCreate needs, started now in a process of its own: main() starts it
    // before Qt, so that Samba's libraries load and the server answers while Qt starts
    // and the widgets are built.
    static std::future<ReponsePartage> LancerRecherchePartage();

    QCheckBox *CheckBoxConfirme;
    QPushButton *ButtonOk;
    QPushButton *ButtonAnnuler;
    QGroupBox *GroupBox1;
    QCheckBox *CheckBoxLocalAppData;
    QStatusBar *StatusBar1;

    // The form whose controls these are.
    TForm1 &Form1() { return *Form1_; }
    operator TForm1 &() { return *Form1_; }

public slots:
    void FormCreate();
    void ButtonOkClick();
    void ButtonAnnulerClick();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Liens; // the widgets as the form's controls
    std::unique_ptr<Liens> Liens_;
    std::unique_ptr<TForm1> Form1_;
};
