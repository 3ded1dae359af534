#include "sousparc/TForm1.h"

#include "EstPointOuPointPoint.h"
#include "app/qt/Progression.h"
#include "app/qt/CurseurAttente.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Executions.h"
#include "plateforme/Journal.h"
#include "plateforme/ListageDossier.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/Message.h"
#include "plateforme/NombreDossiers.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "plateforme/commun/TexteAffichable.h"

#include <QCheckBox>

#include <string>

using namespace plateforme;

namespace {

// The run's line in the system log, with the name --restaurer takes to undo it.
std::string Bilan(const std::string &partage, std::int32_t lus, std::int32_t modifies, std::int32_t changements,
                  const std::string &execution, bool arretee)
{
    return "Exécution sur " + TexteAffichable(partage) + " : " + std::to_string(lus) + " fichiers Modeles.ini lus, "
        + std::to_string(modifies) + " modifiés, " + std::to_string(changements) + " changements"
        + (execution.empty() ? std::string(", rien à restaurer")
                             : ", originaux sauvegardés dans l'exécution " + execution)
        + (arretee ? ", arrêtée par l'opérateur (Annuler)" : "");
}

} // namespace

void TForm1::ButtonOkClick()
{
    // A click that reaches Ok while a run is on (through a screen reader) starts no other.
    if (Progression::enCours())
        return;
    if (CheminPartage.empty()) {
        Journaliser(Importance::Erreur, "Dossier TALVINOR non trouvé.");
        AfficherMessage("Dossier TALVINOR non trouvé.", GenreMessage::Erreur, Bouton::Ok);
        return;
    }

    const CurseurAttente attente;
    NbFichiers = 0;
    NbFichiersModifies = 0;
    NbChangements = 0;
    RangerAvantExecution(); // what a killed run left, and runs kept long enough
    SauvegardeExecution.emplace(CheminPartage);

    Progression progression(*this, *StatusBar1, NombreDossiers(CheminPartage));
    ListageDossier listage;
    if (!listage.ouvrir(CheminPartage)) {
        const std::string systeme = TexteErreurSysteme(DerniereErreur());
        Journaliser(Importance::Erreur, "Dossier TALVINOR non accessible : " + systeme);
        AfficherMessage("Dossier TALVINOR non accessible.\n" + systeme, GenreMessage::Erreur, Bouton::Ok);
        return;
    }

    // The rewrites are put in place together, in order, a few at a time (ValiderEcritures).
    LotEcritures = std::make_unique<LotRemplacements>();
    EcrituresEnAttente.clear();
    FichiersEnSuspens = 0;
    ChangementsEnSuspens = 0;

    constexpr std::uint32_t exclus = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT;
    // Both paths are reached relative to the sous-parc's open folder, and never lead out of
    // the share's. Made once: only their text changes from one sous-parc to the next.
    Chemin FichierBloque;
    Chemin FichierModeles;
    bool arretee = false; // by the operator, at a message
    while (listage.suivant()) {
        const EntreeDossier &entree = listage.entree();
        if (!(entree.attributs & FILE_ATTRIBUTE_DIRECTORY) || EstPointOuPointPoint(entree.nom))
            continue;
        progression.dossierVu();
        if (entree.attributs & exclus)
            continue;
        progression.sousParc(entree.nom);

        FichierBloque.dansSousParc(CheminPartage, listage.descripteur(), entree.nom, entree.dossier, "Bloque.tmp");
        const bool AvecConfirmation = CheckBoxConfirme->isChecked();
        FichierModeles.dansSousParc(CheminPartage, listage.descripteur(), entree.nom, entree.dossier, "Modeles.ini");

        if (!TraiteSousParc(entree.nom, FichierModeles, FichierBloque, AvecConfirmation)) {
            arretee = true;
            break;
        }
    }
    // What still waits comes before the summary: after a stop, only what came before it.
    try {
        if (!ValiderEcritures())
            arretee = true;
    } catch (...) {
        // Out of memory, say: nothing more is written, and nothing of it is kept.
        LotEcritures->abandonner();
        EcrituresEnAttente.clear();
        SauvegardeExecution->oublierEnAttente();
    }
    LotEcritures->terminer();
    LotEcritures.reset();
    // The old files just replaced are let go before the summary (within half a second of
    // their exchange, at once if someone opens them): nothing of the run is held after it.
    Quarantaine::globale().attendreVide();
    listage.fermer();
    Journaliser(
        Importance::Bilan,
        Bilan(CheminPartage, NbFichiers, NbFichiersModifies, NbChangements, SauvegardeExecution->nom(), arretee));
    SauvegardeExecution.reset();

    AfficherMessage("Nombre total de fichiers Modeles.ini : " + std::to_string(NbFichiers) + "\n"
                        + "Nombre de fichiers Modeles.ini modifiés : " + std::to_string(NbFichiersModifies) + "\n"
                        + "Nombre total de changements : " + std::to_string(NbChangements),
                    GenreMessage::Information, Bouton::Ok);
}
