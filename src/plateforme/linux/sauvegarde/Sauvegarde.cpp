#include "plateforme/Sauvegarde.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Executions.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/Manifeste.h"
#include "plateforme/linux/sauvegarde/RefusNonPrive.h"
#include "plateforme/linux/systeme/LectureEcriture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

namespace plateforme {

namespace {

constexpr std::string_view EnTete = manifeste::EnTeteV3;
constexpr const char *Manifeste = manifeste::Nom;
constexpr mode_t Prive = 0700;

bool synchroniser(int fd) { return ::fsync(fd) == 0 || Echouer(errno); }

// The first `taille` bytes of `source` to the end of `cible`: copied by the kernel, or
// through our memory between file systems the kernel does not copy between. Its
// write-back starts as it goes: its flush, before the write it protects, then waits less.
// Stops early, failing with ECANCELED, once `arreter` says so.
bool copierDepuis(int source, int cible, std::uint64_t taille, const std::atomic<bool> *arreter = nullptr)
{
    constexpr loff_t EcritureAnticipee = loff_t(8) << 20;
    loff_t position = 0;
    loff_t lance = 0;
    bool parLeNoyau = true;
    std::string tampon;
    while (std::uint64_t(position) < taille) {
        if (arreter && arreter->load(std::memory_order_relaxed))
            return Echouer(ECANCELED);
        if (position - lance >= EcritureAnticipee) {
            (void)::sync_file_range(cible, lance, position - lance, SYNC_FILE_RANGE_WRITE);
            lance = position;
        }
        const std::size_t reste = std::size_t(std::min<std::uint64_t>(taille - std::uint64_t(position), 1 << 20));
        ssize_t n;
        if (parLeNoyau) {
            n = ::copy_file_range(source, &position, cible, nullptr, reste, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
                parLeNoyau = false;
                continue;
            }
        } else {
            tampon.resize(reste);
            n = ::pread(source, tampon.data(), reste, position);
            if (n > 0 && !ecrireTout(cible, std::string_view(tampon.data(), std::size_t(n))))
                return false;
            if (n > 0)
                position += n;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        if (n == 0)
            return Echouer(EIO); // shorter than it was: the guard should have kept it so
    }
    return true;
}

// Creates `chemin` and the folders above it that are missing, each private to the user.
bool creerDossiers(const std::string &chemin)
{
    if (::mkdir(chemin.c_str(), Prive) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return Echouer(errno);
    const std::size_t barre = chemin.find_last_of('/');
    if (barre == std::string::npos || barre == 0)
        return Echouer(ENOENT);
    if (!creerDossiers(chemin.substr(0, barre)))
        return false;
    return ::mkdir(chemin.c_str(), Prive) == 0 || errno == EEXIST || Echouer(errno);
}

// 20261216T231502.123456Z, then -2, -3... should two runs start within a microsecond.
std::string nomHorodate()
{
    timespec maintenant {};
    ::clock_gettime(CLOCK_REALTIME, &maintenant);
    std::tm utc {};
    ::gmtime_r(&maintenant.tv_sec, &utc);
    char texte[64];
    const std::size_t n = std::strftime(texte, sizeof texte, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(texte + n, sizeof texte - n, ".%06ldZ", long(maintenant.tv_nsec / 1000));
    return texte;
}

} // namespace

std::string DossierExecutions()
{
    const char *etat = std::getenv("XDG_STATE_HOME");
    std::string base;
    // Only an absolute XDG_STATE_HOME counts; otherwise the default under the home folder.
    if (etat && etat[0] == '/') {
        base = etat;
    } else {
        const char *maison = std::getenv("HOME");
        if (!maison || !*maison) {
            const passwd *utilisateur = ::getpwuid(::geteuid());
            maison = utilisateur ? utilisateur->pw_dir : "/";
        }
        base = std::string(maison) + "/.local/state";
    }
    return base + "/modeles-ini";
}

std::string Empreinte(std::string_view octets)
{
    Sha256 empreinte;
    empreinte.ajouter(octets);
    return empreinte.hexa();
}

std::string EmpreinteEcrite(const ListeLignes &lignes)
{
    Sha256 empreinte;
    lignes.ecrirePar(std::size_t(1) << 16, [&](std::string_view piece) {
        empreinte.ajouter(piece);
        return true;
    });
    return empreinte.hexa();
}

Sauvegarde::Sauvegarde(std::string partage, std::string dossierExecutions)
    : racine_(std::move(dossierExecutions))
    , partage_(std::move(partage))
{ }

Sauvegarde::~Sauvegarde()
{
    abandonnerCopie();
    // The lines that tell which files took their place, made durable once. Best effort: a
    // line lost leaves its entry to be settled by what the file holds.
    ecrireFaits();
    if (manifeste_)
        (void)::fdatasync(manifeste_.get());
}

bool Sauvegarde::commencer()
{
    if (!creerDossiers(racine_))
        return false;
    const Descripteur racine(::open(racine_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!racine)
        return Echouer(errno);
    // Root with another user's state folder (sudo -E, a service): what another may change
    // there cannot be trusted to undo a write, so nothing is written.
    struct stat etatRacine;
    if (::fstat(racine.get(), &etatRacine) != 0)
        return Echouer(errno);
    if (!RefusNonPrive(etatRacine, true).empty())
        return Echouer(EPERM);

    // The run's rank, one past the newest run's: held from its reading until the new run's
    // header is on disk, so that two runs starting together take two ranks. Released by a
    // kill as by the end of this. Where the file system refuses such a lock on a folder
    // (NFS emulates it with a write lock), two runs starting together may share a rank, and
    // are then told apart by their names.
    while (::flock(racine.get(), LOCK_EX) != 0 && errno == EINTR) { }
    MagasinExecutions magasin(racine_);
    const std::uint64_t ordre = magasin.ouvrir() ? magasin.ordreSuivant() : 1;

    const std::string base = nomHorodate();
    std::string nom = base;
    for (int suite = 2; ::mkdirat(racine.get(), nom.c_str(), Prive) != 0; ++suite) {
        if (errno != EEXIST || suite > 1000)
            return Echouer(errno);
        nom = base + "-" + std::to_string(suite);
    }
    Descripteur dossier(::openat(racine.get(), nom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Descripteur manifeste;
    if (dossier)
        manifeste
            = Descripteur(::openat(dossier.get(), Manifeste, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    // Held as long as the run: whoever tidies the saved runs leaves a live one alone.
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    const std::string enTete = std::string(EnTete) + "partage\t" + manifeste::Echapper(partage_) + "\nordre\t"
        + std::to_string(ordre) + "\n";
    if (!dossier || !manifeste || (::fcntl(manifeste.get(), F_OFD_SETLK, &verrou) != 0 && !Echouer(errno))
        || !ecrireTout(manifeste.get(), enTete) || !synchroniser(manifeste.get()) || !synchroniser(dossier.get())
        || !synchroniser(racine.get())) {
        const int code = dossier && manifeste ? DerniereErreur() : errno;
        if (dossier)
            ::unlinkat(dossier.get(), Manifeste, 0);
        ::unlinkat(racine.get(), nom.c_str(), AT_REMOVEDIR);
        return Echouer(code);
    }
    nom_ = std::move(nom);
    dossier_ = std::move(dossier);
    manifeste_ = std::move(manifeste);
    texte_ = enTete;
    taille_ = off_t(texte_.size());
    return true;
}

struct Sauvegarde::CopieEnCours
{
    std::string nom; // in the run's folder
    Descripteur fd;
    std::uint64_t taille = 0;
    // Its own descriptor of the old file, closed once the copy is done: the old file is
    // then opened by nobody but whoever guards it (a lease is refused to one of several).
    Descripteur source;
    std::atomic<bool> arreter = false;
    int code = 0; // the copy's errno value once done, 0 when whole
    std::thread fil;

    void copier()
    {
        code = copierDepuis(source.get(), fd.get(), taille, &arreter) ? 0 : DerniereErreur();
        source.fermer();
    }

    // The copy done: its errno value, 0 when whole.
    int attendre()
    {
        if (fil.joinable())
            fil.join();
        return code;
    }
};

bool &Sauvegarde::copieEnFond()
{
    static bool enFond = true;
    return enFond;
}

bool Sauvegarde::commencerCopie(int original, std::uint64_t taille)
{
    jeterCopie();
    if (taille_ < 0)
        return Echouer(EIO); // the manifest could not be put right after a failed write
    if (!dossier_ && !commencer())
        return false;
    auto copie = std::make_unique<CopieEnCours>();
    copie->nom = std::to_string(numero_ + 1) + ".original";
    copie->taille = taille;
    copie->fd
        = Descripteur(::openat(dossier_.get(), copie->nom.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int code = copie->fd ? 0 : errno;
    if (code == 0) {
        copie->source = Descripteur(::fcntl(original, F_DUPFD_CLOEXEC, 0));
        if (!copie->source)
            code = errno;
    }
    if (code != 0) {
        if (copie->fd)
            ::unlinkat(dossier_.get(), copie->nom.c_str(), 0);
        fermerSiVide();
        return Echouer(code);
    }
    CopieEnCours &enCours = *copie;
    copieEnCours_ = std::move(copie);
    if (copieEnFond()) {
        try {
            enCours.fil = std::thread([&enCours] { enCours.copier(); });
            return true;
        } catch (const std::system_error &) {
            // No thread to be had: copied now.
        }
    }
    enCours.copier();
    return true;
}

void Sauvegarde::jeterCopie()
{
    if (!copieEnCours_)
        return;
    copieEnCours_->arreter = true;
    copieEnCours_->attendre();
    copieEnCours_->fd.fermer();
    ::unlinkat(dossier_.get(), copieEnCours_->nom.c_str(), 0);
    copieEnCours_.reset();
}

void Sauvegarde::abandonnerCopie()
{
    if (!copieEnCours_)
        return;
    jeterCopie();
    fermerSiVide();
}

bool Sauvegarde::ecrireCopie(EnAttente &entree, std::string_view octets, int original, std::uint64_t taille)
{
    // Begun already, alongside the rewrite: kept once it is done, and whole.
    if (copieEnCours_ && original >= 0 && entree.copie == copieEnCours_->nom && copieEnCours_->taille == taille) {
        const std::unique_ptr<CopieEnCours> copie = std::move(copieEnCours_);
        const int code = copie->attendre();
        entree.fd = std::move(copie->fd);
        if (code != 0) {
            entree.fd.fermer();
            ::unlinkat(dossier_.get(), entree.copie.c_str(), 0);
            return Echouer(code);
        }
        (void)::sync_file_range(entree.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        return true;
    }
    jeterCopie();
    entree.fd
        = Descripteur(::openat(dossier_.get(), entree.copie.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!entree.fd)
        return Echouer(errno);
    if (original >= 0 ? !copierDepuis(original, entree.fd.get(), taille) : !ecrireTout(entree.fd.get(), octets)) {
        const int code = DerniereErreur();
        entree.fd.fermer();
        ::unlinkat(dossier_.get(), entree.copie.c_str(), 0);
        return Echouer(code);
    }
    // Its write-back starts now: its flush, before the write it protects, then waits less.
    (void)::sync_file_range(entree.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

bool Sauvegarde::conserver(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes,
                           int original, const Empreintes &empreintes)
{
    // The run's folder appears with its first saved copy, and goes if that cannot be made.
    if (!dossier_ && !commencer())
        return false;
    if (!conserverDans(sousParc, chemin, lignes, original, empreintes)) {
        const int code = DerniereErreur();
        jeterCopie();
        fermerSiVide();
        return Echouer(code);
    }
    return true;
}

bool Sauvegarde::conserverDans(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes,
                               int original, const Empreintes &empreintes)
{
    ecrireFaits(); // its line follows them
    if (taille_ < 0)
        return Echouer(EIO); // the manifest could not be put right after a failed write

    // A file read as a flow is held nowhere but in itself: its hash was taken by its read,
    // and its write checked that the file still holds those bytes.
    const std::string &octets = lignes.contenuOriginal();
    if (lignes.enFlux() && (original < 0 || empreintes.ancienne.empty() || empreintes.nouvelle.empty()))
        return Echouer(EINVAL);
    EnAttente entree;
    entree.numero = numero_ + 1;
    entree.ecritures = 1;
    entree.copie = std::to_string(numero_ + 1) + ".original";
    entree.ligne = manifeste::Echapper(sousParc) + "\t" + manifeste::Echapper(chemin) + "\t"
        + std::to_string(lignes.taille()) + "\t"
        + (empreintes.ancienne.empty() ? Empreinte(octets) : empreintes.ancienne) + "\t"
        + (empreintes.nouvelle.empty() ? EmpreinteEcrite(lignes) : empreintes.nouvelle) + "\t" + entree.copie + "\n";
    durable_ = false;
    if (!ecrireCopie(entree, octets, lignes.enFlux() ? original : -1, lignes.taille()))
        return false;
    if (!ecrireTout(manifeste_.get(), entree.ligne)) {
        // A line cut short by a full disk must not run into the next one.
        const int code = DerniereErreur();
        if (::ftruncate(manifeste_.get(), taille_) != 0)
            taille_ = -1;
        entree.fd.fermer();
        ::unlinkat(dossier_.get(), entree.copie.c_str(), 0);
        return Echouer(code);
    }
    texte_ += entree.ligne;
    taille_ = off_t(texte_.size());
    ++numero_;
    enAttente_.push_back(std::move(entree));
    return true;
}

bool Sauvegarde::rendreDurable(const std::vector<int> &avec, std::vector<int> *codes)
{
    if (taille_ < 0)
        return Echouer(EIO);
    // Each copy flushed on its own, then the names in the folder and the manifest, all at
    // once and with `avec`: one wait for the disk, and nothing waits for what other
    // programs have written.
    std::vector<int> fds = avec;
    const std::vector<int> notres = aFlusher();
    fds.insert(fds.end(), notres.begin(), notres.end());
    std::vector<int> resultats = FlusherEnParallele(fds);
    if (codes)
        codes->assign(resultats.begin(), resultats.begin() + std::ptrdiff_t(avec.size()));
    return vidageFait(std::vector<int>(resultats.begin() + std::ptrdiff_t(avec.size()), resultats.end()));
}

std::vector<int> Sauvegarde::aFlusher()
{
    ecrireFaits(); // flushed with the rest, if anything is
    couverts_.clear();
    std::vector<int> fds;
    if (durable_ || !dossier_ || taille_ < 0)
        return fds;
    for (const EnAttente &entree : enAttente_) {
        if (entree.durable)
            continue;
        couverts_.emplace_back(entree.numero, entree.ecritures);
        if (entree.fd)
            fds.push_back(entree.fd.get());
    }
    fds.push_back(dossier_.get());
    fds.push_back(manifeste_.get());
    return fds;
}

bool Sauvegarde::vidageFait(const std::vector<int> &codes)
{
    if (taille_ < 0)
        return Echouer(EIO);
    for (const int code : codes)
        if (code != 0)
            return Echouer(code);
    // Only what the flush covered: entries kept since, or whose line was written again
    // since, wait for the next one.
    std::size_t c = 0;
    for (EnAttente &entree : enAttente_) {
        while (c < couverts_.size() && couverts_[c].first < entree.numero)
            ++c;
        if (c < couverts_.size() && couverts_[c].first == entree.numero) {
            entree.fd.fermer(); // the copy's bytes are on disk whatever its line
            entree.durable = couverts_[c].second == entree.ecritures;
        }
    }
    couverts_.clear();
    durable_ = std::all_of(enAttente_.begin(), enAttente_.end(), [](const EnAttente &e) { return e.durable; });
    return true;
}

bool Sauvegarde::premierDurable()
{
    if (taille_ < 0)
        return Echouer(EIO);
    if (enAttente_.empty() || enAttente_.front().durable)
        return true;
    return rendreDurable();
}

void Sauvegarde::garderPremier()
{
    if (enAttente_.empty())
        return;
    const std::string copie = std::move(enAttente_.front().copie);
    enAttente_.pop_front();
    garder(copie);
}

void Sauvegarde::garderDernier()
{
    if (enAttente_.empty())
        return;
    const std::string copie = std::move(enAttente_.back().copie);
    enAttente_.pop_back();
    garder(copie);
}

void Sauvegarde::garder(const std::string &copie)
{
    const std::string fait = "fait\t" + copie + "\n";
    ++nombre_;
    if (taille_ < 0)
        return;
    // Not written on its own either: with the others of its batch, before the next flush
    // (or line), or at the end of the run.
    faits_ += fait;
}

void Sauvegarde::ecrireFaits()
{
    if (faits_.empty() || taille_ < 0)
        return;
    if (ecrireTout(manifeste_.get(), faits_)) {
        texte_ += faits_;
        taille_ = off_t(texte_.size());
    } else if (::ftruncate(manifeste_.get(), taille_) != 0) {
        taille_ = -1;
    }
    faits_.clear();
}

void Sauvegarde::retirer(const EnAttente &entree)
{
    ::unlinkat(dossier_.get(), entree.copie.c_str(), 0);
    ecrireFaits(); // the manifest is rewritten from texte_
    if (taille_ < 0)
        return;
    // Its line is taken out: what follows it is written again, to be made durable again
    // before any more files are put in place.
    const std::size_t debut = texte_.find(entree.ligne);
    if (debut == std::string::npos)
        return;
    texte_.erase(debut, entree.ligne.size());
    durable_ = false;
    for (EnAttente &suivante : enAttente_)
        if (suivante.numero > entree.numero) {
            ++suivante.ecritures;
            suivante.durable = false;
        }
    if (::ftruncate(manifeste_.get(), off_t(debut)) != 0
        || !ecrireTout(manifeste_.get(), std::string_view(texte_).substr(debut))) {
        taille_ = -1; // unknown: nothing more can be kept, nor what waits made durable
        return;
    }
    taille_ = off_t(texte_.size());
}

void Sauvegarde::oublierPremier()
{
    if (enAttente_.empty())
        return;
    const EnAttente premier = std::move(enAttente_.front());
    enAttente_.pop_front();
    retirer(premier);
    fermerSiVide();
}

void Sauvegarde::oublierDernier()
{
    if (enAttente_.empty())
        return;
    const EnAttente dernier = std::move(enAttente_.back());
    enAttente_.pop_back();
    retirer(dernier);
    fermerSiVide();
}

void Sauvegarde::oublierEnAttente()
{
    while (!enAttente_.empty())
        oublierDernier();
}

void Sauvegarde::fermerSiVide()
{
    if (!dossier_ || nombre() > 0)
        return;
    ::unlinkat(dossier_.get(), Manifeste, 0);
    const Descripteur racine(::open(racine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (racine) {
        ::unlinkat(racine.get(), nom_.c_str(), AT_REMOVEDIR);
        (void)::fsync(racine.get());
    }
    nom_.clear();
    dossier_.fermer();
    manifeste_.fermer();
    texte_.clear();
    taille_ = 0;
    durable_ = true;
}

// The reading side, kept for those who name the store by its path: through the store's
// own checks (Executions.cpp).
bool ListerExecutions(std::vector<Execution> &executions, const std::string &racine)
{
    executions.clear();
    MagasinExecutions magasin(racine);
    if (!magasin.ouvrir())
        return DerniereErreur() == ENOENT;
    return magasin.lister(executions);
}

bool LireExecution(const std::string &nom, std::vector<FichierSauvegarde> &fichiers, const std::string &racine)
{
    fichiers.clear();
    MagasinExecutions magasin(racine);
    ExecutionOuverte execution;
    if (!magasin.ouvrir() || !magasin.ouvrirExecution(nom, execution, true))
        return false;
    fichiers = std::move(execution.fichiers);
    return true;
}

bool OuvrirCopie(const std::string &nom, const FichierSauvegarde &fichier, Descripteur &copie,
                 const std::string &racine)
{
    MagasinExecutions magasin(racine);
    ExecutionOuverte execution;
    std::string refus;
    return magasin.ouvrir() && magasin.ouvrirExecution(nom, execution, true)
        && execution.ouvrirCopie(fichier, copie, refus);
}

bool LireCopie(const std::string &nom, const FichierSauvegarde &fichier, std::string &octets, const std::string &racine)
{
    Descripteur copie;
    if (!OuvrirCopie(nom, fichier, copie, racine))
        return false;
    octets.clear();
    struct stat etat;
    if (::fstat(copie.get(), &etat) != 0)
        return Echouer(errno);
    return lireParPieces(copie.get(), std::uint64_t(etat.st_size), std::size_t(1) << 20, [&](std::string_view piece) {
        octets.append(piece);
        return true;
    });
}

} // namespace plateforme
