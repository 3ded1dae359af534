#pragma once

#include "plateforme/Chemin.h"
#include "plateforme/Sauvegarde.h"

#include <QDialog>

#include <cstdint>
#include <future>
#include <optional>
#include <string>

class QCheckBox;
class QGroupBox;
class QPushButton;
class QStatusBar;

// The program's one window: the two run switches, Ok and Annuler, and the status bar
// showing the share folder. A QDialog shown as a normal top-level window, so that
// Enter presses the default button; Escape presses the cancel button.
class TForm1 : public QDialog
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    // With the share lookup started before the window (LancerRecherchePartage), whose
    // answer FormCreate waits for instead of asking Samba itself.
    explicit TForm1(std::future<std::string> recherche, QWidget *parent = nullptr);

    // The lookup FormCreate needs, started now on a thread of its own: main() starts it
    // before Qt, so that Samba's libraries load and the server answers while Qt starts
    // and the widgets are built.
    static std::future<std::string> LancerRecherchePartage();

    QCheckBox *CheckBoxConfirme;
    QPushButton *ButtonOk;
    QPushButton *ButtonAnnuler;
    QGroupBox *GroupBox1;
    QCheckBox *CheckBoxLocalAppData;
    QStatusBar *StatusBar1;

public slots:
    void FormCreate();
    void ButtonOkClick();
    void ButtonAnnulerClick();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool TraiteSousParc(const std::string &NomSousParc, const plateforme::Chemin &FichierModeles,
                        const plateforme::Chemin &FichierBloque, bool AvecConfirmation);

    std::future<std::string> RecherchePartage;
    std::string CheminPartage;
    std::int32_t NbFichiers = 0;
    std::int32_t NbFichiersModifies = 0;
    std::int32_t NbChangements = 0;
    // The original bytes of every file the current run rewrites, kept for --restaurer.
    std::optional<plateforme::Sauvegarde> SauvegardeExecution;

    // Tests reach the private state and TraiteSousParc through this.
    friend struct AccesTForm1;
};
