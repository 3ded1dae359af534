#include "plateforme/LotRemplacements.h"

#include "plateforme/Erreurs.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/lecture/AccesFichierLu.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace plateforme {

namespace {

// How much may wait: a flush for fewer files saves little; more files hold more
// descriptors (three each) and take their places later. No guard is held while they wait.
constexpr std::size_t FichiersAuPlus = 64;
constexpr std::size_t OctetsAuPlus = std::size_t(64) << 20;
constexpr auto AttenteAuPlus = std::chrono::milliseconds(250);

std::size_t capaciteSelonDescripteurs()
{
    struct rlimit limite = {};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur == RLIM_INFINITY)
        return FichiersAuPlus;
    const rlim_t libres = limite.rlim_cur > 256 ? limite.rlim_cur - 256 : 0;
    return std::clamp<std::size_t>(std::size_t(libres / 4), 1, FichiersAuPlus);
}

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
    : capacite_(capaciteSelonDescripteurs())
{ }

LotRemplacements::~LotRemplacements()
{
    abandonner();
    for (const auto &[peripherique, fd] : aFlusher_)
        ::close(fd);
}

LotRemplacements::Preparation LotRemplacements::preparer(const Chemin &chemin, const FichierLu &lu,
                                                         std::string_view contenuLu, const NouveauContenu &nouveau,
                                                         Conservation &conservation)
{
    using namespace ecriture;
    Emplacement lieu;
    if (!resoudreLiens(chemin, lieu))
        return Preparation::Echec;
    // Asked once per file system: the file's, where its new content is made.
    const std::uint64_t peripherique = AccesFichierLu::peripherique(lu);
    auto connu
        = std::find_if(systemes_.begin(), systemes_.end(), [&](const auto &s) { return s.first == peripherique; });
    if (connu == systemes_.end())
        connu = systemes_.insert(systemes_.end(), {peripherique, echangeConnu(lieu.dossier)});
    if (!connu->second)
        return Preparation::Seul;

    // The folder may be the caller's, who moves on to the next one: ours is kept open.
    if (!lieu.proprietaire) {
        lieu.proprietaire = Descripteur(::fcntl(lieu.dossier, F_DUPFD_CLOEXEC, 0));
        if (!lieu.proprietaire) {
            Echouer(errno);
            return Preparation::Echec;
        }
        lieu.dossier = lieu.proprietaire.get();
    }
    auto enAttente = std::make_unique<EnAttente>();
    enAttente->lu = lu;
    enAttente->contenuLu.assign(contenuLu);
    RemplacementPret &pret = enAttente->pret;
    // No guard is taken here: the old file is guarded only when its turn comes.
    switch (preparerRenommage(std::move(lieu), lu, contenuLu, nouveau, &conservation, pret)) {
    case Issue::Ecrit: break;
    case Issue::Echec: return Preparation::Echec;
    case Issue::ImpossibleParRenommage: return Preparation::Seul;
    }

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
    return std::any_of(enAttente_.begin(), enAttente_.end(), [&](const std::unique_ptr<EnAttente> &e) {
        return std::uint64_t(e->pret.etat.st_dev) == peripherique && std::uint64_t(e->pret.etat.st_ino) == inode;
    });
}

bool LotRemplacements::valider(const AvantEchanges &avantEchanges, const std::function<bool(bool ecrit)> &apres)
{
    using namespace ecriture;
    if (enAttente_.empty())
        return true;

    // Each new content flushed on its own, many at once and with the kept bytes: a flush of
    // a whole file system would also wait for what every other program wrote there.
    int codeConservation = 0;
    {
        std::vector<int> fds, codes;
        for (const std::unique_ptr<EnAttente> &e : enAttente_)
            fds.push_back(e->pret.temporaire.fd.get());
        if (!avantEchanges(fds, &codes))
            codeConservation = DerniereErreur();
        for (std::size_t i = 0; i < codes.size() && i < enAttente_.size(); ++i)
            enAttente_[i]->codeFlush = codes[i];
    }

    while (!enAttente_.empty()) {
        const std::unique_ptr<EnAttente> e = std::move(enAttente_.front());
        enAttente_.pop_front();
        octets_ -= std::min(octets_, e->pret.taille);
        // What was kept is durable before any file it protects is put in place (again after
        // a file was taken out of it).
        int code = codeConservation;
        if (code == 0 && !avantEchanges({}, nullptr))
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
        if (ecrit && std::none_of(aFlusher_.begin(), aFlusher_.end(), [&](const auto &systeme) {
                return systeme.first == std::uint64_t(e->pret.etat.st_dev);
            })) {
            const int fd = ::fcntl(e->pret.lieu.dossier, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0)
                aFlusher_.emplace_back(e->pret.etat.st_dev, fd);
        }
        e->pret.rendreLieu(); // its guard goes, and our name if it is left
        if (!ecrit)
            Echouer(code);
        if (!apres(ecrit)) {
            abandonner();
            return false;
        }
    }
    octets_ = 0;
    return true;
}

void LotRemplacements::abandonner()
{
    enAttente_.clear();
    octets_ = 0;
}

void LotRemplacements::terminer()
{
    for (const auto &[peripherique, fd] : aFlusher_) {
        (void)::syncfs(fd);
        ::close(fd);
    }
    aFlusher_.clear();
}

std::vector<int> FlusherEnParallele(const std::vector<int> &fds)
{
    std::vector<int> codes(fds.size(), 0);
    // Flushes that wait together end in one commit of the file system's journal.
    constexpr std::size_t FilsAuPlus = 16;
    const std::size_t fils = std::min(FilsAuPlus, fds.size());
    std::atomic<std::size_t> suivant {0};
    auto travailler = [&] {
        for (std::size_t i; (i = suivant.fetch_add(1)) < fds.size();) {
            while (::fsync(fds[i]) != 0) {
                if (errno != EINTR) {
                    codes[i] = errno;
                    break;
                }
            }
        }
    };
    std::vector<std::thread> aides;
    // The calling thread works too; threads that cannot be started leave it more to do.
    for (std::size_t i = 1; i < fils; ++i) {
        try {
            aides.emplace_back(travailler);
        } catch (...) {
            break;
        }
    }
    travailler();
    for (std::thread &t : aides)
        t.join();
    return codes;
}

} // namespace plateforme
