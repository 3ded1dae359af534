#include "Sauvegarde.h"

#include "Empreinte.h"
#include "Erreurs.h"
#include "LectureEcriture.h"
#include "LotRemplacements.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace plateforme {

namespace {

constexpr std::string_view EnTete = "modeles-ini\tsauvegarde\t2\n";
constexpr std::string_view EnTeteVersion1 = "modeles-ini\tsauvegarde\t1\n";
constexpr const char *Manifeste = "manifeste";
constexpr mode_t Prive = 0700;

// Names and paths are any bytes but the manifest is one line per file, tab-separated.
std::string echapper(std::string_view octets)
{
    static constexpr char chiffres[] = "0123456789ABCDEF";
    std::string sortie;
    for (const char c : octets) {
        const auto o = static_cast<unsigned char>(c);
        if (o < 0x20 || o == 0x7F || o == '%') {
            sortie += '%';
            sortie += chiffres[o >> 4];
            sortie += chiffres[o & 0xF];
        } else {
            sortie += c;
        }
    }
    return sortie;
}

bool desechapper(std::string_view texte, std::string &sortie)
{
    auto valeur = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    sortie.clear();
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] != '%') {
            sortie += texte[i];
            continue;
        }
        if (i + 2 >= texte.size())
            return false;
        const int haut = valeur(texte[i + 1]);
        const int bas = valeur(texte[i + 2]);
        if (haut < 0 || bas < 0)
            return false;
        sortie += char(haut * 16 + bas);
        i += 2;
    }
    return true;
}

std::vector<std::string_view> champs(std::string_view ligne)
{
    std::vector<std::string_view> resultat;
    for (;;) {
        const std::size_t tab = ligne.find('\t');
        resultat.push_back(ligne.substr(0, tab));
        if (tab == std::string_view::npos)
            return resultat;
        ligne.remove_prefix(tab + 1);
    }
}

bool lireTout(int fd, std::string &octets)
{
    octets.clear();
    char tampon[65536];
    for (;;) {
        const ssize_t n = lireSansInterruption(fd, tampon, sizeof tampon);
        if (n < 0)
            return Echouer(errno);
        if (n == 0)
            return true;
        octets.append(tampon, std::size_t(n));
    }
}

bool synchroniser(int fd) { return ::fsync(fd) == 0 || Echouer(errno); }

// The first `taille` bytes of `source` to the end of `cible`: copied by the kernel, or
// through our memory between file systems the kernel does not copy between.
bool copierDepuis(int source, int cible, std::uint64_t taille)
{
    loff_t position = 0;
    bool parLeNoyau = true;
    std::string tampon;
    while (std::uint64_t(position) < taille) {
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

// A run's name is one folder name, never a path.
bool nomValide(const std::string &nom) { return !nom.empty() && nom[0] != '.' && nom.find('/') == std::string::npos; }

bool lireFichierDe(const std::string &chemin, std::string &octets)
{
    const Descripteur fd(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return Echouer(errno);
    return lireTout(fd.get(), octets);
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

std::time_t dateDuNom(const std::string &nom)
{
    std::tm utc {};
    if (nom.size() < 15 || !::strptime(nom.substr(0, 15).c_str(), "%Y%m%dT%H%M%S", &utc))
        return 0;
    return ::timegm(&utc);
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
    // The lines that tell which files took their place, written as they did, made durable
    // once. Best effort: a line lost leaves its entry to be settled by what the file holds.
    if (manifeste_)
        (void)::fdatasync(manifeste_.get());
}

bool Sauvegarde::commencer()
{
    if (!creerDossiers(racine_))
        return false;
    const Descripteur racine(::open(racine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!racine)
        return Echouer(errno);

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
    const std::string enTete = std::string(EnTete) + "partage\t" + echapper(partage_) + "\n";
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

bool Sauvegarde::ecrireCopie(EnAttente &entree, std::string_view octets, int original, std::uint64_t taille)
{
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
        fermerSiVide();
        return Echouer(code);
    }
    return true;
}

bool Sauvegarde::conserverDans(std::string_view sousParc, const std::string &chemin, const ListeLignes &lignes,
                               int original, const Empreintes &empreintes)
{
    if (taille_ < 0)
        return Echouer(EIO); // the manifest could not be put right after a failed write

    // A file read as a flow is held nowhere but in itself: its hash was taken by its read,
    // and its write checked that the file still holds those bytes.
    const std::string &octets = lignes.contenuOriginal();
    if (lignes.enFlux() && (original < 0 || empreintes.ancienne.empty() || empreintes.nouvelle.empty()))
        return Echouer(EINVAL);
    EnAttente entree;
    entree.copie = std::to_string(numero_ + 1) + ".original";
    entree.ligne = echapper(sousParc) + "\t" + echapper(chemin) + "\t" + std::to_string(lignes.taille()) + "\t"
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
    const bool aFaire = !durable_ && dossier_;
    if (aFaire) {
        for (const EnAttente &entree : enAttente_)
            if (entree.fd)
                fds.push_back(entree.fd.get());
        fds.push_back(dossier_.get());
        fds.push_back(manifeste_.get());
    }
    std::vector<int> resultats = FlusherEnParallele(fds);
    if (codes)
        codes->assign(resultats.begin(), resultats.begin() + std::ptrdiff_t(avec.size()));
    if (!aFaire)
        return true;
    for (std::size_t i = avec.size(); i < resultats.size(); ++i)
        if (resultats[i] != 0)
            return Echouer(resultats[i]);
    for (EnAttente &entree : enAttente_)
        entree.fd.fermer();
    durable_ = true;
    return true;
}

void Sauvegarde::garderPremier()
{
    if (enAttente_.empty())
        return;
    const std::string fait = "fait\t" + enAttente_.front().copie + "\n";
    enAttente_.pop_front();
    ++nombre_;
    if (taille_ < 0)
        return;
    // Not flushed on its own: with the next flush, or at the end of the run.
    if (ecrireTout(manifeste_.get(), fait)) {
        texte_ += fait;
        taille_ = off_t(texte_.size());
    } else if (::ftruncate(manifeste_.get(), taille_) != 0) {
        taille_ = -1;
    }
}

void Sauvegarde::retirer(const EnAttente &entree)
{
    ::unlinkat(dossier_.get(), entree.copie.c_str(), 0);
    if (taille_ < 0)
        return;
    // Its line is taken out: what follows it is written again, to be made durable again
    // before any more files are put in place.
    const std::size_t debut = texte_.find(entree.ligne);
    if (debut == std::string::npos)
        return;
    texte_.erase(debut, entree.ligne.size());
    durable_ = false;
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

bool ListerExecutions(std::vector<Execution> &executions, const std::string &racine)
{
    executions.clear();
    DIR *dossier = ::opendir(racine.c_str());
    if (!dossier)
        return errno == ENOENT || Echouer(errno);
    while (const dirent *entree = ::readdir(dossier)) {
        const std::string nom = entree->d_name;
        std::vector<FichierSauvegarde> fichiers;
        if (nomValide(nom) && LireExecution(nom, fichiers, racine))
            executions.push_back({nom, dateDuNom(nom), fichiers.size()});
    }
    ::closedir(dossier);
    std::sort(executions.begin(), executions.end(),
              [](const Execution &a, const Execution &b) { return a.nom < b.nom; });
    return true;
}

bool LireExecution(const std::string &nom, std::vector<FichierSauvegarde> &fichiers, const std::string &racine)
{
    fichiers.clear();
    if (!nomValide(nom))
        return Echouer(ENOENT);
    std::string texte;
    if (!lireFichierDe(racine + "/" + nom + "/" + Manifeste, texte))
        return false;
    if (!texte.starts_with(EnTete) && !texte.starts_with(EnTeteVersion1))
        return Echouer(EBADMSG);

    std::string_view reste = std::string_view(texte).substr(EnTete.size());
    // A last line without its line end was cut by a crash before its file was written.
    for (std::size_t fin; (fin = reste.find('\n')) != std::string_view::npos; reste.remove_prefix(fin + 1)) {
        const std::vector<std::string_view> c = champs(reste.substr(0, fin));
        if (c.size() == 2) // the share, or what became of an entry: not an entry
            continue;
        FichierSauvegarde fichier;
        if (c.size() != 6 || !desechapper(c[0], fichier.sousParc) || !desechapper(c[1], fichier.chemin))
            return Echouer(EBADMSG);
        char *finNombre = nullptr;
        const std::string taille(c[2]);
        fichier.tailleOriginale = std::strtoull(taille.c_str(), &finNombre, 10);
        if (taille.empty() || *finNombre != '\0' || c[3].size() != 64 || c[4].size() != 64 || c[5].empty()
            || c[5].find('/') != std::string_view::npos)
            return Echouer(EBADMSG);
        fichier.empreinteOriginale = c[3];
        fichier.empreinteNouvelle = c[4];
        fichier.copie = c[5];
        fichiers.push_back(std::move(fichier));
    }
    return true;
}

bool OuvrirCopie(const std::string &nom, const FichierSauvegarde &fichier, Descripteur &copie,
                 const std::string &racine)
{
    if (!nomValide(nom))
        return Echouer(ENOENT);
    copie = Descripteur(::open((racine + "/" + nom + "/" + fichier.copie).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return copie || Echouer(errno);
}

bool LireCopie(const std::string &nom, const FichierSauvegarde &fichier, std::string &octets, const std::string &racine)
{
    if (!nomValide(nom))
        return Echouer(ENOENT);
    return lireFichierDe(racine + "/" + nom + "/" + fichier.copie, octets);
}

} // namespace plateforme
