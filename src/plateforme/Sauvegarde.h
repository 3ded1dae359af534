#pragma once

#include "Descripteur.h"
#include "ListeLignes.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace plateforme {

// Where the runs are saved: $XDG_STATE_HOME/modeles-ini, by default
// ~/.local/state/modeles-ini. Outside the share: no Windows client sees the copies.
std::string DossierExecutions();

// SHA-256 of `octets`, in lower-case hexadecimal.
std::string Empreinte(std::string_view octets);
// SHA-256 of the text of `lignes` as it will be written.
std::string EmpreinteEcrite(const ListeLignes &lignes);

// One file a run saved before rewriting it, as its manifest tells.
struct FichierSauvegarde
{
    std::string sousParc;
    std::string chemin;
    std::uint64_t tailleOriginale = 0;
    std::string empreinteOriginale;
    std::string empreinteNouvelle;
    std::string copie; // name of the saved bytes in the run's folder
};

// The copies of one run: a folder named after the time the first file was saved (UTC,
// sortable, unique), holding the original bytes of each file and a manifest. The folder
// is made when the first file is saved, so a run that writes nothing leaves nothing.
// Everything is private to the user (0700, 0600): the copies hold other users' data.
class Sauvegarde
{
public:
    explicit Sauvegarde(std::string dossierExecutions = DossierExecutions());

    // Saves the bytes of `chemin` as read (`lignes.contenuOriginal()`) and records them in
    // the manifest with the hash of what will be written, all flushed to disk before it
    // returns: the write it protects comes after. False with DerniereErreur otherwise;
    // nothing of that file is then kept.
    bool sauvegarder(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes);

    // Forgets the file saved last, whose write then failed and left it as it was. A run
    // left with nothing saved leaves no folder.
    void oublierDernier();

    // The run's name; empty while nothing was saved.
    const std::string &nom() const { return nom_; }
    std::size_t nombre() const { return nombre_; }

private:
    bool commencer();
    bool ajouterAuManifeste(const std::string &ligne);

    std::string racine_;
    std::string nom_;
    Descripteur dossier_;
    Descripteur manifeste_;
    off_t tailleManifeste_ = 0;
    off_t tailleAvantDernier_ = 0;
    std::string derniereCopie_;
    std::size_t nombre_ = 0;
};

struct Execution
{
    std::string nom;
    std::time_t date = 0; // when its first file was saved
    std::size_t nombreFichiers = 0;
};

// The saved runs, oldest first. No folder yet means no run. False with DerniereErreur
// when the folder cannot be read.
bool ListerExecutions(std::vector<Execution> &executions, const std::string &racine = DossierExecutions());

// The files that run `nom` saved, in the order they were saved. False with DerniereErreur
// (ENOENT for a name that is not a run; EBADMSG for a damaged manifest).
bool LireExecution(const std::string &nom, std::vector<FichierSauvegarde> &fichiers,
                   const std::string &racine = DossierExecutions());

// The saved bytes of `fichier`, from run `nom`.
bool LireCopie(const std::string &nom, const FichierSauvegarde &fichier, std::string &octets,
               const std::string &racine = DossierExecutions());

} // namespace plateforme
