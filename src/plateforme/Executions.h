#pragma once

// The store of saved runs as it is read back, tidied and pruned: what --lister-executions,
// --restaurer and --oublier see, and what a run tidies before it starts. Sauvegarde writes.

#include "Sauvegarde.h"
#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace plateforme {

// One run of the store, opened: its folder and its manifest, whose lock keeps any other
// tidying or restore away while this is open. Every entry of the manifest is in
// `fichiers`, confirmed or not (FichierSauvegarde::fait).
class ExecutionOuverte
{
public:
    std::string nom;
    int version = 0;
    std::string partage; // the share folder of the run; empty for a version 1 manifest
    std::vector<FichierSauvegarde> fichiers;

    // The saved copy of `fichier`, opened for reading, once it is known to be a regular file
    // of the user's alone (EPERM otherwise, `refus` saying why).
    bool ouvrirCopie(const FichierSauvegarde &fichier, Descripteur &copie, std::string &refus) const;
    // Records that `fichier` holds its original bytes again (a line `restaure`), durable
    // before this returns.
    bool noterRestaure(FichierSauvegarde &fichier);

private:
    friend class MagasinExecutions;
    Descripteur dossier_;
    Descripteur manifeste_;
    bool lectureSeule_ = true;
};

// How long saved runs are kept: older ones, and those beyond the newest `nombre`, are removed
// when a run starts.
struct Retention
{
    std::time_t age = 90 * 24 * 3600;
    std::size_t nombre = 20;
};

class MagasinExecutions
{
public:
    explicit MagasinExecutions(std::string racine = DossierExecutions());

    const std::string &racine() const { return racine_; }

    // Opens the store's folder. False with DerniereErreur: ENOENT when there is none yet,
    // EPERM when it is not the user's alone (refus() says why), another code otherwise.
    bool ouvrir();
    const std::string &refus() const { return refus_; }

    // After a kill: removes the runs with nothing saved and the leftovers no manifest names,
    // and settles each entry whose file was not known to be written (confirmed when the file
    // holds what the run wrote, forgotten otherwise). A run another process holds is left
    // alone. `retire` is told of each run removed, with why.
    void ranger(const std::function<void(const std::string &nom, const std::string &pourquoi)> &retire = {});

    // Removes the runs older than `retention.age` (by `maintenant` and by the newest run's
    // date alike), then those beyond the newest `retention.nombre`, in the order they were
    // made, each told to `retire`.
    void elaguer(const Retention &retention, std::time_t maintenant,
                 const std::function<void(const std::string &nom, const std::string &pourquoi)> &retire);

    // The runs in the order they were made (Execution::ordre), each with what its manifest
    // tells; with `commeRangees`, as ranger() would leave them, without writing anything.
    bool lister(std::vector<Execution> &executions, bool commeRangees = false);

    // The rank of a run made now: one past the highest of the runs the store holds.
    std::uint64_t ordreSuivant();

    // Opens run `nom`, locked (shared when `lectureSeule`). False with DerniereErreur:
    // ENOENT for a name that is not a run, EPERM when it is not the user's alone (refus()),
    // EWOULDBLOCK when another process holds it (a run going on), EBADMSG for a damaged
    // manifest.
    bool ouvrirExecution(const std::string &nom, ExecutionOuverte &execution, bool lectureSeule = false);

    // Removes run `nom` and everything of ours in it; the same failures as ouvrirExecution.
    bool oublier(const std::string &nom);

private:
    std::string racine_;
    Descripteur dossier_;
    std::string refus_;
};

// A run's name as the store makes them (20261216T231502.123456Z, or -2, -3... after it).
bool EstNomExecution(const std::string &nom);

// What became of a file whose entry has no confirmation, as the file on disk tells now.
enum class Reglement {
    Ecrit, // it holds what the run wrote
    NonEcrit, // it holds something else, or is gone
    Inconnu, // it cannot be read now (DerniereErreur): to be settled another time
};
Reglement ReglerEntree(const FichierSauvegarde &fichier);

// The SHA-256 of the regular file at `chemin`, looked up as a run looks it up (beneath its
// share when it has one), opened without waiting on another's lease.
bool EmpreinteDuFichier(const Chemin &chemin, std::string &empreinte);

// The sous-parc `sousParc` of the share folder `cheminPartage`, open as `partage`: a direct
// sub-folder, never reached through a link (RESOLVE_BENEATH, no link followed), opened as
// `dossier`; `modeles` and `bloque` its two files, looked up beneath the share as a run
// does. EINVAL for a name that is not one folder name; ELOOP for a link.
bool OuvrirSousParc(const std::string &cheminPartage, int partage, const std::string &sousParc, Descripteur &dossier,
                    Chemin &modeles, Chemin &bloque);

// The folder `chemin` opened, to look up what is beneath it. False with DerniereErreur.
bool OuvrirDossier(const std::string &chemin, Descripteur &dossier);

// Whether the saved copy open as `copie` holds `taille` bytes whose SHA-256 is `empreinte`,
// and no more.
bool CopieIntacte(int copie, std::uint64_t taille, const std::string &empreinte);

// The saved bytes, read from their copy in pieces as they are written: they must still be
// the ones checked before (their SHA-256), or the write fails and the file stays as it is.
NouveauContenu ContenuDeCopie(int copie, std::uint64_t taille, const std::string &empreinte);

// A run's date as the operator reads it: local time, with its zone.
std::string DateLocale(std::time_t date);

// Whether `chemin` is a name whose link leads out of its share (never followed).
bool MeneHorsDuPartage(const Chemin &chemin);

// What reading the file `chemin` would first do with the leftover of an interrupted write
// beside it, told without changing anything: a simulation says it instead.
struct ApercuReprise
{
    enum class Issue {
        Rien, // nothing there
        Retire, // a leftover that is not a journal to apply: it would be removed
        Retablie, // a journal would put back the bytes the file had before that write
        Occupe, // in use by a write going on
    };
    Issue issue = Issue::Rien;
    std::string empreinte; // with Retablie: the SHA-256 of the bytes it would put back
};
bool ApercevoirReprise(const Chemin &chemin, ApercuReprise &apercu);

// Before a run: the store tidied (MagasinExecutions::ranger) and pruned (elaguer, with the
// default Retention), each run removed named in the system log.
void RangerAvantExecution(std::time_t maintenant = std::time(nullptr));

} // namespace plateforme
