#pragma once

#include "FichierTexte.h"
#include "plateforme/Chemin.h"
#include "plateforme/Descripteur.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plateforme {

namespace ecriture {
struct RemplacementPret;
}
class FlushEnCours;

// Rewrites made ready one after the other and put in place together. Each new content is
// written to a nameless file beside its file and the old bytes are kept, with no guard on
// the old file meanwhile: nobody is kept from it while other files are read. When they are
// put in place, each new content is flushed on its own (many at once), then each old file
// in turn is guarded, checked to be still the one read, and exchanged with its new
// content, its guard let go at once. Until then nothing of them is visible: dropping them
// leaves every file as it was. The folders where names were exchanged are flushed with the
// next batch, the last ones by terminer().
class LotRemplacements
{
public:
    LotRemplacements();
    ~LotRemplacements();
    LotRemplacements(const LotRemplacements &) = delete;
    LotRemplacements &operator=(const LotRemplacements &) = delete;

    enum class Preparation {
        EnAttente, // made ready: it waits for valider()
        Echec, // not made ready (DerniereErreur); the file is as it was
        Seul, // this file cannot wait with others (it is to be rewritten in place, or its
              // file system may not exchange names): once what waits is in place, write it
              // on its own with RemplacerFichier
    };
    // Makes the rewrite of the file read as `lu` (whose bytes were `contenuLu`) by
    // `nouveau` ready; `conservation` keeps the old bytes meanwhile (not yet durably).
    // `verification`, when given, is the last check before it takes its place.
    Preparation preparer(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                         const NouveauContenu &nouveau, Conservation &conservation,
                         VerificationFinale verification = {});

    bool vide() const { return enAttente_.empty() && enVol_.empty(); }
    std::size_t nombre() const { return enAttente_.size() + enVol_.size(); }
    // So much waits (files, bytes, or time under guard) that it should be put in place now.
    bool plein() const;
    // The file the read found (its device and inode) waits here: opening it now would break
    // the guard its rewrite holds.
    bool attend(std::uint64_t peripherique, std::uint64_t inode) const;

    // What is kept to undo the rewrites (their saved copies), made durable with them, and
    // before any of them is put in place.
    struct Conserve
    {
        // The descriptors to flush with the files made ready so far, which it notes as being
        // flushed; they stay open until flushes() is told.
        std::function<std::vector<int>()> aFlusher;
        // How each went (errno values, 0 when flushed); false with DerniereErreur when what
        // it kept is not durable.
        std::function<bool(const std::vector<int> &codes)> flushes;
        // Asked before each exchange: what protects the oldest waiting file is durable
        // (flushed again, if it changed since: after a file was taken out of it). When it
        // fails, that file is not put in place and fails with its DerniereErreur.
        std::function<bool()> avantEchange;
    };

    // Makes what waits durable (each new content flushed on its own, with what `conserve`
    // kept), then puts each in its file's place, in order, calling `apres(ecrit)` after
    // each (with DerniereErreur when not written). No guard is held while `apres` runs, nor
    // while anything is flushed. When `apres` returns false, the rest is dropped and
    // valider returns false.
    bool valider(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres);

    // The same, but for the files made ready last: those made ready before them, whose
    // flush was started by the last call, are put in place (as valider does), then the
    // flush of the last ones is started, and the call returns while it goes on: the next
    // files are read and made ready meanwhile. Their exchanges come with the next call, or
    // valider.
    bool avancer(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres);

    // Drops what waits: the files stay as they were.
    void abandonner();

    // Makes the names of the last files put in place durable, once the work is over: the
    // folders where names were exchanged since the last flush, each flushed on its own (those
    // before went with the next batch's flush). Best effort: each new file was whole on disk
    // before it took its place, and should that not survive a crash, the old file is there,
    // whole.
    void terminer();

private:
    struct EnAttente;
    // Puts in place those whose flush was started, once it is over.
    bool finirVol(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres);

    std::deque<std::unique_ptr<EnAttente>> enAttente_;
    // Made ready before, their flush going on (vol_), to be put in place next.
    std::deque<std::unique_ptr<EnAttente>> enVol_;
    std::unique_ptr<FlushEnCours> vol_;
    std::size_t octets_ = 0;
    std::chrono::steady_clock::time_point depuis_;
    std::size_t capacite_;
    // Whether each file system met so far is known to exchange names.
    std::vector<std::pair<std::uint64_t, bool>> systemes_;
    // The folders where names were exchanged, to be flushed with the next batch (or by
    // terminer()): one batch's at most, never one per folder of the run.
    std::vector<Descripteur> dossiers_;
    // Those being flushed with vol_, closed once it is over.
    std::vector<Descripteur> dossiersEnVol_;
};

// A flush (fsync) of each of `fds`, many at once, on threads kept for the process, begun
// when made: the caller goes on meanwhile. The descriptors must stay open until it is over
// (attendre, or the destructor, which waits).
class FlushEnCours
{
public:
    explicit FlushEnCours(std::vector<int> fds);
    ~FlushEnCours();
    FlushEnCours(const FlushEnCours &) = delete;
    FlushEnCours &operator=(const FlushEnCours &) = delete;

    // Once each is flushed: the errno value of each, 0 when flushed.
    const std::vector<int> &attendre();

    struct Travail;

private:
    std::shared_ptr<Travail> travail_;
};
// How the descriptors this process may still open are shared by a write run, measured once
// (the soft limit raised to the hard one first, the descriptors open then counted): what
// one rewrite opens at once, the old files held after their exchange (at least one: a new
// hold waits for an old one to go), and the rest to batches.
struct BudgetDescripteurs
{
    std::size_t limite = 0;
    std::size_t ouverts = 0; // when it was measured
    std::size_t quarantaine = 1; // old files held at once
    std::size_t lot = 0; // files in a batch: 0, each is written on its own
    std::size_t requis = 0; // the least limit under which a file can be rewritten at all
    bool suffisant() const { return limite >= requis; }
};
const BudgetDescripteurs &BudgetDescripteursEcriture();

// At a run's end: settles the old files that its rewrites replaced (each goes once no other
// process holds it and it still holds what it held), so that nothing of a run is held once
// it is over; those that others still hold after a moment are left under their hidden name,
// for the next run to check. The lines to report: old files that got a write after their
// exchange (kept), and those left.
std::vector<std::string> AttendreAnciensLiberes();

// Flushes each of `fds` (fsync) on a few threads at once; the errno value of each, 0 when
// flushed.
std::vector<int> FlusherEnParallele(const std::vector<int> &fds);

} // namespace plateforme
