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

#include <optional>
#include <string>

namespace {

constexpr int HauteurStatusBar = 19;

class CaseACocher : public Interrupteur
{
public:
    explicit CaseACocher(QCheckBox *&caseACocher)
        : case_(caseACocher)
    { }
    bool Checked() const override { return case_->isChecked(); }

private:
    QCheckBox *&case_;
};

} // namespace

struct Fenetre::Liens : BarreEtat, DialogueMessages, SuiviExecution, Fermeture
{
    explicit Liens(Fenetre &fenetre, std::future<ReponsePartage> recherche)
        : fenetre(fenetre)
        , confirme(fenetre.CheckBoxConfirme)
        , localAppData(fenetre.CheckBoxLocalAppData)
        , recherche(std::move(recherche))
    { }

    Controles controles() { return {confirme, localAppData, *this, *this, *this, recherche, *this}; }

    void Afficher(std::string_view texte) override
    {
        fenetre.StatusBar1->showMessage(QString::fromUtf8(texte.data(), qsizetype(texte.size())));
    }

    // The dialog; while a run is on, Progression shows first which sous-parc the run is at.
    plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                std::string_view) override
    {
        return plateforme::AfficherMessage(texte, genre, boutons);
    }

    void Debut(std::size_t dossiers) override
    {
        attente.emplace();
        progression.emplace(fenetre, *fenetre.StatusBar1, dossiers);
    }
    void DossierVu() override { progression->dossierVu(); }
    void SousParc(std::string_view nom) override { progression->sousParc(std::string(nom)); }
    void Fin(const BilanExecution &) override
    {
        progression.reset();
        attente.reset();
    }

    void Fermer() override { fenetre.close(); }

    Fenetre &fenetre;
    CaseACocher confirme;
    CaseACocher localAppData;
    RecherchePartageSamba recherche;
    std::optional<plateforme::CurseurAttente> attente;
    std::optional<Progression> progression;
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

    ChargerPolices();
    QFont police(QStringLiteral("Tahoma"));
    police.setPixelSize(11);
    police.setStyleHint(QFont::SansSerif);
    setFont(police);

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

    // The status bar is placed by resizeEvent, along the bottom edge.
    resize(550, 186);

    connect(ButtonOk, &QPushButton::clicked, this, &Fenetre::ButtonOkClick);
    connect(ButtonAnnuler, &QPushButton::clicked, this, &Fenetre::ButtonAnnulerClick);

    // Its FormCreate shows the share folder in the status bar.
    Form1_ = std::make_unique<TForm1>(Liens_->controles());
}

Fenetre::~Fenetre() = default;

std::future<ReponsePartage> Fenetre::LancerRecherchePartage() { return RecherchePartageSamba::Lancer(); }

void Fenetre::FormCreate() { Form1_->FormCreate(); }

void Fenetre::ButtonOkClick() { Form1_->ButtonOkClick(); }

void Fenetre::ButtonAnnulerClick() { Form1_->ButtonAnnulerClick(); }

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
