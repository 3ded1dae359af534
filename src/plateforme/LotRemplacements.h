#pragma once

#include "FichierTexte.h"
#include "plateforme/Chemin.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace plateforme {

namespace ecriture {
struct RemplacementPret;
}

// Rewrites made ready one after the other and put in place together. Each new content is
// written to a nameless file beside its file and the old bytes are kept, with no guard on
// the old file meanwhile: nobody is kept from it while other files are read. When they are
// put in place, each new content is flushed on its own (many at once), then each old file
// in turn is guarded, checked to be still the one read, and exchanged with its new
// content, its guard let go at once. Until then nothing of them is visible: dropping them
// leaves every file as it was.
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
    Preparation preparer(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                         const NouveauContenu &nouveau, Conservation &conservation);

    bool vide() const { return enAttente_.empty(); }
    std::size_t nombre() const { return enAttente_.size(); }
    // So much waits (files, bytes, or time under guard) that it should be put in place now.
    bool plein() const;
    // The file the read found (its device and inode) waits here: opening it now would break
    // the guard its rewrite holds.
    bool attend(std::uint64_t peripherique, std::uint64_t inode) const;

    // Makes what waits durable (each new content flushed, by `avantEchanges` together with
    // the kept bytes, in one pass; it is asked again, with nothing of ours, before each
    // exchange: when it fails, that file is not put in place and fails with its
    // DerniereErreur), then puts each in its file's place, in order, calling
    // `apres(ecrit)` after each (with DerniereErreur when not written). No guard is held
    // while `apres` runs. When `apres` returns false, the rest is dropped and valider
    // returns false.
    using AvantEchanges = std::function<bool(const std::vector<int> &avec, std::vector<int> *codes)>;
    bool valider(const AvantEchanges &avantEchanges, const std::function<bool(bool ecrit)> &apres);

    // Drops what waits: the files stay as they were.
    void abandonner();

    // Makes the names of the files put in place durable, once, when the work is over. Best
    // effort: each new file was whole on disk before it took its place, and should that not
    // survive a crash, the old file is there, whole.
    void terminer();

private:
    struct EnAttente;
    std::deque<std::unique_ptr<EnAttente>> enAttente_;
    std::size_t octets_ = 0;
    std::chrono::steady_clock::time_point depuis_;
    std::size_t capacite_;
    // Whether each file system met so far is known to exchange names.
    std::vector<std::pair<std::uint64_t, bool>> systemes_;
    // A folder on each file system where files were put in place, flushed by terminer().
    std::vector<std::pair<std::uint64_t, int>> aFlusher_;
};

// Waits until the old files that rewrites replaced are let go (at most about half a
// second after their exchange), so that nothing of a run is held once it is over.
void AttendreAnciensLiberes();

// Flushes each of `fds` (fsync) on a few threads at once; the errno value of each, 0 when
// flushed.
std::vector<int> FlusherEnParallele(const std::vector<int> &fds);

} // namespace plateforme
