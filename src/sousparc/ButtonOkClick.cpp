#include "sousparc/TForm1.h"

#include "EstPointOuPointPoint.h"
#include "plateforme/Capacites.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Executions.h"
#include "plateforme/Journal.h"
#include "plateforme/ListageDossier.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/Message.h"
#include "plateforme/NombreDossiers.h"
#include "plateforme/commun/TexteAffichable.h"

#include <string>
#include <vector>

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
    if (EnCours.exchange(true))
        return;
    struct FinDeRun
    {
        std::atomic<bool> &enCours;
        ~FinDeRun() { enCours = false; }
    } finDeRun {EnCours};

    if (CheminPartage.empty()) {
        Journaliser(Importance::Erreur, "Dossier TALVINOR non trouvé.");
        Dialogue.Afficher("Dossier TALVINOR non trouvé.", GenreMessage::Erreur, Bouton::Ok, {});
        Suivi.Fin({IssueExecution::PartageNonTrouve, 0, 0, 0, {}});
        return;
    }

    Suivi.Debut(NombreDossiers(CheminPartage));
    // What the account can do is looked at once, for the whole run; what it lacks was said
    // when the form was created, and goes to the record once per run that would write.
    const std::string manque = ManqueDuCompte(ReleverCapacites());
    if (!manque.empty() && CheckBoxLocalAppData.Checked())
        Journaliser(Importance::Avertissement, manque);
    NbFichiers = 0;
    NbFichiersModifies = 0;
    NbChangements = 0;
    RangerAvantExecution(); // what a killed run left, and runs kept long enough
    SauvegardeExecution.emplace(CheminPartage);

    ListageDossier listage;
    if (!listage.ouvrir(CheminPartage)) {
        const std::string systeme = TexteErreurSysteme(DerniereErreur());
        Journaliser(Importance::Erreur, "Dossier TALVINOR non accessible : " + systeme);
        Dialogue.Afficher("Dossier TALVINOR non accessible.\n" + systeme, GenreMessage::Erreur, Bouton::Ok, {});
        Suivi.Fin({IssueExecution::PartageInaccessible, 0, 0, 0, {}});
        return;
    }

    // Under a limit that leaves no room for one rewrite, every file would fail for want of
    // descriptors: said once, before anything is read.
    const BudgetDescripteurs &descripteurs = BudgetDescripteursEcriture();
    if (CheckBoxLocalAppData.Checked() && !descripteurs.suffisant()) {
        const std::string texte = "Trop peu de fichiers ouverts permis à ce programme (limite : "
            + std::to_string(descripteurs.limite) + ") pour réécrire les fichiers Modeles.ini : il en faut au moins "
            + std::to_string(descripteurs.requis) + ". Aucun fichier n'a été modifié.";
        Journaliser(Importance::Erreur, texte);
        Dialogue.Afficher(texte, GenreMessage::Erreur, Bouton::Ok, {});
        Suivi.Fin({IssueExecution::DescripteursInsuffisants, 0, 0, 0, {}});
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
        Suivi.DossierVu();
        if (entree.attributs & exclus)
            continue;
        Suivi.SousParc(entree.nom);

        FichierBloque.dansSousParc(CheminPartage, listage.descripteur(), entree.nom, entree.dossier, "Bloque.tmp");
        const bool AvecConfirmation = CheckBoxConfirme.Checked();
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
    // The old files just replaced are settled before the summary: nothing of the run is held
    // after it, and what another program wrote into one after its exchange is reported.
    const std::vector<std::string> anciens = AttendreAnciensLiberes();
    std::string anciensTexte;
    for (const std::string &ligne : anciens) {
        Journaliser(Importance::Avertissement, ligne);
        anciensTexte += "\n" + ligne;
    }
    listage.fermer();
    const std::string execution = SauvegardeExecution->nom();
    Journaliser(Importance::Bilan,
                Bilan(CheminPartage, NbFichiers, NbFichiersModifies, NbChangements, execution, arretee));
    SauvegardeExecution.reset();

    Dialogue.Afficher("Nombre total de fichiers Modeles.ini : " + std::to_string(NbFichiers) + "\n"
                          + "Nombre de fichiers Modeles.ini modifiés : " + std::to_string(NbFichiersModifies) + "\n"
                          + "Nombre total de changements : " + std::to_string(NbChangements) + anciensTexte,
                      GenreMessage::Information, Bouton::Ok, {});
    Suivi.Fin({arretee ? IssueExecution::Arretee : IssueExecution::Terminee, NbFichiers, NbFichiersModifies,
               NbChangements, execution});
}
