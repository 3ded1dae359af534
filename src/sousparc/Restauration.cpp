#include "Restauration.h"

#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"
#include "plateforme/Empreinte.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/Journal.h"
#include "plateforme/LectureEcriture.h"
#include "plateforme/ListeLignes.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/TexteAffichable.h"

#include <fcntl.h>
#include <unistd.h>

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
    Etat etat;
    std::string raison; // why it was not restored
};

// The SHA-256 of the first `taille` bytes of `fd`.
bool EmpreinteDe(int fd, std::uint64_t taille, std::string &empreinte)
{
    Sha256 calcul;
    if (!lireParPieces(fd, taille, std::size_t(1) << 20, [&](std::string_view piece) {
            calcul.ajouter(piece);
            return true;
        }))
        return false;
    empreinte = calcul.hexa();
    return true;
}

// The saved bytes, read from their copy in pieces as they are written: they must still be
// the ones checked before (their SHA-256), or the write fails and the file stays as it is.
NouveauContenu DepuisCopie(int copie, std::uint64_t taille, const std::string &empreinte)
{
    return {std::size_t(taille), [=](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
                Sha256 verification;
                return lireParPieces(copie, taille, taillePiece,
                                     [&](std::string_view piece) {
                                         verification.ajouter(piece);
                                         return ecrire(piece);
                                     })
                    && (verification.hexa() == empreinte || Echouer(EIO));
            }};
}

// Whether `copie` holds `taille` bytes whose SHA-256 is `empreinte`, and no more.
bool CopieIntacte(int copie, std::uint64_t taille, const std::string &empreinte)
{
    std::string calculee;
    char octet;
    return EmpreinteDe(copie, taille, calculee) && calculee == empreinte
        && lireSansInterruption(copie, &octet, 1, off_t(taille)) == 0;
}

// The SHA-256 of the file at `chemin`, `taille` bytes long.
bool EmpreinteDuFichier(const std::string &chemin, std::uint64_t taille, std::string &empreinte)
{
    const Descripteur fd(::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return (fd || Echouer(errno)) && EmpreinteDe(fd.get(), taille, empreinte);
}

std::string Marqueur(const std::string &modeles)
{
    const std::size_t barre = modeles.find_last_of('/');
    return (barre == std::string::npos ? std::string() : modeles.substr(0, barre + 1)) + "Bloque.tmp";
}

Resultat Restaurer(const std::string &execution, const FichierSauvegarde &fichier)
{
    // The sous-parc is in use: its files are not ours to change now, as during a run.
    if (FichierExiste(Chemin(Marqueur(fichier.chemin))))
        return {Etat::NonRestaure, "le sous-parc est actuellement utilisé"};

    const Chemin chemin(fichier.chemin);
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(chemin, lignes, lu))
        return {Etat::NonRestaure, "erreur en lisant le fichier : " + TexteErreurSysteme(DerniereErreur())};

    // A file read as a flow was not kept: its hash is taken from it. Should it change
    // meanwhile, the write below, which checks it is still the one read, refuses it.
    std::string actuelle;
    if (!lignes.enFlux())
        actuelle = Empreinte(lignes.contenuOriginal());
    else if (!EmpreinteDuFichier(fichier.chemin, lignes.taille(), actuelle))
        return {Etat::NonRestaure, "erreur en lisant le fichier : " + TexteErreurSysteme(DerniereErreur())};
    if (actuelle == fichier.empreinteOriginale)
        return {Etat::DejaOrigine, {}};
    if (actuelle != fichier.empreinteNouvelle)
        return {Etat::NonRestaure, "le fichier a été modifié depuis l'exécution"};

    Descripteur copie;
    if (!OuvrirCopie(execution, fichier, copie))
        return {Etat::NonRestaure, "copie d'origine illisible : " + TexteErreurSysteme(DerniereErreur())};
    if (!CopieIntacte(copie.get(), fichier.tailleOriginale, fichier.empreinteOriginale))
        return {Etat::NonRestaure, "copie d'origine altérée"};

    const NouveauContenu original = DepuisCopie(copie.get(), fichier.tailleOriginale, fichier.empreinteOriginale);
    if (!RemplacerFichier(chemin, lu, lignes.contenuOriginal(), original))
        return {Etat::NonRestaure, "erreur en écrivant le fichier : " + TexteErreurSysteme(DerniereErreur())};
    return {Etat::Restaure, {}};
}

// The saved runs, oldest first; a folder that cannot be read is reported through `erreur`.
bool LesExecutions(std::vector<Execution> &executions, const std::function<void(const std::string &)> &erreur)
{
    if (ListerExecutions(executions))
        return true;
    erreur("impossible de lire " + TexteAffichable(DossierExecutions()) + " : " + TexteErreurSysteme(DerniereErreur()));
    return false;
}

std::string Pluriel(std::size_t n, const char *singulier, const char *pluriel)
{
    return std::to_string(n) + " " + (n > 1 ? pluriel : singulier);
}

} // namespace

bool RestaurerExecution(const std::string &demandee, const std::function<void(const std::string &)> &dire,
                        const std::function<void(const std::string &)> &erreur)
{
    std::string execution = demandee;
    if (execution.empty()) {
        std::vector<Execution> executions;
        if (!LesExecutions(executions, erreur))
            return false;
        if (executions.empty()) {
            erreur("aucune exécution sauvegardée dans " + TexteAffichable(DossierExecutions()) + ".");
            return false;
        }
        execution = executions.back().nom;
    }

    std::vector<FichierSauvegarde> fichiers;
    if (!LireExecution(execution, fichiers)) {
        const int code = DerniereErreur();
        erreur(code == ENOENT
                   ? "exécution inconnue : " + TexteAffichable(execution)
                   : "impossible de lire l'exécution " + TexteAffichable(execution) + " : " + TexteErreurSysteme(code));
        return false;
    }

    dire("Restauration de l'exécution " + execution + " :");
    std::size_t restaures = 0, deja = 0, refuses = 0;
    for (const FichierSauvegarde &fichier : fichiers) {
        const Resultat resultat = Restaurer(execution, fichier);
        const std::string quoi
            = "sous-parc " + TexteAffichable(fichier.sousParc) + " (" + TexteAffichable(fichier.chemin) + ")";
        switch (resultat.etat) {
        case Etat::Restaure:
            ++restaures;
            dire("Restauré : " + quoi);
            Journaliser(Importance::Changement, "Modeles.ini restauré : " + quoi + ", exécution " + execution);
            break;
        case Etat::DejaOrigine:
            ++deja;
            dire("Déjà dans son état d'origine : " + quoi);
            break;
        case Etat::NonRestaure:
            ++refuses;
            dire("Non restauré : " + quoi + " : " + resultat.raison);
            Journaliser(Importance::Erreur,
                        "Modeles.ini non restauré : " + quoi + " : " + resultat.raison + ", exécution " + execution);
            break;
        }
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
    std::vector<Execution> executions;
    if (!LesExecutions(executions, erreur))
        return false;
    if (executions.empty()) {
        dire("Aucune exécution sauvegardée dans " + TexteAffichable(DossierExecutions()) + ".");
        return true;
    }
    for (const Execution &execution : executions) {
        char date[64] = "";
        std::tm locale {};
        if (::localtime_r(&execution.date, &locale))
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", &locale);
        dire(execution.nom + "  " + TexteAffichable(date) + "  "
             + Pluriel(execution.nombreFichiers, "fichier", "fichiers"));
    }
    return true;
}
