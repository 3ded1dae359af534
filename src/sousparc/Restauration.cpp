#include "Restauration.h"

#include "plateforme/Capacites.h"
#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Executions.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/Journal.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/ListeLignes.h"
#include "plateforme/commun/TexteAffichable.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

using namespace plateforme;

namespace {

enum class Etat { Restaure, DejaOrigine, NonRestaure };

struct Resultat
{
    Resultat(Etat etat_, std::string raison_ = {}, std::string note_ = {})
        : etat(etat_)
        , raison(std::move(raison_))
        , note(std::move(note_))
    { }

    Etat etat;
    std::string raison; // why it was not restored
    std::string note; // for a simulation: what the read would do first
};

// Where the restore may write, what it has to check with, and whether it only says so.
struct Contexte
{
    const std::string &partage; // the share folder, as the lookup gives it now
    int dossierPartage;
    const ExecutionOuverte &execution;
    bool simuler;
};

std::string RaisonLecture(int code)
{
    if (code == EXDEV)
        return "le fichier est un lien qui mène hors du partage : il n'est pas suivi";
    return "erreur en lisant le fichier : " + TexteErreurSysteme(code);
}

Resultat Restaurer(const Contexte &c, const FichierSauvegarde &fichier)
{
    // Only where a run writes: the Modeles.ini of a sous-parc of the share as it is now,
    // whatever the manifest says.
    if (fichier.chemin != c.partage + "/" + fichier.sousParc + "/Modeles.ini") {
        if (!fichier.chemin.starts_with(c.partage + "/"))
            return {Etat::NonRestaure, "hors du dossier du partage TALVINOR (" + TexteAffichable(c.partage) + ")"};
        return {Etat::NonRestaure, "ce n'est pas le Modeles.ini du sous-parc " + TexteAffichable(fichier.sousParc)};
    }
    Descripteur dossier;
    Chemin chemin, bloque;
    if (!OuvrirSousParc(c.partage, c.dossierPartage, fichier.sousParc, dossier, chemin, bloque)) {
        const int code = DerniereErreur();
        if (code == EINVAL)
            return {Etat::NonRestaure, "ce n'est pas le Modeles.ini d'un sous-parc du partage"};
        if (code == ELOOP || code == EXDEV)
            return {Etat::NonRestaure, "le sous-parc est un lien symbolique : il n'est pas suivi"};
        return {Etat::NonRestaure, RaisonLecture(code)};
    }

    // The sous-parc is in use: its files are not ours to change now, as during a run.
    if (FichierExiste(bloque))
        return {Etat::NonRestaure, "le sous-parc est actuellement utilisé"};

    ListeLignes lignes;
    FichierLu lu;
    if (MeneHorsDuPartage(chemin))
        return {Etat::NonRestaure, RaisonLecture(EXDEV)};
    std::string actuelle, note;
    if (c.simuler) {
        // A read puts back what an interrupted write left: the file is taken as that would
        // leave it, and nothing is read through a run's read, which would do it.
        ApercuReprise apercu;
        if (!ApercevoirReprise(chemin, apercu))
            return {Etat::NonRestaure, RaisonLecture(DerniereErreur())};
        if (apercu.issue == ApercuReprise::Issue::Retablie) {
            actuelle = apercu.empreinte;
            note = "Écriture interrompue du Modeles.ini du sous-parc " + TexteAffichable(fichier.sousParc)
                + " : son journal serait d'abord appliqué, remettant le fichier dans son état d'avant cette "
                  "écriture";
        } else if (!EmpreinteDuFichier(chemin, actuelle)) {
            return {Etat::NonRestaure, RaisonLecture(DerniereErreur())};
        } else if (apercu.issue == ApercuReprise::Issue::Retire) {
            note = "Reste d'une écriture interrompue à côté du Modeles.ini du sous-parc "
                + TexteAffichable(fichier.sousParc) + " : il serait retiré";
        }
    } else {
        if (!LireFichier(chemin, lignes, lu))
            return {Etat::NonRestaure, RaisonLecture(DerniereErreur())};
        // A file read as a flow was not kept: its hash is taken from it. Should it change
        // meanwhile, the write below, which checks it is still the one read, refuses it.
        if (!lignes.enFlux())
            actuelle = Empreinte(lignes.contenuOriginal());
        else if (!EmpreinteDuFichier(chemin, actuelle))
            return {Etat::NonRestaure, RaisonLecture(DerniereErreur())};
    }
    if (actuelle == fichier.empreinteOriginale)
        return {Etat::DejaOrigine, {}, note};
    if (actuelle != fichier.empreinteNouvelle)
        return {Etat::NonRestaure, "le fichier a été modifié depuis l'exécution", note};

    Descripteur copie;
    std::string refus;
    if (!c.execution.ouvrirCopie(fichier, copie, refus)) {
        if (DerniereErreur() == EPERM)
            return {Etat::NonRestaure, "copie d'origine refusée : " + TexteAffichable(fichier.copie) + " " + refus};
        return {Etat::NonRestaure, "copie d'origine illisible : " + TexteErreurSysteme(DerniereErreur())};
    }
    if (!CopieIntacte(copie.get(), fichier.tailleOriginale, fichier.empreinteOriginale))
        return {Etat::NonRestaure, "copie d'origine altérée", note};
    // Said as the write would say it: a file this account cannot guard is not written.
    if (c.simuler && !GardePossible(fichier.chemin))
        return {Etat::NonRestaure, "erreur en écrivant le fichier : " + TexteErreurSysteme(DerniereErreur()), note};
    if (c.simuler)
        return {Etat::Restaure, {}, note};

    const NouveauContenu original = ContenuDeCopie(copie.get(), fichier.tailleOriginale, fichier.empreinteOriginale);
    if (!RemplacerFichier(chemin, lu, lignes.contenuOriginal(), original))
        return {Etat::NonRestaure, "erreur en écrivant le fichier : " + TexteErreurSysteme(DerniereErreur())};
    return {Etat::Restaure, {}};
}

// The store opened, or why not through `erreur`; `absente` when there is none yet.
bool OuvrirMagasin(MagasinExecutions &magasin, bool &absente, const std::function<void(const std::string &)> &erreur)
{
    absente = false;
    if (magasin.ouvrir())
        return true;
    const int code = DerniereErreur();
    if (code == ENOENT)
        absente = true;
    else if (code == EPERM)
        erreur("refus : " + magasin.refus()
               + " ; seules les exécutions sauvegardées par l'utilisateur qui lance la commande, dans un dossier que "
                 "lui seul peut modifier, sont lues (XDG_STATE_HOME ou HOME d'un autre utilisateur, sudo -E ?).");
    else
        erreur("impossible de lire " + TexteAffichable(magasin.racine()) + " : " + TexteErreurSysteme(code));
    return false;
}

// Why run `nom` could not be opened, for `erreur`.
std::string RaisonExecution(const MagasinExecutions &magasin, const std::string &nom, int code)
{
    switch (code) {
    case ENOENT: return "exécution inconnue : " + TexteAffichable(nom);
    case EPERM: return "refus : " + magasin.refus() + " ; l'exécution " + TexteAffichable(nom) + " n'est pas lue.";
    case EWOULDBLOCK:
        return "l'exécution " + TexteAffichable(nom)
            + " est tenue par un autre processus (une exécution en cours, ou une restauration) : réessayez une fois "
              "qu'il a terminé.";
    default: return "impossible de lire l'exécution " + TexteAffichable(nom) + " : " + TexteErreurSysteme(code);
    }
}

std::string Pluriel(std::size_t n, const char *singulier, const char *pluriel)
{
    return std::to_string(n) + " " + (n > 1 ? pluriel : singulier);
}

} // namespace

bool RestaurerExecution(const std::string &demandee, bool simuler, const std::function<std::string()> &cheminPartage,
                        const std::function<void(const std::string &)> &dire,
                        const std::function<void(const std::string &)> &erreur)
{
    MagasinExecutions magasin;
    bool absente = false;
    if (!OuvrirMagasin(magasin, absente, erreur)) {
        if (absente)
            erreur(demandee.empty() ? "aucune exécution sauvegardée dans " + TexteAffichable(magasin.racine()) + "."
                                    : "exécution inconnue : " + TexteAffichable(demandee));
        return false;
    }
    // What a kill left is settled first; a simulation changes nothing, and takes each such
    // file as that would settle it.
    bool retireeVide = false;
    if (!simuler)
        magasin.ranger([&](const std::string &nom, const std::string &) { retireeVide |= nom == demandee; });

    std::string execution = demandee;
    if (execution.empty()) {
        // A run that saved nothing, or whose every file is known not to have been written,
        // hides nothing: the last run that holds files is the one to put back.
        std::vector<Execution> executions;
        (void)magasin.lister(executions, simuler);
        const auto derniere = std::find_if(executions.rbegin(), executions.rend(),
                                           [](const Execution &e) { return e.nombreFichiers > 0 || !e.refus.empty(); });
        if (derniere != executions.rend() && !derniere->refus.empty()) {
            erreur("refus : " + derniere->refus + " ; l'exécution " + derniere->nom + " n'est pas lue.");
            return false;
        }
        if (derniere == executions.rend()) {
            erreur("aucune exécution sauvegardée dans " + TexteAffichable(magasin.racine()) + ".");
            return false;
        }
        execution = derniere->nom;
        dire("Dernière exécution ayant sauvegardé des fichiers : " + execution + " (" + DateLocale(derniere->date)
             + ")");
    }

    // A run killed before it had rewritten anything: the tidying removes it (a simulation
    // says it would).
    const std::string rienARestaurer = "l'exécution " + TexteAffichable(execution)
        + " n'a laissé aucun fichier à restaurer (arrêtée avant d'en avoir réécrit un)";
    if (retireeVide) {
        erreur(rienARestaurer + " : elle a été retirée.");
        return false;
    }
    ExecutionOuverte ouverte;
    if (!magasin.ouvrirExecution(execution, ouverte, simuler)) {
        erreur(RaisonExecution(magasin, execution, DerniereErreur()));
        return false;
    }
    // Its manifest cut before its first line was whole: nothing was saved.
    if (ouverte.version == 0) {
        erreur("l'exécution " + TexteAffichable(execution)
               + " n'a sauvegardé aucun fichier (arrêtée avant sa première copie) : rien à restaurer.");
        return false;
    }
    if (simuler && !ouverte.fichiers.empty()
        && std::all_of(ouverte.fichiers.begin(), ouverte.fichiers.end(),
                       [](const FichierSauvegarde &f) { return !f.fait && ReglerEntree(f) == Reglement::NonEcrit; })) {
        erreur(rienARestaurer + " : la restauration la retirerait.");
        return false;
    }

    // Files are put back only beneath the share folder as it is found now, the way the
    // window finds it.
    const std::string partage = cheminPartage();
    if (partage.empty()) {
        erreur("Dossier TALVINOR non trouvé : rien n'est restauré, seul un fichier du partage peut l'être.");
        return false;
    }
    Descripteur dossierPartage;
    if (!OuvrirDossier(partage, dossierPartage)) {
        erreur("Dossier TALVINOR non accessible (" + TexteAffichable(partage)
               + ") : " + TexteErreurSysteme(DerniereErreur()));
        return false;
    }
    const Contexte contexte {partage, dossierPartage.get(), ouverte, simuler};

    dire(std::string(simuler ? "Simulation de la restauration" : "Restauration") + " de l'exécution " + execution
         + " :");
    if (!ouverte.partage.empty() && ouverte.partage != partage)
        dire("Dossier du partage lors de l'exécution : " + TexteAffichable(ouverte.partage)
             + " ; dossier TALVINOR actuel : " + TexteAffichable(partage));
    // Once, before the files it keeps from being written, each of which also says why.
    if (const std::string manque = ManqueDuCompte(ReleverCapacites()); !manque.empty())
        erreur(manque + ".");
    std::size_t restaures = 0, deja = 0, refuses = 0;
    for (FichierSauvegarde &fichier : ouverte.fichiers) {
        const std::string quoi
            = "sous-parc " + TexteAffichable(fichier.sousParc) + " (" + TexteAffichable(fichier.chemin) + ")";
        Resultat resultat {Etat::NonRestaure, {}};
        // Written or not, the run could not tell: a simulation settles it as the restore's
        // tidying would; what cannot be settled is not put back.
        const Reglement reglement = fichier.fait ? Reglement::Ecrit : ReglerEntree(fichier);
        if (reglement == Reglement::NonEcrit)
            continue;
        if (reglement == Reglement::Inconnu)
            resultat.raison = "impossible de savoir si l'exécution l'a écrit : " + RaisonLecture(DerniereErreur());
        else
            resultat = Restaurer(contexte, fichier);
        if (!resultat.note.empty())
            dire(resultat.note);

        switch (resultat.etat) {
        case Etat::Restaure:
            ++restaures;
            if (simuler) {
                dire("Serait restauré : " + quoi);
                break;
            }
            dire("Restauré : " + quoi);
            Journaliser(Importance::Changement, "Modeles.ini restauré : " + quoi + ", exécution " + execution);
            if (!ouverte.noterRestaure(fichier))
                dire("(non noté comme restauré dans le manifeste : " + TexteErreurSysteme(DerniereErreur()) + ")");
            break;
        case Etat::DejaOrigine:
            ++deja;
            dire("Déjà dans son état d'origine : " + quoi);
            if (!simuler && !fichier.restaure)
                (void)ouverte.noterRestaure(fichier);
            break;
        case Etat::NonRestaure:
            ++refuses;
            dire((simuler ? "Ne serait pas restauré : " : "Non restauré : ") + quoi + " : " + resultat.raison);
            if (!simuler)
                Journaliser(Importance::Erreur,
                            "Modeles.ini non restauré : " + quoi + " : " + resultat.raison + ", exécution "
                                + execution);
            break;
        }
    }
    if (simuler) {
        dire("Simulation : " + Pluriel(restaures, "fichier serait restauré", "fichiers seraient restaurés") + ", "
             + Pluriel(deja, "déjà dans son état d'origine", "déjà dans leur état d'origine") + ", "
             + Pluriel(refuses, "ne le serait pas", "ne le seraient pas") + " ; rien n'a été changé.");
        return refuses == 0;
    }
    const std::string bilan = Pluriel(restaures, "fichier restauré", "fichiers restaurés") + ", "
        + Pluriel(deja, "déjà dans son état d'origine", "déjà dans leur état d'origine") + ", "
        + Pluriel(refuses, "non restauré", "non restaurés") + ".";
    dire(bilan);
    Journaliser(Importance::Bilan, "Restauration de l'exécution " + execution + " : " + bilan);
    return refuses == 0;
}

bool ListerLesExecutions(const std::function<void(const std::string &)> &dire,
                         const std::function<void(const std::string &)> &erreur)
{
    MagasinExecutions magasin;
    bool absente = false;
    std::vector<Execution> executions;
    if (OuvrirMagasin(magasin, absente, erreur)) {
        magasin.ranger();
        (void)magasin.lister(executions);
    } else if (!absente) {
        return false;
    }
    if (executions.empty()) {
        dire("Aucune exécution sauvegardée dans " + TexteAffichable(magasin.racine()) + ".");
        return true;
    }
    for (const Execution &execution : executions) {
        if (!execution.refus.empty()) {
            dire(execution.nom + "  " + DateLocale(execution.date) + "  refusée : " + execution.refus);
            continue;
        }
        std::string etat;
        if (execution.enCours)
            etat = "en cours";
        else if (execution.nombreFichiers == 0)
            etat = "rien à restaurer";
        else if (execution.restaures == 0)
            etat = "non restaurée";
        else if (execution.restaures == execution.nombreFichiers)
            etat = "restaurée";
        else
            etat = std::to_string(execution.restaures) + " sur " + std::to_string(execution.nombreFichiers)
                + (execution.restaures > 1 ? " restaurés" : " restauré");
        dire(execution.nom + "  " + DateLocale(execution.date) + "  "
             + Pluriel(execution.nombreFichiers, "fichier", "fichiers") + "  " + etat + "  "
             + (execution.partage.empty() ? std::string("partage non enregistré")
                                          : "partage " + TexteAffichable(execution.partage)));
    }
    return true;
}

bool OublierExecution(const std::string &execution, const std::function<void(const std::string &)> &dire,
                      const std::function<void(const std::string &)> &erreur)
{
    MagasinExecutions magasin;
    bool absente = false;
    if (!OuvrirMagasin(magasin, absente, erreur)) {
        if (absente)
            erreur("exécution inconnue : " + TexteAffichable(execution));
        return false;
    }
    if (!magasin.oublier(execution)) {
        const int code = DerniereErreur();
        erreur(code == EWOULDBLOCK ? "l'exécution " + TexteAffichable(execution)
                       + " est tenue par un autre processus (une exécution en cours, ou une restauration) : elle "
                         "n'est pas retirée."
                                   : RaisonExecution(magasin, execution, code));
        return false;
    }
    dire("Exécution " + execution + " retirée, avec ses copies d'origine.");
    Journaliser(Importance::Bilan, "Exécution sauvegardée " + execution + " retirée : à la demande (--oublier)");
    return true;
}
