#include "plateforme/LotRemplacements.h"

#include "plateforme/Erreurs.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "plateforme/linux/lecture/AccesFichierLu.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace plateforme {

namespace {

// How much may wait: a flush for fewer files saves little; more files hold more
// descriptors and take their places later. No guard is held while they wait.
constexpr std::size_t FichiersAuPlus = 64;
constexpr std::size_t OctetsAuPlus = std::size_t(64) << 20;
constexpr auto AttenteAuPlus = std::chrono::milliseconds(250);

// What a run opens beside its batches and its old files, at the most: the sous-parc's
// folder, /proc/self/fd, the saved run's folder, manifest and (while the run's folder is
// made) their parent, and for the file being rewritten its look-up (kept), the old file,
// the new one and its saved copy; one more for a large file's copy made on a thread of its
// own, and one to spare.
constexpr std::size_t OuvertsParLeRun = 11;
// A batched file holds its look-up, its new content, its folder and its saved copy; while
// one batch is flushed the next one fills, and the folders of the one before are flushed
// with it.
constexpr std::size_t ParFichierEnLot = 9;

std::size_t descripteursOuverts(std::size_t limite)
{
    // Listed where /proc is mounted; otherwise each possible one asked, for a small limit.
    if (DIR *dossier = ::opendir("/proc/self/fd")) {
        std::size_t n = 0;
        while (const dirent *e = ::readdir(dossier))
            n += e->d_name[0] != '.';
        ::closedir(dossier);
        return n > 0 ? n - 1 : 0; // not the listing's own
    }
    if (limite > 4096)
        return 256;
    std::size_t n = 0;
    for (int fd = 0; fd < int(limite); ++fd)
        n += ::fcntl(fd, F_GETFD) >= 0;
    return n;
}

} // namespace

const BudgetDescripteurs &BudgetDescripteursEcriture()
{
    static const BudgetDescripteurs budget = [] {
        BudgetDescripteurs b;
        b.limite = ReleverLimiteDescripteurs();
        b.ouverts = descripteursOuverts(b.limite);
        b.requis = b.ouverts + OuvertsParLeRun + 1;
        const std::size_t libres = b.limite > b.requis - 1 ? b.limite - (b.requis - 1) : 0;
        // Half to the old files, whose hold bounds the pace of a run under a low limit (each
        // waits until nobody holds it), the rest to batches, which only save flushes.
        b.quarantaine = std::clamp<std::size_t>(libres / 2, 1, 65536);
        const std::size_t reste = libres > b.quarantaine ? libres - b.quarantaine : 0;
        b.lot = std::min(reste / ParFichierEnLot, FichiersAuPlus);
        return b;
    }();
    return budget;
}

namespace {

// File systems known to exchange two names (renameat2 RENAME_EXCHANGE). Elsewhere the
// exchange may be refused, and the file is then rewritten in place: it cannot wait, since
// that is found only when it is put in place.
bool echangeConnu(int dossier)
{
    struct statfs systeme;
    if (::fstatfs(dossier, &systeme) != 0)
        return false;
    switch (static_cast<unsigned long>(systeme.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
    }
}

} // namespace

struct LotRemplacements::EnAttente
{
    ecriture::RemplacementPret pret;
    FichierLu lu;
    std::string contenuLu; // to check the file under its guard, just before its exchange
    int codeFlush = 0; // why its new content could not be made durable
};

LotRemplacements::LotRemplacements()
    : capacite_(BudgetDescripteursEcriture().lot)
{ }

LotRemplacements::~LotRemplacements() { abandonner(); }

LotRemplacements::Preparation LotRemplacements::preparer(const Chemin &chemin, const FichierLu &lu,
                                                         std::string_view contenuLu, const NouveauContenu &nouveau,
                                                         Conservation &conservation, VerificationFinale verification)
{
    using namespace ecriture;
    // Too few descriptors to batch: each file is written on its own, more slowly.
    if (capacite_ == 0)
        return Preparation::Seul;
    // Asked once per file system: the file's, where its new content is made.
    const std::uint64_t peripherique = AccesFichierLu::peripherique(lu);
    auto connu
        = std::find_if(systemes_.begin(), systemes_.end(), [&](const auto &s) { return s.first == peripherique; });
    std::unique_ptr<EnAttente> enAttente;
    // Most files are no link: the look-up of the old file (never through a link) tells, and
    // only a name found to be one is resolved, and the file made ready again from there.
    for (const bool suivreLiens : {false, true}) {
        Emplacement lieu;
        if (!resoudreLiens(chemin, lieu, suivreLiens))
            return Preparation::Echec;
        if (connu == systemes_.end())
            connu = systemes_.insert(systemes_.end(), {peripherique, echangeConnu(lieu.dossier)});
        if (!connu->second)
            return Preparation::Seul;

        // The folder may be the caller's, who moves on to the next one: ours is kept open,
        // for reading, so that it can be flushed once its names changed (a folder found
        // through a link was opened with O_PATH, which fsync refuses). A folder we may not
        // read is kept as it was opened: its flush is then left to the file system.
        Descripteur dossier(::openat(lieu.dossier, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dossier && !lieu.proprietaire)
            dossier = Descripteur(::fcntl(lieu.dossier, F_DUPFD_CLOEXEC, 0));
        if (dossier) {
            lieu.proprietaire = std::move(dossier);
            lieu.dossier = lieu.proprietaire.get();
        } else if (!lieu.proprietaire) {
            Echouer(errno);
            return Preparation::Echec;
        }
        enAttente = std::make_unique<EnAttente>();
        enAttente->lu = lu;
        enAttente->contenuLu.assign(contenuLu);
        // No guard is taken here: the old file is guarded only when its turn comes.
        switch (preparerRenommage(std::move(lieu), lu, contenuLu, nouveau, &conservation, enAttente->pret)) {
        case Issue::Ecrit: break;
        case Issue::Echec:
            // ELOOP from its look-up, before anything was made: the name is a link.
            if (!suivreLiens && DerniereErreur() == ELOOP && !enAttente->pret.repere)
                continue;
            return Preparation::Echec;
        case Issue::ImpossibleParRenommage: return Preparation::Seul;
        }
        break;
    }
    RemplacementPret &pret = enAttente->pret;
    pret.verification = std::move(verification);

    if (enAttente_.empty())
        depuis_ = std::chrono::steady_clock::now();
    octets_ += pret.taille;
    enAttente_.push_back(std::move(enAttente));
    return Preparation::EnAttente;
}

bool LotRemplacements::plein() const
{
    if (enAttente_.empty())
        return false;
    return enAttente_.size() >= capacite_ || octets_ >= OctetsAuPlus
        || std::chrono::steady_clock::now() - depuis_ >= AttenteAuPlus;
}

bool LotRemplacements::attend(std::uint64_t peripherique, std::uint64_t inode) const
{
    const auto ici = [&](const std::unique_ptr<EnAttente> &e) {
        return std::uint64_t(e->pret.etat.st_dev) == peripherique && std::uint64_t(e->pret.etat.st_ino) == inode;
    };
    return std::any_of(enAttente_.begin(), enAttente_.end(), ici) || std::any_of(enVol_.begin(), enVol_.end(), ici);
}

bool LotRemplacements::avancer(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres)
{
    if (!finirVol(conserve, apres))
        return false;
    if (enAttente_.empty())
        return true;
    // Each new content flushed on its own, many at once and with the kept bytes: a flush of
    // a whole file system would also wait for what every other program wrote there.
    std::vector<int> fds;
    for (const std::unique_ptr<EnAttente> &e : enAttente_)
        fds.push_back(e->pret.temporaire.fd.get());
    const std::vector<int> conserves = conserve.aFlusher();
    fds.insert(fds.end(), conserves.begin(), conserves.end());
    // The folders of the files put in place last go with them, last: their exchanges are
    // made durable without a flush of their own, and without a descriptor kept per folder.
    dossiersEnVol_ = std::move(dossiers_);
    dossiers_.clear();
    for (const Descripteur &dossier : dossiersEnVol_)
        fds.push_back(dossier.get());
    enVol_ = std::move(enAttente_);
    enAttente_.clear();
    octets_ = 0;
    vol_ = std::make_unique<FlushEnCours>(std::move(fds));
    return true;
}

bool LotRemplacements::valider(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres)
{
    return avancer(conserve, apres) && finirVol(conserve, apres);
}

bool LotRemplacements::finirVol(const Conserve &conserve, const std::function<bool(bool ecrit)> &apres)
{
    using namespace ecriture;
    if (!vol_)
        return true;
    int codeConservation = 0;
    {
        const std::vector<int> &codes = vol_->attendre();
        for (std::size_t i = 0; i < enVol_.size(); ++i)
            enVol_[i]->codeFlush = codes[i];
        // The folders' codes, last, are not looked at: best effort, as terminer() says.
        if (!conserve.flushes(std::vector<int>(codes.begin() + std::ptrdiff_t(enVol_.size()),
                                               codes.end() - std::ptrdiff_t(dossiersEnVol_.size()))))
            codeConservation = DerniereErreur();
    }
    vol_.reset();
    dossiersEnVol_.clear();

    while (!enVol_.empty()) {
        const std::unique_ptr<EnAttente> e = std::move(enVol_.front());
        enVol_.pop_front();
        // What was kept is durable before any file it protects is put in place (again after
        // a file was taken out of it).
        int code = codeConservation;
        if (code == 0 && !conserve.avantEchange())
            code = DerniereErreur();
        if (code == 0)
            code = e->codeFlush;
        // The file's guard is held from here to the end of its exchange only.
        if (code == 0) {
            switch (garderEtEchanger(e->pret, e->lu, e->contenuLu)) {
            case Issue::Ecrit: break;
            case Issue::Echec: code = DerniereErreur(); break;
            case Issue::ImpossibleParRenommage: code = ENOTSUP; break;
            }
        }
        const bool ecrit = code == 0;
        const bool nomsEchanges = e->pret.nomsEchanges;
        Emplacement lieu = e->pret.rendreLieu(); // its guard goes, and our name if it is left
        // Its folder, ours since preparer(), is flushed with the next batch.
        if (nomsEchanges && lieu.proprietaire)
            dossiers_.push_back(std::move(lieu.proprietaire));
        if (!ecrit)
            Echouer(code);
        if (!apres(ecrit)) {
            abandonner();
            return false;
        }
    }
    return true;
}

void LotRemplacements::abandonner()
{
    // Their descriptors are closed once nothing flushes them any more.
    vol_.reset();
    dossiersEnVol_.clear();
    enVol_.clear();
    enAttente_.clear();
    octets_ = 0;
}

void LotRemplacements::terminer()
{
    // Each folder on its own, as the files were: a flush of the whole file system would
    // wait for what every other program wrote there.
    std::vector<int> fds;
    for (const Descripteur &dossier : dossiers_)
        fds.push_back(dossier.get());
    if (!fds.empty())
        (void)FlusherEnParallele(fds);
    dossiers_.clear();
}

namespace {

// A few threads kept for the whole process, that flush what they are given: threads made
// anew for each batch would cost their start more than once per run. Flushes that wait
// together end in one commit of the file system's journal; more of them at once than this
// only wait longer each.
class Videurs
{
public:
    static Videurs &globaux()
    {
        // Never destroyed: at the exit of the process its threads wait for work, or end
        // with it; nothing of theirs runs destructors of ours.
        static Videurs *const videurs = new Videurs;
        return *videurs;
    }

    // Hands `travail` to the threads; false where there are none (a child made by fork
    // has no thread of its parent's): the caller then does it all.
    bool confier(const std::shared_ptr<FlushEnCours::Travail> &travail);

private:
    static constexpr std::size_t Fils = 16;
    void boucle();

    std::mutex mutex_;
    std::condition_variable travailArrive_;
    std::deque<std::shared_ptr<FlushEnCours::Travail>> file_;
    std::vector<std::thread> fils_;
    pid_t processus_ = 0;
    bool essaye_ = false;
};

} // namespace

struct FlushEnCours::Travail
{
    std::vector<int> fds;
    std::vector<int> codes;
    std::mutex mutex;
    std::condition_variable fini;
    std::size_t suivant = 0; // the next one to take
    std::size_t restants = 0; // not yet flushed

    // Takes the next descriptor to flush; false when every one was taken.
    bool prendre(std::size_t &i)
    {
        std::lock_guard verrou(mutex);
        if (suivant >= fds.size())
            return false;
        i = suivant++;
        return true;
    }
    void flusher(std::size_t i)
    {
        int code = 0;
        while (::fsync(fds[i]) != 0) {
            if (errno != EINTR) {
                code = errno;
                break;
            }
        }
        std::lock_guard verrou(mutex);
        codes[i] = code;
        if (--restants == 0)
            fini.notify_all();
    }
};

namespace {

bool Videurs::confier(const std::shared_ptr<FlushEnCours::Travail> &travail)
{
    std::lock_guard verrou(mutex_);
    if (!essaye_) {
        essaye_ = true;
        processus_ = ::getpid();
        for (std::size_t i = 0; i < Fils; ++i) {
            try {
                fils_.emplace_back([this] { boucle(); });
            } catch (...) {
                break; // fewer threads: the caller does more itself
            }
        }
    }
    if (fils_.empty() || ::getpid() != processus_)
        return false;
    file_.push_back(travail);
    travailArrive_.notify_all();
    return true;
}

void Videurs::boucle()
{
    for (;;) {
        std::shared_ptr<FlushEnCours::Travail> travail;
        std::size_t i = 0;
        {
            std::unique_lock verrou(mutex_);
            for (;;) {
                while (!file_.empty() && !file_.front()->prendre(i))
                    file_.pop_front(); // all taken: the last are being flushed
                if (!file_.empty())
                    break;
                travailArrive_.wait(verrou);
            }
            travail = file_.front();
        }
        travail->flusher(i);
    }
}

} // namespace

FlushEnCours::FlushEnCours(std::vector<int> fds)
    : travail_(std::make_shared<Travail>())
{
    travail_->codes.assign(fds.size(), 0);
    travail_->restants = fds.size();
    travail_->fds = std::move(fds);
    if (!travail_->fds.empty())
        (void)Videurs::globaux().confier(travail_);
}

FlushEnCours::~FlushEnCours()
{
    if (travail_)
        (void)attendre();
}

const std::vector<int> &FlushEnCours::attendre()
{
    // The calling thread flushes too, rather than wait idle, and alone where no thread
    // could be made.
    for (std::size_t i; travail_->prendre(i);)
        travail_->flusher(i);
    std::unique_lock verrou(travail_->mutex);
    travail_->fini.wait(verrou, [&] { return travail_->restants == 0; });
    return travail_->codes;
}

std::vector<int> FlusherEnParallele(const std::vector<int> &fds) { return FlushEnCours(fds).attendre(); }

} // namespace plateforme
