#pragma once

#include "partage/GetCheminPartage.h"
#include "plateforme/Message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What TForm1 needs of whatever shows it to the operator: the Qt window, a terminal, a
// test. A front end provides one small object per control and hands them to TForm1
// (Controles, below); the run never sees a widget.
//
// Threads: TForm1 calls these from the thread its handler runs on, which is the run's
// thread and need not be the window's. An implementation that touches widgets hands the
// call over to the window's thread itself (waiting for the answer when there is one).
// Calls come one at a time, never from two threads at once.
//
// Texts are UTF-8. A sous-parc's name is given as the listing gave it (bytes in the
// system's encoding, which may not be valid UTF-8): plateforme::TexteAffichable makes it
// displayable.

// An on/off switch the operator sets: CheckBoxConfirme, CheckBoxLocalAppData. Read when
// the run needs it, so a change made during a run counts from the next read on.
class Interrupteur
{
public:
    virtual ~Interrupteur() = default;
    virtual bool Checked() const = 0;
};

// The status bar: one line of text, replacing the one before.
class BarreEtat
{
public:
    virtual ~BarreEtat() = default;
    virtual void Afficher(std::string_view texte) = 0;
    // What the account lacks to rewrite files (plateforme::ManqueDuCompte), said once as
    // the form is created, right after the share folder; not called when it lacks nothing.
    // A front end shows it where the operator sees it before a run: beside the folder, or
    // where it says things at its start.
    virtual void AfficherManque(std::string_view texte) = 0;
};

// The modal message dialog: shows `texte` (a line feed starts a new line) with the kind's
// title and icon and the buttons in `boutons` (always in the order Oui, Non, OK, Annuler),
// waits for the operator and returns the button chosen; closing the box answers as Annuler
// would (or Non, or OK, the first present). `sousParc`: the sous-parc the message is about,
// as the listing named it; empty for the summary and for messages about the share itself.
// A rewrite put in place later, with others, reports its failure with its own sous-parc,
// an earlier one than the sous-parc the run is at (SuiviExecution::SousParc).
class DialogueMessages
{
public:
    virtual ~DialogueMessages() = default;
    virtual plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre,
                                        plateforme::Boutons boutons, std::string_view sousParc)
        = 0;
    // The button a message with `boutons` gets without anyone being asked (a run nobody
    // watches, or told to answer Oui), or none when the operator answers. A message known
    // to be answered Oui need not stop the rewrites read after it: it waits for those read
    // before it, and is shown at its turn.
    virtual std::optional<plateforme::Bouton> ReponseSansDemander(plateforme::Boutons) const { return std::nullopt; }
};

// How a click on Ok ended.
enum class IssueExecution {
    Terminee, // every sous-parc was seen
    Arretee, // the operator stopped it (Annuler at a message)
    PartageNonTrouve, // no share folder: nothing was done
    PartageInaccessible, // the share folder could not be listed: nothing was done
    DescripteursInsuffisants, // too few descriptors allowed to rewrite a file: nothing was done
};

// What a run did, for the front ends' own summary (a line, JSON, an exit status).
struct BilanExecution
{
    IssueExecution Issue = IssueExecution::Terminee;
    std::int32_t NbFichiers = 0;
    std::int32_t NbFichiersModifies = 0;
    std::int32_t NbChangements = 0;
    // The saved run that --restaurer takes to undo this one; empty when nothing was saved.
    std::string Execution;
};

// The run's progress.
class SuiviExecution
{
public:
    virtual ~SuiviExecution() = default;
    // The share was found and the run starts; it holds `dossiers` folders as counted just
    // before (folders added since may make the run meet more).
    virtual void Debut(std::size_t dossiers) = 0;
    // A folder of the share met by the listing, whether or not it is a sous-parc.
    virtual void DossierVu() = 0;
    // The sous-parc about to be looked at (the last folder met).
    virtual void SousParc(std::string_view nom) = 0;
    // The click on Ok is over, once its last message was answered: after Debut, or alone
    // when the share was not found. Not called for a click ignored because a run was on.
    virtual void Fin(const BilanExecution &bilan) = 0;
};

// Where the share TALVINOR is, asked once by FormCreate.
class RecherchePartage
{
public:
    virtual ~RecherchePartage() = default;
    virtual ReponsePartage Chercher() = 0;
};

// The window itself, which ButtonAnnulerClick closes (the program then ends).
class Fermeture
{
public:
    virtual ~Fermeture() = default;
    virtual void Fermer() = 0;
};

// Everything a front end provides, borrowed by TForm1 for its whole life.
struct Controles
{
    Interrupteur &CheckBoxConfirme;
    Interrupteur &CheckBoxLocalAppData;
    BarreEtat &StatusBar1;
    DialogueMessages &Dialogue;
    SuiviExecution &Suivi;
    RecherchePartage &Partage;
    Fermeture &Fenetre;
};
