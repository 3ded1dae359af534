#include "ExecutionTerminal.h"

#include "partage/samba/RecherchePartageSamba.h"
#include "plateforme/commun/TexteAffichable.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "sousparc/Controles.h"
#include "sousparc/TForm1.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

namespace {

class Case : public Interrupteur
{
public:
    explicit Case(const bool &etat)
        : etat_(etat)
    { }
    bool Checked() const override { return etat_; }

private:
    const bool &etat_;
};

// The front end's side of TForm1, in the terminal. The status bar is shown once, when
// the share folder is known (FormCreate); during the run the progress line replaces it.
class Controleur : public BarreEtat,
                   public DialogueMessages,
                   public SuiviExecution,
                   public RecherchePartage,
                   public Fermeture
{
public:
    Controleur(SessionTerminal &session, std::future<ReponsePartage> recherche)
        : session_(session)
        , recherche_(std::move(recherche))
    { }

    bool action = false;
    bool confirmation = true;
    std::string texteBarre;
    std::string manque;
    std::optional<std::string> dossier;

    void Afficher(std::string_view texte) override
    {
        if (texteBarre.empty())
            texteBarre = texte;
    }
    void AfficherManque(std::string_view texte) override { manque = texte; }

    plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                std::string_view sousParc) override
    {
        return session_.Afficher(texte, genre, boutons,
                                 sousParc.empty() ? std::nullopt
                                                  : std::optional(plateforme::TexteAffichable(sousParc)));
    }

    std::optional<plateforme::Bouton> ReponseSansDemander(plateforme::Boutons boutons) const override
    {
        return session_.ReponseSansDemander(boutons);
    }

    void Debut(std::size_t dossiers) override { session_.DebutParcours(dossiers); }
    void DossierVu() override { session_.DossierVu(); }
    void SousParc(std::string_view nom) override { session_.SousParc(nom); }
    void Fin(const ::BilanExecution &bilan) override
    {
        BilanExecution b;
        b.fichiers = bilan.NbFichiers;
        b.modifies = bilan.NbFichiersModifies;
        b.changements = bilan.NbChangements;
        b.execution = bilan.Execution;
        b.arretee = bilan.Issue == IssueExecution::Arretee;
        session_.FinParcours(b);
    }

    ReponsePartage Chercher() override
    {
        ReponsePartage reponse = recherche_.Chercher();
        if (!reponse.chemin.empty())
            dossier = plateforme::TexteAffichable(reponse.chemin);
        return reponse;
    }

    void Fermer() override { }

private:
    SessionTerminal &session_;
    RecherchePartageSamba recherche_;
};

} // namespace

int ExecuterTerminal(const OptionsTerminal &options)
{
    // System error texts in the user's language; names shown as UTF-8 whatever the locale.
    std::setlocale(LC_ALL, "");
    if (std::string_view(::nl_langinfo(CODESET)) != "UTF-8")
        std::setlocale(LC_CTYPE, "C.UTF-8");
    (void)plateforme::ReleverLimiteDescripteurs();

    // The lookup first, in a process of its own, before the terminal is put in single-key
    // mode: Samba's libraries load and the server answers meanwhile.
    auto recherche = RecherchePartageSamba::Lancer();
    SessionTerminal session(options, STDIN_FILENO, stdout, stderr);
    Controleur controleur(session, std::move(recherche));
    Case confirme(controleur.confirmation);
    Case action(controleur.action);
    // FormCreate runs here: the share folder, shown by the status bar, is known after it.
    TForm1 Form1(Controles {confirme, action, controleur, controleur, controleur, controleur, controleur});
    if (!session.Debut(controleur.texteBarre, controleur.dossier, controleur.manque))
        return session.Terminer();
    controleur.action = session.Action();
    controleur.confirmation = session.Confirmation();
    Form1.ButtonOkClick();
    return session.Terminer();
}

} // namespace terminal
