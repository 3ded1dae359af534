#pragma once

#include "plateforme/Chemin.h"
#include "plateforme/Journal.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/Sauvegarde.h"
#include "sousparc/Controles.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The program's one form: the run's switches, the share folder found at start, the run
// over the sous-parcs and the rewrite of each one's Modeles.ini, with their counters and
// every message. The controls are a front end's (Controles.h): the Qt window, a terminal
// or a test, each showing the same run.
class TForm1
{
public:
    // FormCreate runs as the form is created: the controls must be ready.
    explicit TForm1(const Controles &controles);
    TForm1(const TForm1 &) = delete;
    TForm1 &operator=(const TForm1 &) = delete;

    Interrupteur &CheckBoxConfirme;
    Interrupteur &CheckBoxLocalAppData;
    BarreEtat &StatusBar1;

    void FormCreate();
    // The run; a click that comes while a run is on (from another thread, or through a
    // screen reader) starts no other.
    void ButtonOkClick();
    void ButtonAnnulerClick();

private:
    bool TraiteSousParc(const std::string &NomSousParc, const plateforme::Chemin &FichierModeles,
                        const plateforme::Chemin &FichierBloque, bool AvecConfirmation);
    // Puts the run's waiting rewrites in place, in order, each with its counters, record
    // and message as if it had been written when it was read. False when the operator
    // stopped the run at one of them. `EnFond`: only those whose flush was started by the
    // call before; the flush of the others is started, and goes on while the run reads on.
    bool ValiderEcritures(bool EnFond = false);
    // A message about the sous-parc being read, asking whether to go on, with its record
    // line. When its answer is known to be Oui and rewrites wait, it waits behind them;
    // otherwise it is shown once they are in place. False when the run stops.
    bool Signaler(plateforme::Importance Importance, std::string Journal, std::string Texte,
                  plateforme::GenreMessage Genre, std::string_view SousParc);

    DialogueMessages &Dialogue;
    SuiviExecution &Suivi;
    RecherchePartage &Partage;
    Fermeture &Fenetre;

    std::atomic<bool> EnCours = false;
    std::string CheminPartage;
    std::int32_t NbFichiers = 0;
    std::int32_t NbFichiersModifies = 0;
    std::int32_t NbChangements = 0;
    // The original bytes of every file the current run rewrites, kept for --restaurer.
    std::optional<plateforme::Sauvegarde> SauvegardeExecution;

    // During a run, the rewrites made ready and not yet in place (see ValiderEcritures),
    // and what each is to count: the sous-parcs read since the one before, itself included.
    // A message about a later sous-parc, shown right after the rewrite it waits behind,
    // with its record line and what was read between the two.
    struct MessageDiffere
    {
        std::string Texte;
        plateforme::GenreMessage Genre;
        plateforme::Boutons Boutons;
        std::string SousParc;
        std::optional<std::pair<plateforme::Importance, std::string>> Journal;
        std::int32_t Fichiers;
        std::int32_t Changements;
    };
    // A rewrite as it may be made again from a new read of its file, should the file be
    // found changed since it was read. Its paths stay valid while it waits: reached from
    // the share's folder, open for the whole run.
    struct Reecriture
    {
        std::string SousParc; // as listed, for the dialog
        std::string NomSousParc; // displayable
        std::string Fichier; // shown in the record
        plateforme::Chemin Modeles;
        plateforme::Chemin Bloque;
        const plateforme::ChoixLignes *Choix = nullptr;
        // The operator was asked and answered Oui, for these lines replaced (not known for a
        // file read as a flow).
        bool Confirme = false;
        std::optional<std::vector<std::size_t>> LignesConfirmees;
        // Marked in use while its own confirmation was on screen: written all the same, as a
        // file on its own would be.
        bool MarqueAccepte = false;
    };
    struct EcritureEnAttente
    {
        std::string SousParc; // as listed, for the dialog
        std::string NomSousParc; // displayable
        std::string Fichier; // shown in the record
        std::int32_t Fichiers;
        std::int32_t Changements;
        std::size_t Lignes; // its own replaced lines
        std::vector<MessageDiffere> Ensuite;
        std::shared_ptr<Reecriture> Reprise;
    };
    // After the rewrite of `r` failed with `code`: a file changed since it was read
    // (another program's write) is read again, with its marker, and rewritten on its own, a
    // few times; otherwise, or when it keeps changing, the write error is shown. `lignes`:
    // the lines it counted as replaced, counted again as they now are. True to go on.
    bool ApresEchec(Reecriture &r, std::size_t lignes, int code);
    static plateforme::VerificationFinale VerifierMarqueur(const std::shared_ptr<Reecriture> &r);
    // Takes `message` to be shown right after the last rewrite waiting now, with what was
    // read since, when some wait and its answer is known to be Oui; false otherwise (it is
    // left as it is, to be shown now).
    bool Differer(MessageDiffere &message);
    // Records `message` and shows it; true when answered Oui.
    bool Montrer(const MessageDiffere &message);
    std::unique_ptr<plateforme::LotRemplacements> LotEcritures;
    std::deque<EcritureEnAttente> EcrituresEnAttente;
    // Read after the last waiting rewrite: counted once it is in place.
    std::int32_t FichiersEnSuspens = 0;
    std::int32_t ChangementsEnSuspens = 0;

    // Tests reach the private state and TraiteSousParc through this.
    friend struct AccesTForm1;
};
