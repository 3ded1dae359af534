#include "plateforme/linux/ecriture/Quarantaine.h"

#include "plateforme/Erreurs.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace plateforme {

namespace {

// The signal the kernel sends this thread, with the descriptor, when someone starts opening
// a file it holds. A real-time one: its notices queue up and each tells its descriptor. It
// is only ever directed at that thread, which keeps it blocked and takes it with
// sigtimedwait: no handler, and no other thread of the program ever sees it.
int signalAvis() { return SIGRTMIN + 4; }

pid_t monFil() { return pid_t(::syscall(SYS_gettid)); }

// Lets the file go: our lease first, so that a copy of the descriptor in a child made by
// fork does not keep it.
void lacher(Descripteur &fd)
{
    LibererPartage(fd.get());
    fd.fermer();
}

bool bailEntier(int fd) { return ::fcntl(fd, F_GETLEASE) == F_WRLCK; }

timespec enTimespec(std::chrono::steady_clock::duration duree)
{
    const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(duree);
    return {time_t(secondes.count()), long(std::chrono::nanoseconds(duree - secondes).count())};
}

// Where `fd` is named now, as the kernel tells it ("... (deleted)" once it has no name).
std::string cheminDe(int fd)
{
    char lien[64], chemin[PATH_MAX];
    std::snprintf(lien, sizeof lien, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(lien, chemin, sizeof chemin);
    return n > 0 ? std::string(chemin, std::size_t(n)) : std::string("(descripteur " + std::to_string(fd) + ")");
}

// Removes our name `nom` of `fd` in `dossier`, if it still names that file; without that
// folder, from where the kernel says `fd` is named. False if it could not be removed.
bool retirerNom(int fd, int dossier, const std::string &nom)
{
    Descripteur trouve;
    std::string base = nom;
    if (dossier < 0) {
        const std::string chemin = cheminDe(fd);
        constexpr std::string_view Supprime = " (deleted)";
        if (chemin.size() >= Supprime.size()
            && chemin.compare(chemin.size() - Supprime.size(), Supprime.size(), Supprime) == 0)
            return true; // no name left
        const std::size_t barre = chemin.rfind('/');
        if (chemin.empty() || chemin[0] != '/' || barre == std::string::npos)
            return Echouer(ENOENT);
        trouve
            = Descripteur(::open(barre == 0 ? "/" : chemin.substr(0, barre).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!trouve)
            return Echouer(errno);
        dossier = trouve.get();
        base = chemin.substr(barre + 1);
    }
    struct stat nomme, ouvert;
    if (::fstat(fd, &ouvert) != 0)
        return Echouer(errno);
    if (::fstatat(dossier, base.c_str(), &nomme, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || Echouer(errno);
    if (nomme.st_dev != ouvert.st_dev || nomme.st_ino != ouvert.st_ino)
        return true; // another file has that name now
    return ::unlinkat(dossier, base.c_str(), 0) == 0 || errno == ENOENT || Echouer(errno);
}

// The capability set `champ` ("CapPrm", "CapBnd") of the process whose /proc folder is
// `dossier`, or nothing.
std::optional<std::uint64_t> capacites(int proc, const char *dossier, std::string_view champ)
{
    char chemin[64];
    std::snprintf(chemin, sizeof chemin, "%s/status", dossier);
    const Descripteur fd(::openat(proc, chemin, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string texte(4096, '\0');
    const ssize_t n = ::read(fd.get(), texte.data(), texte.size());
    if (n <= 0)
        return std::nullopt;
    texte.resize(std::size_t(n));
    const std::size_t ou = texte.find(std::string("\n") + std::string(champ) + ":\t");
    if (ou == std::string::npos)
        return std::nullopt;
    return std::strtoull(texte.c_str() + ou + champ.size() + 3, nullptr, 16);
}

// Whether the process `pid`, whose descriptors this one may not read although it is root,
// holds a privilege that this process's bounding set rules out: a supervisor of the machine
// itself, which nothing started from where this tool runs (a file server run by the same
// administrator included) can be, and which no descriptor of ours ever reached. Anyone else
// that cannot be read leaves the holders unknown.
bool horsDePortee(int proc, long pid)
{
    if (::geteuid() != 0)
        return false;
    static const std::optional<std::uint64_t> borne = capacites(proc, "self", "CapBnd");
    char dossier[32];
    std::snprintf(dossier, sizeof dossier, "%ld", pid);
    const std::optional<std::uint64_t> siennes = capacites(proc, dossier, "CapPrm");
    return borne && siennes && (*siennes & ~*borne) != 0;
}

// Whether nobody else holds `fd`'s file, in two views in a row: for a file settled here,
// without the thread.
// The mappings are looked at, as by the thread, only once someone has tried to open the
// file (only an open can map it): a view of every process's is many times the cost.
bool personneDeuxFois(dev_t dev, ino_t ino, bool projections)
{
    std::vector<bool> tenu;
    for (int vue = 0; vue < 2; ++vue)
        if (!Quarantaine::voir({{dev, ino}}, projections, tenu) || tenu[0])
            return false;
    return true;
}

} // namespace

std::size_t ReleverLimiteDescripteurs()
{
    struct rlimit limite = {};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0)
        return 1024;
    if (limite.rlim_cur < limite.rlim_max) {
        const rlim_t avant = limite.rlim_cur;
        limite.rlim_cur = limite.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limite) != 0) // refused for an unlimited hard limit
            limite.rlim_cur = avant;
    }
    return limite.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(limite.rlim_cur);
}

namespace {
// Whether the process's own exists: until then nothing is held, and nothing is to wait for.
std::atomic<bool> globaleFaite = false;
} // namespace

std::vector<std::string> AttendreAnciensLiberes()
{
    // Never made here: a run none of whose files could have it holds nothing, and its end
    // must not fail trying again. A run's end waits this long at most for the others to let
    // its old files go: each left then stays under our name, for the next run to check. The
    // files themselves never go on a time.
    if (!globaleFaite)
        return {};
    return Quarantaine::globale().terminer(std::chrono::seconds(1));
}

Quarantaine &Quarantaine::globale()
{
    // What the descriptor budget gives the old files held, two for each (it and its folder);
    // at least one: a new hold then waits for an old one to go.
    static Quarantaine quarantaine(std::max<std::size_t>(BudgetDescripteursEcriture().quarantaine / 2, 1));
    globaleFaite = true;
    return quarantaine;
}

bool Quarantaine::demarrerGlobale()
{
    if (globaleFaite)
        return true;
    try {
        (void)globale();
        return true;
    } catch (const std::bad_alloc &) {
        return Echouer(ENOMEM);
    }
}

Quarantaine::Quarantaine(std::size_t capacite)
    : capacite_(std::max<std::size_t>(capacite, 1))
    , processus_(::getpid())
{
    // The thread starts with the notices blocked, and so keeps them for sigtimedwait.
    sigset_t avis, avant;
    sigemptyset(&avis);
    sigaddset(&avis, signalAvis());
    sigaddset(&avis, SIGIO);
    ::pthread_sigmask(SIG_BLOCK, &avis, &avant);
    try {
        thread_ = std::thread([this] { boucle(); });
    } catch (const std::system_error &) {
        // No thread: each file is settled as it comes, or left under our name.
    }
    ::pthread_sigmask(SIG_SETMASK, &avant, nullptr);
    if (!thread_.joinable())
        return;
    std::unique_lock verrou(mutex_);
    change_.wait(verrou, [this] { return fil_ != 0; });
}

Quarantaine::~Quarantaine()
{
    if (!thread_.joinable())
        return;
    if (::getpid() != processus_) { // a child made by fork: the thread is its parent's
        thread_.detach();
        return;
    }
    {
        const std::lock_guard verrou(mutex_);
        arret_ = true;
        reveiller();
    }
    thread_.join();
}

void Quarantaine::reveiller() { (void)::syscall(SYS_tgkill, processus_, fil_, signalAvis()); }

std::list<Quarantaine::Tenu>::iterator Quarantaine::trouver(dev_t dev, ino_t ino)
{
    return std::find_if(tenus_.begin(), tenus_.end(), [&](const Tenu &t) { return t.dev == dev && t.ino == ino; });
}

void Quarantaine::garder(Descripteur ancien, Descripteur dossier, std::string nom, bool bail, reprise::Marque reference)
{
    if (!ancien)
        return;
    Tenu tenu;
    struct stat etat;
    if (::fstat(ancien.get(), &etat) != 0) { // cannot happen on an open descriptor
        LibererPartage(ancien.get());
        return;
    }
    tenu.dev = etat.st_dev;
    tenu.ino = etat.st_ino;
    tenu.bail = bail;
    tenu.reference = std::move(reference);
    tenu.fd = std::move(ancien);
    tenu.dossier = std::move(dossier);
    tenu.nom = std::move(nom);
    if (::getpid() != processus_ || !thread_.joinable()) {
        reglerSansFil(std::move(tenu));
        return;
    }
    // Taking the lease made the process its owner: the notices now go to the thread.
    if (bail) {
        const struct f_owner_ex proprietaire = {F_OWNER_TID, fil_};
        (void)::fcntl(tenu.fd.get(), F_SETSIG, signalAvis());
        (void)::fcntl(tenu.fd.get(), F_SETOWN_EX, &proprietaire);
    }
    std::unique_lock verrou(mutex_);
    if (tenus_.size() + enCours_.size() >= capacite_) {
        ++enAttenteDePlace_;
        presse_ = true;
        reveiller();
        change_.wait(verrou, [this] { return tenus_.size() + enCours_.size() < capacite_; });
        --enAttenteDePlace_;
    }
    tenus_.push_back(std::move(tenu));
    presse_ = true;
    reveiller();
}

std::size_t Quarantaine::tenus() const
{
    const std::lock_guard verrou(mutex_);
    return tenus_.size() + enCours_.size();
}

bool Quarantaine::regler(dev_t dev, ino_t ino, Duree patience)
{
    std::unique_lock verrou(mutex_);
    auto it = trouver(dev, ino);
    if (it == tenus_.end())
        return true;
    ++it->presses;
    presse_ = true;
    reveiller();
    const auto limite = std::chrono::steady_clock::now() + patience;
    // Enough views for it to go when nobody holds it: two, then two more once unnamed.
    const std::uint64_t assez = vuesFaites_ + 5;
    for (;;) {
        change_.wait_for(verrou, std::chrono::milliseconds(10));
        it = trouver(dev, ino);
        const bool enCours = std::find(enCours_.begin(), enCours_.end(), std::pair(dev, ino)) != enCours_.end();
        if (it == tenus_.end() && !enCours)
            return true;
        if (it != tenus_.end() && vuesFaites_ >= assez && std::chrono::steady_clock::now() >= limite) {
            --it->presses;
            return false;
        }
    }
}

std::vector<std::string> Quarantaine::terminer(Duree patience)
{
    std::list<Tenu> laisses;
    std::vector<std::string> lignes;
    {
        std::unique_lock verrou(mutex_);
        if (!tenus_.empty() || !enCours_.empty()) {
            presse_ = true;
            reveiller();
            // Not a time alone: on a slow machine (or traced) one view of /proc may take longer
            // than `patience`, and a file nobody holds would be said held. Each held now gets
            // the views that settle a free file (two, the check, two more) before it is left;
            // only a view that never ends bounds the wait by a time, far longer.
            const auto debut = std::chrono::steady_clock::now();
            const std::uint64_t assez = vuesFaites_ + 5;
            constexpr auto AuPlus = std::chrono::seconds(30);
            while (!(tenus_.empty() && enCours_.empty())) {
                const auto ecoule = std::chrono::steady_clock::now() - debut;
                if ((ecoule >= patience && vuesFaites_ >= assez) || ecoule >= AuPlus)
                    break;
                change_.wait_for(verrou, std::chrono::milliseconds(10));
            }
            // One being settled now is waited for: its check is under way.
            change_.wait(verrou, [this] { return enCours_.empty(); });
        }
        laisses.splice(laisses.end(), tenus_);
        change_.notify_all();
        lignes = std::move(constats_);
        constats_.clear();
    }
    if (laisses.empty())
        return lignes;
    std::string noms;
    for (Tenu &tenu : laisses) {
        noms += (noms.empty() ? "" : ", ") + cheminDe(tenu.fd.get());
        lacher(tenu.fd);
    }
    lignes.push_back(std::to_string(laisses.size())
                     + (laisses.size() == 1
                            ? " ancien fichier remplacé encore ouvert par un autre programme, laissé"
                            : " anciens fichiers remplacés encore ouverts par un autre programme, laissés")
                     + " sous leur nom caché pour la prochaine exécution, qui les examinera : " + noms);
    return lignes;
}

void Quarantaine::laisser(Tenu &tenu, const char *pourquoi)
{
    std::string ligne = std::string(pourquoi) + " : " + cheminDe(tenu.fd.get());
    lacher(tenu.fd);
    const std::lock_guard verrou(mutex_);
    constats_.push_back(std::move(ligne));
}

Quarantaine::Fin Quarantaine::regler(Tenu &tenu)
{
    const int fd = tenu.fd.get();
    if (tenu.sansNom) { // nobody can reach it any more since it lost its name: it goes
        bool marquee = false, egal = true;
        // Someone who opened our name just before it went: what they wrote cannot be kept.
        if (tenu.tenuSansNom && reprise::conforme(fd, &tenu.reference, marquee, egal) && !egal)
            laisser(tenu,
                    "Écriture d'un autre programme dans l'ancien fichier après le retrait de son nom caché, "
                    "perdue");
        lacher(tenu.fd);
        return Fin::Partie;
    }
    if (tenu.bail && !bailEntier(fd)) {
        // Someone started opening it since: gone now (a refused opener that looked the name
        // up again), or waiting in a blocking open, which no view shows. Our lease goes, so
        // that such an opener goes on: it then holds the file, and the views show it until
        // it lets it go; whatever it writes shows in the comparison.
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        tenu.bail = false;
        tenu.libres = 0;
        return Fin::Reste;
    }
    bool marquee = false, egal = false;
    if (!reprise::conforme(fd, &tenu.reference, marquee, egal)) {
        laisser(tenu, "Ancien fichier remplacé qui n'a pu être examiné, laissé sous son nom caché");
        return Fin::Gardee;
    }
    if (!egal) {
        laisser(tenu,
                "Un autre programme a écrit dans l'ancien fichier après son remplacement : il est gardé, à examiner");
        return Fin::Gardee;
    }
    if (!retirerNom(fd, tenu.dossier.get(), tenu.nom)) {
        laisser(tenu, "Ancien fichier remplacé dont le nom caché n'a pu être retiré, laissé");
        return Fin::Gardee;
    }
    tenu.sansNom = true;
    tenu.libres = 0;
    return Fin::Reste;
}

void Quarantaine::reglerSansFil(Tenu tenu)
{
    // At most: the lease given back, the check and the name removed, then let go.
    for (int tour = 0; tour < 3 && tenu.fd; ++tour)
        if (!personneDeuxFois(tenu.dev, tenu.ino, !tenu.bail || !bailEntier(tenu.fd.get()))
            || regler(tenu) != Fin::Reste)
            break;
    if (tenu.fd)
        laisser(tenu, "Ancien fichier remplacé encore ouvert par un autre programme, laissé sous son nom caché");
}

void Quarantaine::boucle()
{
    sigset_t avis;
    sigemptyset(&avis);
    sigaddset(&avis, signalAvis());
    sigaddset(&avis, SIGIO);
    std::unique_lock verrou(mutex_);
    fil_ = monFil();
    change_.notify_all();
    // The pace of the views while others hold a file: from a millisecond, doubled up to
    // a tenth of a second, back to the start at each new file or lease break notice.
    constexpr auto PasAuPlus = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration pas = std::chrono::milliseconds(1);
    for (;;) {
        if (arret_) {
            for (Tenu &tenu : tenus_)
                lacher(tenu.fd); // left under our name, for the next run
            tenus_.clear();
            change_.notify_all();
            break;
        }
        if (tenus_.empty() || !presse_) {
            const timespec delai = enTimespec(tenus_.empty() ? std::chrono::hours(1) : pas);
            verrou.unlock();
            siginfo_t info = {};
            const int recu = ::sigtimedwait(&avis, &info, &delai);
            verrou.lock();
            if ((recu == signalAvis() && info.si_code != SI_TKILL) || recu == SIGIO)
                pas = std::chrono::milliseconds(1); // someone is opening one: looked at again soon
            if (recu == signalAvis() && info.si_code == SI_TKILL)
                continue; // woken: presse_ tells why
        }
        if (tenus_.empty())
            continue;
        presse_ = false;
        // A mapping needs an open: while our lease is whole nobody has made one since the
        // exchange, when there was none. Otherwise the mappings are looked at too.
        std::vector<std::pair<dev_t, ino_t>> fichiers;
        bool projections = false;
        for (const Tenu &tenu : tenus_) {
            fichiers.emplace_back(tenu.dev, tenu.ino);
            projections = projections || !tenu.bail || !bailEntier(tenu.fd.get());
        }
        verrou.unlock();
        std::vector<bool> tenu;
        const bool connu = voir(fichiers, projections, tenu);
        verrou.lock();
        ++vuesFaites_;
        std::list<Tenu> aRegler, aLaisser;
        bool encoreUneVue = false;
        for (std::size_t i = 0; i < fichiers.size(); ++i) {
            const auto it = trouver(fichiers[i].first, fichiers[i].second);
            if (it == tenus_.end())
                continue;
            ++it->vues;
            it->libres = connu && !tenu[i] ? it->libres + 1 : 0;
            it->tenuSansNom = it->tenuSansNom || (it->sansNom && it->libres == 0);
            if (it->libres >= 2)
                aRegler.splice(aRegler.end(), tenus_, it);
            else if (it->libres == 1 || it->presses > 0)
                encoreUneVue = true;
        }
        // A new file waits for room while every one held is still held by others: the
        // oldest of those is left under our name, as at a run's end.
        if (enAttenteDePlace_ > 0 && aRegler.empty() && tenus_.size() >= capacite_) {
            const auto it = std::find_if(tenus_.begin(), tenus_.end(),
                                         [](const Tenu &t) { return t.libres == 0 && t.presses == 0; });
            if (it != tenus_.end())
                aLaisser.splice(aLaisser.end(), tenus_, it);
        }
        for (const std::list<Tenu> *liste : {&aRegler, &aLaisser})
            for (const Tenu &t : *liste)
                enCours_.emplace_back(t.dev, t.ino);
        verrou.unlock();
        std::list<Tenu> restes;
        for (auto it = aRegler.begin(); it != aRegler.end();) {
            const auto suivant = std::next(it);
            if (regler(*it) == Fin::Reste)
                restes.splice(restes.end(), aRegler, it);
            it = suivant;
        }
        for (Tenu &t : aLaisser)
            laisser(t,
                    "Ancien fichier remplacé encore ouvert par un autre programme, laissé sous son nom caché "
                    "pour faire place");
        aRegler.clear(); // closed out of the lock: freeing a large file's space takes a while
        aLaisser.clear();
        verrou.lock();
        enCours_.clear();
        if (!restes.empty())
            encoreUneVue = true;
        tenus_.splice(tenus_.end(), restes);
        change_.notify_all();
        if (encoreUneVue)
            presse_ = true;
        else
            pas = std::min<std::chrono::steady_clock::duration>(pas * 2, PasAuPlus);
    }
    verrou.unlock();
}

bool Quarantaine::voir(const std::vector<std::pair<dev_t, ino_t>> &fichiers, bool projections, std::vector<bool> &tenu)
{
    tenu.assign(fichiers.size(), false);
    const Descripteur proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return false;
    // Only the kernel's own view of this process's pid namespace tells who holds what: an
    // empty folder or another file system put there, or another namespace's /proc, would
    // show nobody.
    struct statfs systeme;
    char soi[32] = {};
    if (::fstatfs(proc.get(), &systeme) != 0 || systeme.f_type != PROC_SUPER_MAGIC
        || ::readlinkat(proc.get(), "self", soi, sizeof soi - 1) <= 0 || std::strtol(soi, nullptr, 10) != ::getpid())
        return false;
    const int dupe = ::dup(proc.get());
    DIR *processus = dupe >= 0 ? ::fdopendir(dupe) : nullptr;
    if (!processus) {
        if (dupe >= 0)
            ::close(dupe);
        return false;
    }
    const pid_t moi = ::getpid();
    bool connu = true;
    // Every entry of `dossier` (a process's fd or map_files folder, taken over) that leads to
    // one of the files. False when one could not be looked at.
    const auto parcourir = [&](int dossier) {
        DIR *liste = ::fdopendir(dossier);
        if (!liste) {
            ::close(dossier);
            return false;
        }
        bool lu = true;
        while (const dirent *entree = ::readdir(liste)) {
            if (entree->d_name[0] == '.')
                continue;
            struct stat etat;
            if (::fstatat(::dirfd(liste), entree->d_name, &etat, 0) != 0) {
                if (errno == ENOENT || errno == ESRCH)
                    continue; // closed meanwhile
                lu = false;
                continue;
            }
            for (std::size_t i = 0; i < fichiers.size(); ++i)
                if (etat.st_dev == fichiers[i].first && etat.st_ino == fichiers[i].second)
                    tenu[i] = true;
        }
        ::closedir(liste);
        return lu;
    };
    char chemin[64];
    while (const dirent *entree = ::readdir(processus)) {
        char *fin = nullptr;
        const long pid = std::strtol(entree->d_name, &fin, 10);
        if (fin == entree->d_name || *fin != '\0' || pid == moi)
            continue;
        for (const char *quoi : {"fd", "map_files"}) {
            if (quoi[0] == 'm' && !projections)
                break;
            std::snprintf(chemin, sizeof chemin, "%ld/%s", pid, quoi);
            const int dossier = ::openat(proc.get(), chemin, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dossier < 0) {
                if (errno != ENOENT && errno != ESRCH && !horsDePortee(proc.get(), pid))
                    connu = false; // not ours to read: its holders are unknown
                continue;
            }
            if (!parcourir(dossier) && !horsDePortee(proc.get(), pid))
                connu = false;
        }
    }
    ::closedir(processus);
    return connu;
}

} // namespace plateforme
