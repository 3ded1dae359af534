#pragma once

#include "partage/GetCheminPartage.h"
#include "plateforme/linux/noms/Chemin.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/Sauvegarde.h"

#include <QDialog>

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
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
    explicit TForm1(std::future<ReponsePartage> recherche, QWidget *parent = nullptr);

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
    // Puts the run's waiting rewrites in place, in order, each with its counters, record
    // and message as if it had been written when it was read. False when the operator
    // stopped the run at one of them.
    bool ValiderEcritures();

    std::future<ReponsePartage> RecherchePartage;
    std::string CheminPartage;
    std::int32_t NbFichiers = 0;
    std::int32_t NbFichiersModifies = 0;
    std::int32_t NbChangements = 0;
    // The original bytes of every file the current run rewrites, kept for --restaurer.
    std::optional<plateforme::Sauvegarde> SauvegardeExecution;

    // During a run, the rewrites made ready and not yet in place (see ValiderEcritures),
    // and what each is to count: the sous-parcs read since the one before, itself included.
    struct EcritureEnAttente
    {
        std::string NomSousParc;
        std::string Fichier; // shown in the record
        std::int32_t Fichiers;
        std::int32_t Changements;
        std::size_t Lignes; // its own replaced lines
    };
    std::unique_ptr<plateforme::LotRemplacements> LotEcritures;
    std::deque<EcritureEnAttente> EcrituresEnAttente;
    // Read after the last waiting rewrite: counted once it is in place.
    std::int32_t FichiersEnSuspens = 0;
    std::int32_t ChangementsEnSuspens = 0;

    // Tests reach the private state and TraiteSousParc through this.
    friend struct AccesTForm1;
};
