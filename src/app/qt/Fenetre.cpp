#include "app/qt/Fenetre.h"

#include "app/qt/Apparence.h"
#include "app/qt/CurseurAttente.h"
#include "app/qt/DialogueMessage.h"
#include "app/qt/Progression.h"
#include "partage/samba/RecherchePartageSamba.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>

#include <atomic>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr int HauteurStatusBar = 19;

// A check box as the run reads it: its state as the window shows it, kept by the box's
// own signal on the window's thread, so that the run's thread never touches the widget.
class CaseACocher : public Interrupteur
{
public:
    void suivre(QCheckBox *caseACocher)
    {
        coche_ = caseACocher->isChecked();
        QObject::connect(caseACocher, &QCheckBox::toggled, caseACocher, [this](bool coche) { coche_ = coche; });
    }
    bool Checked() const override { return coche_; }

private:
    std::atomic<bool> coche_ = false;
};

// Runs `action` on `objet`'s thread, the window's, and waits for it; at once when called
// there. What it throws is thrown again in the caller.
template <typename Action>
void SurLeFilDe(QObject &objet, Action &&action)
{
    if (QThread::currentThread() == objet.thread()) {
        action();
        return;
    }
    std::exception_ptr erreur;
    QMetaObject::invokeMethod(
        &objet,
        [&] {
            try {
                action();
            } catch (...) {
                erreur = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (erreur)
        std::rethrow_exception(erreur);
}

} // namespace

// The widgets as the form's controls. The form calls them from the run's thread
// (ButtonOkClick runs it on a thread of its own): whatever touches a widget is done on
// the window's thread, the run waiting for it.
struct Fenetre::Liens : BarreEtat, DialogueMessages, SuiviExecution, Fermeture
{
    explicit Liens(Fenetre &fenetre, std::future<ReponsePartage> recherche)
        : fenetre(fenetre)
        , recherche(std::move(recherche))
    { }

    Controles controles() { return {confirme, localAppData, *this, *this, *this, recherche, *this}; }

    void Afficher(std::string_view texte) override
    {
        SurLeFilDe(fenetre,
                   [&] { fenetre.StatusBar1->showMessage(QString::fromUtf8(texte.data(), qsizetype(texte.size()))); });
    }

    // Beside the share folder, which the operator reads before a run; whole in the bar's
    // tooltip, where a narrow window cuts it.
    void AfficherManque(std::string_view texte) override
    {
        SurLeFilDe(fenetre, [&] {
            const QString manque = QString::fromUtf8(texte.data(), qsizetype(texte.size()));
            fenetre.StatusBar1->showMessage(fenetre.StatusBar1->currentMessage() + QStringLiteral(" — ") + manque);
            fenetre.StatusBar1->setToolTip(manque);
        });
    }

    // The dialog; while a run is on, Progression shows first which sous-parc the run is at.
    plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                std::string_view) override
    {
        plateforme::Bouton reponse = plateforme::Bouton::Annuler;
        SurLeFilDe(fenetre, [&] { reponse = plateforme::AfficherMessage(texte, genre, boutons); });
        return reponse;
    }

    // The wait cursor and the progress come with the click on Ok (ButtonOkClick), before
    // the run's thread starts, so that no input reaches the window meanwhile; a run started
    // on the window's thread itself (the form's own handler, in tests) gets them here.
    void Debut(std::size_t dossiers) override
    {
        if (progression) {
            progression->dossiers(dossiers);
            return;
        }
        SurLeFilDe(fenetre, [&] {
            attente.emplace();
            progression.emplace(fenetre, *fenetre.StatusBar1, dossiers);
        });
        propres = true;
    }
    void DossierVu() override { progression->dossierVu(); }
    void SousParc(std::string_view nom) override { progression->sousParc(std::string(nom)); }
    void Fin(const BilanExecution &) override
    {
        if (!propres)
            return;
        propres = false;
        SurLeFilDe(fenetre, [&] {
            progression.reset();
            attente.reset();
        });
    }

    void Fermer() override
    {
        SurLeFilDe(fenetre, [&] { fenetre.close(); });
    }

    Fenetre &fenetre;
    CaseACocher confirme;
    CaseACocher localAppData;
    RecherchePartageSamba recherche;
    std::optional<plateforme::CurseurAttente> attente;
    std::optional<Progression> progression;
    bool propres = false; // made by Debut, not by ButtonOkClick
};

Fenetre::Fenetre(QWidget *parent)
    : Fenetre(std::future<ReponsePartage>(), parent)
{ }

Fenetre::Fenetre(std::future<ReponsePartage> recherche, QWidget *parent)
    : QDialog(parent, Qt::Window)
    , Liens_(std::make_unique<Liens>(*this, std::move(recherche)))
{
    setWindowTitle(QStringLiteral("Modification des fichiers Modeles.ini"));
    setWindowIcon(IconeProgramme());

    setFont(PoliceFenetre());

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

    auto *style = new StyleFenetre;
    style->setParent(this);
    GroupBox1->setStyle(style);
    StatusBar1->setStyle(style);

    setTabOrder(CheckBoxConfirme, ButtonOk);
    setTabOrder(ButtonOk, ButtonAnnuler);
    setTabOrder(ButtonAnnuler, CheckBoxLocalAppData);

    // The status bar is placed by resizeEvent, along the bottom edge. The components keep
    // their places whatever the size: any smaller, Ok and Annuler would be cut off.
    resize(550, 186);
    setMinimumSize(550, 186);

    Liens_->confirme.suivre(CheckBoxConfirme);
    Liens_->localAppData.suivre(CheckBoxLocalAppData);
    connect(ButtonOk, &QPushButton::clicked, this, &Fenetre::ButtonOkClick);
    connect(ButtonAnnuler, &QPushButton::clicked, this, &Fenetre::ButtonAnnulerClick);

    // Its FormCreate shows the share folder in the status bar.
    Form1_ = std::make_unique<TForm1>(Liens_->controles());
}

Fenetre::~Fenetre() = default;

std::future<ReponsePartage> Fenetre::LancerRecherchePartage() { return RecherchePartageSamba::Lancer(); }

void Fenetre::FormCreate() { Form1_->FormCreate(); }

void Fenetre::ButtonOkClick()
{
    // A click that reaches Ok while a run is on (through a screen reader) starts no other.
    if (Liens_->progression)
        return;
    // The run reads, writes and flushes on a thread of its own: the window keeps repainting
    // and answering screen readers, and shows the progress and the messages.
    Liens_->attente.emplace();
    Liens_->progression.emplace(*this, *StatusBar1, 0);
    try {
        Liens_->progression->executer([this] { Form1_->ButtonOkClick(); });
    } catch (...) {
        Liens_->progression.reset();
        Liens_->attente.reset();
        throw;
    }
    // After the summary: the status bar's text back, the normal cursor.
    Liens_->progression.reset();
    Liens_->attente.reset();
}

void Fenetre::ButtonAnnulerClick()
{
    // Without effect during a run, like any input on the window.
    if (Liens_->progression)
        return;
    Form1_->ButtonAnnulerClick();
}

void Fenetre::keyPressEvent(QKeyEvent *event)
{
    // QDialog would reject() on Escape; here Escape presses Annuler, whose handler closes.
    if (event->matches(QKeySequence::Cancel)) {
        ButtonAnnuler->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Fenetre::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    StatusBar1->setGeometry(0, height() - HauteurStatusBar, width(), HauteurStatusBar);
}
