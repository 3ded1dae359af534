#pragma once

#include "FichierTexte.h"
#include "plateforme/Descripteur.h"
#include "plateforme/commun/ListeLignes.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
    bool fait = true; // known to have taken its place (a version 1 manifest tells no more)
    bool restaure = false; // put back by a restore since
};

// The copies of one run: a folder named after the time the first file was saved (UTC,
// sortable, unique), holding the original bytes of each file and a manifest. The folder
// is made when the first file is saved, so a run that writes nothing leaves nothing.
// Everything is private to the user (0700, 0600): the copies hold other users' data.
class Sauvegarde
{
public:
    // `partage`: the share folder of the run, recorded in its manifest.
    explicit Sauvegarde(std::string partage, std::string dossierExecutions = DossierExecutions());
    ~Sauvegarde();
    Sauvegarde(const Sauvegarde &) = delete;
    Sauvegarde &operator=(const Sauvegarde &) = delete;

    // Keeps the bytes of a file about to be rewritten, read as `lignes`, recorded in the
    // manifest with their hash and that of what will be written (`empreintes`, or computed
    // from `lignes`): a copy of its bytes (`lignes.contenuOriginal()`, or for a file read
    // as a flow, the file open as `original`). Not durable yet (rendreDurable). Kept
    // entries wait, in order, until each is settled by garderPremier or oublierPremier.
    // False with DerniereErreur: nothing of that file is kept.
    bool conserver(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes, int original = -1,
                   const Empreintes &empreintes = {});

    // For the next file kept, when read as a flow, before its rewrite reads it again: its
    // copy begun now from `original` (`taille` bytes), on a thread of its own while the
    // rewrite goes on, and kept by the next conserver(), which waits for it. The run's
    // folder is made now if it is not there yet, before the new content is written, so
    // that its flushes do not wait for that content. False with DerniereErreur when the
    // copy cannot be begun (nothing is left of it).
    bool commencerCopie(int original, std::uint64_t taille);
    // The copy begun, when its file is not kept after all, goes.
    void abandonnerCopie();
    // Whether such a copy is made on a thread of its own (or by conserver(), on the
    // caller's thread, as a file held in memory is). For the whole process.
    static bool &copieEnFond();

    // Makes what waits durable, before the writes it protects: each copy, the folder and
    // the manifest flushed, together with `avec` (files of the caller's), whose errno
    // values (0 when flushed) go to `codes`.
    bool rendreDurable(const std::vector<int> &avec = {}, std::vector<int> *codes = nullptr);

    // The same in two steps, for a flush made elsewhere while more files are kept: the
    // descriptors that make what waits now durable (its copies, the folder, the manifest),
    // which stay open until vidageFait() is told how each flush went (errno values, 0 when
    // flushed). False with DerniereErreur when what they cover is not durable.
    std::vector<int> aFlusher();
    bool vidageFait(const std::vector<int> &codes);
    // Before the oldest waiting file is written: what protects it is durable, flushed now
    // if it is not (its manifest line written again since, or never flushed).
    bool premierDurable();

    // The oldest waiting file was rewritten: it stays in the run, and its manifest says so
    // (a "fait" line, made durable with the next flush or at the end of the run).
    void garderPremier();
    // The newest waiting file was rewritten (one written again on its own, behind others
    // that still wait): the same.
    void garderDernier();
    // It was not: it is taken out of the run, copy and manifest line; the lines after it
    // are written again, to be made durable again before their files are written. A run
    // left with nothing saved leaves no folder.
    void oublierPremier();
    // The newest waiting file was not: the same.
    void oublierDernier();
    // None of the waiting files were.
    void oublierEnAttente();

    // The run's name; empty while nothing was saved.
    const std::string &nom() const { return nom_; }
    // The files kept, settled or not.
    std::size_t nombre() const { return nombre_ + enAttente_.size(); }

private:
    struct EnAttente
    {
        std::string copie;
        std::string ligne;
        Descripteur fd; // the copy, until it is flushed
        std::size_t numero = 0; // of its copy
        unsigned ecritures = 0; // how many times its manifest line was written
        bool durable = false; // its copy, its name and its line as now written are on disk
    };
    // The copy begun by commencerCopie(), not kept yet.
    struct CopieEnCours;
    std::unique_ptr<CopieEnCours> copieEnCours_;
    // What the flush given by aFlusher() covers: each entry and its line as then written.
    std::vector<std::pair<std::size_t, unsigned>> couverts_;

    bool commencer();
    bool conserverDans(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes, int original,
                       const Empreintes &empreintes);
    bool ecrireCopie(EnAttente &entree, std::string_view octets, int original, std::uint64_t taille);
    // Writes the "fait" lines that wait, in one write.
    void ecrireFaits();
    void retirer(const EnAttente &entree);
    // An entry taken out of those waiting, its file rewritten: its "fait" line.
    void garder(const std::string &copie);
    void jeterCopie();
    void fermerSiVide();

    std::string racine_;
    std::string partage_;
    std::string nom_;
    Descripteur dossier_;
    Descripteur manifeste_; // write-locked (OFD) for as long as the run holds it
    std::string texte_; // what the manifest holds
    std::string faits_; // "fait" lines not written yet, after texte_
    std::int64_t taille_ = 0; // of the manifest; -1 when unknown after a failed write
    bool durable_ = true; // everything written so far is on disk
    std::deque<EnAttente> enAttente_;
    std::size_t nombre_ = 0; // settled entries
    std::size_t numero_ = 0; // the last copy's number
};

struct Execution
{
    std::string nom;
    std::time_t date = 0; // when its first file was saved
    std::size_t nombreFichiers = 0; // confirmed: those a restore puts back
    std::size_t restaures = 0; // of those, put back since
    std::string partage; // its share folder; empty when its manifest does not tell
    bool enCours = false; // another process holds it: a run going on, or a restore
    std::string refus; // why it is not read: not the user's alone (then nothing else is known)
    // Its rank in the order runs were made, whatever the clock said: 0 for a run saved before
    // ranks were kept, the highest value when it cannot be read.
    std::uint64_t ordre = 0;
};

// The saved runs, in the order they were made. No folder yet means no run. False with DerniereErreur
// when the folder cannot be read or is not the user's alone (MagasinExecutions).
bool ListerExecutions(std::vector<Execution> &executions, const std::string &racine = DossierExecutions());

// The files that run `nom` saved, in the order they were saved. False with DerniereErreur
// (ENOENT for a name that is not a run; EBADMSG for a damaged manifest).
bool LireExecution(const std::string &nom, std::vector<FichierSauvegarde> &fichiers,
                   const std::string &racine = DossierExecutions());

// The saved copy of `fichier`, from run `nom`, opened for reading.
bool OuvrirCopie(const std::string &nom, const FichierSauvegarde &fichier, Descripteur &copie,
                 const std::string &racine = DossierExecutions());

// The saved bytes of `fichier`, from run `nom`.
bool LireCopie(const std::string &nom, const FichierSauvegarde &fichier, std::string &octets,
               const std::string &racine = DossierExecutions());

} // namespace plateforme
