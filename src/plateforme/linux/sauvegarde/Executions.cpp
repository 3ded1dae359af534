// The reading side of the saved runs: the manifest read back, the store tidied after a
// kill, old runs removed, and each folder and file trusted only once it is known to be the
// user's alone. Root may run the restore with another user's state folder (sudo -E, a
// service): what that folder holds must never choose what root writes.

#include "plateforme/Executions.h"
#include "plateforme/linux/sauvegarde/RefusNonPrive.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Journal.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/Manifeste.h"
#include "plateforme/commun/TexteAffichable.h"
#include "plateforme/linux/noms/Resolution.h"
#include "plateforme/linux/systeme/LectureEcriture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace plateforme {

namespace {

using manifeste::EnTeteV1;
using manifeste::EnTeteV2;
using manifeste::EnTeteV3;
constexpr const char *Manifeste = manifeste::Nom;
// The manifest written again, before it takes the place of the old one.
constexpr const char *ManifesteProvisoire = "manifeste.nouveau";
// A run with nothing saved yet may be one that has just made its folder and not yet locked
// its manifest: left alone for this long.
constexpr std::time_t Grace = 60;

bool chiffres(std::string_view texte)
{
    return !texte.empty() && std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1.original, 2.original...: the copies a run makes.
bool estNomCopie(std::string_view nom)
{
    constexpr std::string_view suffixe = ".original";
    return nom.ends_with(suffixe) && chiffres(nom.substr(0, nom.size() - suffixe.size())) && nom[0] != '0';
}

std::time_t dateDuNom(const std::string &nom)
{
    std::tm utc {};
    if (nom.size() < 15 || !::strptime(nom.substr(0, 15).c_str(), "%Y%m%dT%H%M%S", &utc))
        return 0;
    return ::timegm(&utc);
}

std::string nomUtilisateur(uid_t uid)
{
    passwd entree {};
    passwd *trouve = nullptr;
    char tampon[4096];
    if (::getpwuid_r(uid, &entree, tampon, sizeof tampon, &trouve) == 0 && trouve)
        return TexteAffichable(trouve->pw_name);
    return "d'identifiant " + std::to_string(uid);
}

bool lireTout(int fd, std::string &octets)
{
    octets.clear();
    char tampon[65536];
    // Room for what it holds now, taken once: a manifest of a large run is many megabytes.
    struct stat etat;
    if (::fstat(fd, &etat) == 0 && etat.st_size > 0)
        octets.reserve(std::size_t(etat.st_size) + sizeof tampon);
    for (off_t position = 0;;) {
        const ssize_t n = lireSansInterruption(fd, tampon, sizeof tampon, position);
        if (n < 0)
            return Echouer(errno);
        if (n == 0)
            return true;
        octets.append(tampon, std::size_t(n));
        position += n;
    }
}

// What a manifest's first lines tell: its version, its share folder and its rank.
struct Tete
{
    int version = 0;
    std::string partage;
    std::uint64_t ordre = 0; // told from version 3 on
    // Cut short: a run killed before its first write was whole (an empty manifest, a part
    // of its header). Its header and share's line go in one write, before any copy is
    // kept: nothing was saved.
    bool coupee = false;
    std::size_t taille = 0; // its bytes: the entries follow
};

bool lireTete(std::string_view texte, Tete &tete)
{
    tete = {};
    std::string_view reste = texte;
    int lignes = 0; // that follow the first one
    if (reste.starts_with(EnTeteV1)) {
        tete.version = 1;
    } else if (reste.starts_with(EnTeteV2)) {
        tete.version = 2, lignes = 1;
    } else if (reste.starts_with(EnTeteV3)) {
        tete.version = 3, lignes = 2;
    } else {
        const bool debut = reste.find('\n') == std::string_view::npos
            && (EnTeteV1.starts_with(reste) || EnTeteV2.starts_with(reste) || EnTeteV3.starts_with(reste));
        if (!debut)
            return Echouer(EBADMSG);
        tete.coupee = true;
        return true;
    }
    reste.remove_prefix(EnTeteV1.size());
    for (int i = 0; i < lignes; ++i) {
        const std::size_t fin = reste.find('\n');
        if (fin == std::string_view::npos) {
            tete.coupee = true;
            return true;
        }
        const std::vector<std::string_view> c = manifeste::Champs(reste.substr(0, fin));
        const bool bonne = c.size() == 2
            && (i == 0 ? c[0] == "partage" && manifeste::Desechapper(c[1], tete.partage)
                       : c[0] == "ordre" && chiffres(c[1]) && c[1].size() < 19);
        if (!bonne)
            return Echouer(EBADMSG);
        if (i == 1)
            tete.ordre = std::strtoull(std::string(c[1]).c_str(), nullptr, 10);
        reste.remove_prefix(fin + 1);
    }
    tete.taille = texte.size() - reste.size();
    return true;
}

// The manifest as it was written. Each entry keeps its line, for a manifest written again.
struct Lu
{
    int version = 0; // 0: cut short before its header was whole, nothing saved
    std::string tete; // the header, the share's line and the rank's, as written
    std::string partage;
    std::uint64_t ordre = 0;
    std::vector<FichierSauvegarde> fichiers;
    std::vector<std::string> lignes; // of each entry
};

bool analyser(const std::string &texte, Lu &lu)
{
    lu = {};
    Tete tete;
    if (!lireTete(texte, tete))
        return false;
    if (tete.coupee)
        return true;
    lu.version = tete.version;
    lu.partage = std::move(tete.partage);
    lu.ordre = tete.ordre;
    lu.tete = texte.substr(0, tete.taille);
    std::string_view reste = std::string_view(texte).substr(tete.taille);

    // Each entry by its copy's name, for the lines that mark it.
    std::unordered_map<std::string, std::size_t> parCopie;
    // A last line without its line end was cut by a crash before its file was written.
    for (std::size_t fin; (fin = reste.find('\n')) != std::string_view::npos; reste.remove_prefix(fin + 1)) {
        const std::string_view ligne = reste.substr(0, fin);
        const std::vector<std::string_view> c = manifeste::Champs(ligne);
        if (c.size() == 2 && (c[0] == "fait" || c[0] == "restaure")) {
            const auto entree = parCopie.find(std::string(c[1]));
            if (entree == parCopie.end())
                return Echouer(EBADMSG);
            FichierSauvegarde &f = lu.fichiers[entree->second];
            (c[0] == "fait" ? f.fait : f.restaure) = true;
            continue;
        }
        FichierSauvegarde fichier;
        if (c.size() != 6 || !manifeste::Desechapper(c[0], fichier.sousParc)
            || !manifeste::Desechapper(c[1], fichier.chemin) || !chiffres(c[2]) || c[3].size() != 64
            || c[4].size() != 64 || !estNomCopie(c[5]))
            return Echouer(EBADMSG);
        fichier.tailleOriginale = std::strtoull(std::string(c[2]).c_str(), nullptr, 10);
        fichier.empreinteOriginale = c[3];
        fichier.empreinteNouvelle = c[4];
        fichier.copie = c[5];
        // A version 1 manifest has an entry only for a file written.
        fichier.fait = lu.version == 1;
        parCopie.emplace(fichier.copie, lu.fichiers.size());
        lu.fichiers.push_back(std::move(fichier));
        lu.lignes.emplace_back(ligne);
    }
    return true;
}

// `nom` in `base`, a folder of the user's alone, never through a link. EPERM, with
// `refus`, otherwise.
bool ouvrirDossierPrive(int base, const char *nom, Descripteur &dossier, std::string &refus)
{
    dossier = Descripteur(::openat(base, nom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dossier) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // Only to say which: nothing is opened through it.
            struct stat lien;
            const bool estLien = ::fstatat(base, nom, &lien, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lien.st_mode);
            refus = estLien ? "est un lien symbolique" : "n'est pas un dossier";
            return Echouer(EPERM);
        }
        return Echouer(errno);
    }
    struct stat etat;
    if (::fstat(dossier.get(), &etat) != 0)
        return Echouer(errno);
    refus = RefusNonPrive(etat, true);
    if (!refus.empty()) {
        dossier.fermer();
        return Echouer(EPERM);
    }
    return true;
}

// A regular file `nom` in `dossier`, the user's alone, opened with `flags`.
bool ouvrirFichierPrive(int dossier, const char *nom, int flags, Descripteur &fd, std::string &refus)
{
    fd = Descripteur(::openat(dossier, nom, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) {
            refus = "est un lien symbolique";
            return Echouer(EPERM);
        }
        return Echouer(errno);
    }
    struct stat etat;
    if (::fstat(fd.get(), &etat) != 0)
        return Echouer(errno);
    refus = RefusNonPrive(etat, false);
    if (!refus.empty()) {
        fd.fermer();
        return Echouer(EPERM);
    }
    return true;
}

bool verrouiller(int fd, bool partage)
{
    struct flock verrou = {};
    verrou.l_type = partage ? F_RDLCK : F_WRLCK;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &verrou) == 0)
        return true;
    return Echouer(errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno);
}

// The manifest of the run open as `dossier`, locked, its bytes read into `texte`. A name put
// in its place meanwhile (a tidying that wrote it again) is opened again.
bool lireManifeste(int dossier, bool lectureSeule, Descripteur &manifeste, std::string &texte, std::string &refus)
{
    for (int essai = 0;; ++essai) {
        // Lines are added at its end whatever the offset says, as its run adds them.
        if (!ouvrirFichierPrive(dossier, Manifeste, lectureSeule ? O_RDONLY : O_RDWR | O_APPEND, manifeste, refus))
            return false;
        if (!verrouiller(manifeste.get(), lectureSeule))
            return false;
        struct stat ouvert, nomme;
        if (::fstat(manifeste.get(), &ouvert) != 0)
            return Echouer(errno);
        if (::fstatat(dossier, Manifeste, &nomme, AT_SYMLINK_NOFOLLOW) == 0 && nomme.st_ino == ouvert.st_ino
            && nomme.st_dev == ouvert.st_dev)
            break;
        if (essai == 8)
            return Echouer(EAGAIN);
    }
    return lireTout(manifeste.get(), texte);
}

// The same, read into `lu`.
bool ouvrirManifeste(int dossier, bool lectureSeule, Descripteur &manifeste, Lu &lu, std::string &refus)
{
    std::string texte;
    return lireManifeste(dossier, lectureSeule, manifeste, texte, refus) && analyser(texte, lu);
}

// What a listing shows of a manifest, told by its lines' shapes: an entry has six fields,
// a mark two. Each entry has at most one line of each mark.
struct Resume
{
    int version = 0;
    std::string partage;
    std::uint64_t ordre = 0;
    std::size_t entrees = 0;
    std::size_t faits = 0;
    std::size_t restaures = 0;
};

bool resumer(const std::string &texte, Resume &resume)
{
    resume = {};
    Tete tete;
    if (!lireTete(texte, tete))
        return false;
    if (tete.coupee)
        return true;
    resume.version = tete.version;
    resume.partage = std::move(tete.partage);
    resume.ordre = tete.ordre;
    std::string_view reste = std::string_view(texte).substr(tete.taille);
    for (std::size_t fin; (fin = reste.find('\n')) != std::string_view::npos; reste.remove_prefix(fin + 1)) {
        const std::string_view ligne = reste.substr(0, fin);
        const std::size_t tab = ligne.find('\t');
        if (tab != std::string_view::npos && ligne.find('\t', tab + 1) != std::string_view::npos)
            ++resume.entrees;
        else if (ligne.starts_with("fait\t"))
            ++resume.faits;
        else if (ligne.starts_with("restaure\t"))
            ++resume.restaures;
        else
            return Echouer(EBADMSG);
    }
    if (resume.version == 1)
        resume.faits = resume.entrees;
    return true;
}

// Whether the run open as `dossier`, whose manifest is `texte`, leaves nothing to settle:
// each entry confirmed (every entry of a version 1 manifest counts as written), and no name
// in its folder but the manifest and one copy per entry. Told by the lines' shapes and the
// names' count alone, so that a run's start goes over kept runs of any size quickly.
bool sansRienARegler(const std::string &texte, int dossier)
{
    Resume resume;
    if (!resumer(texte, resume) || resume.entrees == 0 || resume.faits != resume.entrees)
        return false;
    const int lisible = ::openat(dossier, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *liste = lisible >= 0 ? ::fdopendir(lisible) : nullptr;
    if (!liste) {
        if (lisible >= 0)
            ::close(lisible);
        return false;
    }
    std::size_t nombre = 0;
    while (const dirent *e = ::readdir(liste))
        nombre += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    ::closedir(liste);
    return nombre == resume.entrees + 1;
}

bool synchroniser(int fd) { return ::fsync(fd) == 0 || Echouer(errno); }

// Whether something of ours may be removed from `dossier`: a name of our pattern, owned by
// the user.
bool estANous(int dossier, const char *nom)
{
    const std::string_view n = nom;
    if (n != Manifeste && n != ManifesteProvisoire && !estNomCopie(n))
        return false;
    struct stat etat;
    return ::fstatat(dossier, nom, &etat, AT_SYMLINK_NOFOLLOW) == 0 && etat.st_uid == ::geteuid()
        && !S_ISDIR(etat.st_mode);
}

// The names in the folder open as `dossier`.
std::vector<std::string> noms(int dossier)
{
    std::vector<std::string> resultat;
    const int lisible = ::openat(dossier, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *liste = lisible >= 0 ? ::fdopendir(lisible) : nullptr;
    if (!liste) {
        if (lisible >= 0)
            ::close(lisible);
        return resultat;
    }
    while (const dirent *e = ::readdir(liste)) {
        const std::string_view nom = e->d_name;
        if (nom != "." && nom != "..")
            resultat.emplace_back(nom);
    }
    ::closedir(liste);
    std::sort(resultat.begin(), resultat.end());
    return resultat;
}

// Removes the run `nom` (open as `dossier`) from the store open as `racine`: what is ours
// in it, then the folder, which stays when something else is in it.
bool supprimerExecution(int racine, const std::string &nom, int dossier)
{
    for (const std::string &n : noms(dossier)) {
        if (estANous(dossier, n.c_str()))
            ::unlinkat(dossier, n.c_str(), 0);
    }
    (void)synchroniser(dossier);
    if (::unlinkat(racine, nom.c_str(), AT_REMOVEDIR) != 0)
        return Echouer(errno);
    return synchroniser(racine);
}

std::time_t modifie(int fd)
{
    struct stat etat;
    return ::fstat(fd, &etat) == 0 ? etat.st_mtime : 0;
}

// A rank that cannot be read (a run not the user's, one whose header is not written yet)
// is taken as the newest: such a run is never the first to go, and the restore refuses
// it rather than take an older one in its place. A damaged manifest's run counts as the
// oldest, as it did by its name before ranks were kept.
constexpr std::uint64_t RangInconnu = std::numeric_limits<std::uint64_t>::max();

// The first lines of run `nom`'s manifest, read without its lock (a run going on holds it)
// and only once the run is known to be the user's alone.
bool lireTeteDe(int racine, const std::string &nom, Tete &tete)
{
    Descripteur dossier, manifeste;
    std::string pourquoi;
    if (!ouvrirDossierPrive(racine, nom.c_str(), dossier, pourquoi)
        || !ouvrirFichierPrive(dossier.get(), Manifeste, O_RDONLY, manifeste, pourquoi))
        return false;
    // Room for a share's line of any path, escaped: the lines after the rank's are not read.
    std::string octets(std::size_t(64) << 10, '\0');
    const ssize_t n = lireSansInterruption(manifeste.get(), octets.data(), octets.size(), 0);
    if (n < 0)
        return Echouer(errno);
    octets.resize(std::size_t(n));
    return lireTete(octets, tete);
}

std::uint64_t rangDe(int racine, const std::string &nom)
{
    Tete tete;
    if (!lireTeteDe(racine, nom, tete))
        return DerniereErreur() == EBADMSG ? 0 : RangInconnu;
    return tete.coupee ? RangInconnu : tete.ordre;
}

// Whether `date`, the time a file of the store was last changed, is less than `Grace` from
// `maintenant`. A date ahead of the clock by more than that is one the clock was set back
// from since: not recent.
bool estRecent(std::time_t maintenant, std::time_t date)
{
    return date > maintenant - Grace && date < maintenant + Grace;
}

} // namespace

std::string RefusNonPrive(const struct stat &etat, bool dossier)
{
    if (dossier ? !S_ISDIR(etat.st_mode) : !S_ISREG(etat.st_mode))
        return dossier ? "n'est pas un dossier" : "n'est pas un fichier ordinaire";
    if (etat.st_uid != ::geteuid())
        return "appartient à l'utilisateur " + nomUtilisateur(etat.st_uid) + " et non à " + nomUtilisateur(::geteuid());
    if (etat.st_mode & (S_IWGRP | S_IWOTH)) {
        char droits[8];
        std::snprintf(droits, sizeof droits, "%04o", unsigned(etat.st_mode & 07777));
        return std::string("peut être modifié par d'autres utilisateurs que le sien (droits ") + droits + ")";
    }
    return {};
}

bool EstNomExecution(const std::string &nom)
{
    // 20261216T231502.123456Z
    if (nom.size() < 23 || !chiffres(std::string_view(nom).substr(0, 8)) || nom[8] != 'T'
        || !chiffres(std::string_view(nom).substr(9, 6)) || nom[15] != '.'
        || !chiffres(std::string_view(nom).substr(16, 6)) || nom[22] != 'Z')
        return false;
    return nom.size() == 23 || (nom[23] == '-' && chiffres(std::string_view(nom).substr(24)));
}

bool EmpreinteDuFichier(const Chemin &chemin, std::string &empreinte)
{
    resolution::preparerRouverture();
    Descripteur cible, fd;
    struct stat etat;
    if (!resolution::trouver(chemin, cible) || !resolution::verifierOrdinaire(cible.get(), etat)
        || !resolution::rouvrir(cible.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fd))
        return false;
    Sha256 calcul;
    if (!lireParPieces(fd.get(), std::uint64_t(etat.st_size), std::size_t(1) << 20, [&](std::string_view piece) {
            calcul.ajouter(piece);
            return true;
        }))
        return false;
    char octet;
    if (lireSansInterruption(fd.get(), &octet, 1, etat.st_size) != 0)
        return Echouer(ErreurModifieDepuisLecture); // it grew while it was read
    empreinte = calcul.hexa();
    return true;
}

Reglement ReglerEntree(const FichierSauvegarde &fichier)
{
    std::string empreinte;
    if (EmpreinteDuFichier(Chemin(fichier.chemin), empreinte))
        return empreinte == fichier.empreinteNouvelle ? Reglement::Ecrit : Reglement::NonEcrit;
    // Gone: what the run wrote is not there.
    return DerniereErreur() == ENOENT ? Reglement::NonEcrit : Reglement::Inconnu;
}

bool OuvrirSousParc(const std::string &cheminPartage, int partage, const std::string &sousParc, Descripteur &dossier,
                    Chemin &modeles, Chemin &bloque)
{
    if (sousParc.empty() || sousParc == "." || sousParc == ".." || sousParc.find('/') != std::string::npos
        || sousParc.find('\0') != std::string::npos)
        return Echouer(EINVAL);
    // A direct sub-folder, never a link: the run lists the share and leaves links aside.
    struct open_how comment = {};
    comment.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    comment.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    dossier = Descripteur(int(::syscall(SYS_openat2, partage, sousParc.c_str(), &comment, sizeof comment)));
    if (!dossier && errno == EACCES) {
        // A folder we may search but not read, as a run takes it.
        comment.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        dossier = Descripteur(int(::syscall(SYS_openat2, partage, sousParc.c_str(), &comment, sizeof comment)));
    }
    if (!dossier)
        return Echouer(errno);
    modeles.dansSousParc(cheminPartage, partage, sousParc, dossier.get(), "Modeles.ini");
    bloque.dansSousParc(cheminPartage, partage, sousParc, dossier.get(), "Bloque.tmp");
    return true;
}

bool MeneHorsDuPartage(const Chemin &chemin)
{
    Descripteur cible;
    struct stat etat;
    return resolution::presence(chemin, cible, etat) == resolution::Presence::HorsDuPartage;
}

bool ExecutionOuverte::ouvrirCopie(const FichierSauvegarde &fichier, Descripteur &copie, std::string &refus) const
{
    if (!estNomCopie(fichier.copie))
        return Echouer(EINVAL);
    if (ouvrirFichierPrive(dossier_.get(), fichier.copie.c_str(), O_RDONLY, copie, refus) || version != 1
        || DerniereErreur() != EPERM)
        return copie.valide();
    // Runs of the first version kept the old file itself as its copy, with its own owner and
    // permissions, in the run's private folder: one name only, that nobody else can reach.
    // Its bytes are checked against their hash before and while they are written back.
    copie = Descripteur(
        ::openat(dossier_.get(), fichier.copie.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat etat;
    if (!copie || ::fstat(copie.get(), &etat) != 0 || !S_ISREG(etat.st_mode) || etat.st_nlink != 1) {
        copie.fermer();
        return Echouer(EPERM);
    }
    refus.clear();
    return true;
}

bool ExecutionOuverte::noterRestaure(FichierSauvegarde &fichier)
{
    if (lectureSeule_)
        return Echouer(EBADF);
    if (fichier.restaure)
        return true; // one line for each
    struct stat etat;
    if (::fstat(manifeste_.get(), &etat) != 0)
        return Echouer(errno);
    if (!ecrireTout(manifeste_.get(), "restaure\t" + fichier.copie + "\n", etat.st_size)) {
        const int code = DerniereErreur();
        (void)!::ftruncate(manifeste_.get(), etat.st_size);
        return Echouer(code);
    }
    if (!synchroniser(manifeste_.get()))
        return false;
    fichier.restaure = true;
    return true;
}

MagasinExecutions::MagasinExecutions(std::string racine)
    : racine_(std::move(racine))
{ }

bool MagasinExecutions::ouvrir()
{
    refus_.clear();
    std::string pourquoi;
    if (!ouvrirDossierPrive(AT_FDCWD, racine_.c_str(), dossier_, pourquoi)) {
        if (DerniereErreur() == EPERM)
            refus_ = "le dossier " + TexteAffichable(racine_) + " " + pourquoi;
        return false;
    }
    return true;
}

std::uint64_t MagasinExecutions::ordreSuivant()
{
    std::uint64_t dernier = 0;
    if (!dossier_)
        return 1;
    for (const std::string &nom : noms(dossier_.get())) {
        const std::uint64_t rang = EstNomExecution(nom) ? rangDe(dossier_.get(), nom) : 0;
        if (rang != RangInconnu)
            dernier = std::max(dernier, rang);
    }
    return dernier + 1;
}

bool MagasinExecutions::ouvrirExecution(const std::string &nom, ExecutionOuverte &execution, bool lectureSeule)
{
    refus_.clear();
    execution = ExecutionOuverte();
    if (!dossier_ || !EstNomExecution(nom))
        return Echouer(ENOENT);
    std::string pourquoi;
    if (!ouvrirDossierPrive(dossier_.get(), nom.c_str(), execution.dossier_, pourquoi)) {
        if (DerniereErreur() == EPERM)
            refus_ = "le dossier " + TexteAffichable(racine_ + "/" + nom) + " " + pourquoi;
        return false;
    }
    Lu lu;
    if (!ouvrirManifeste(execution.dossier_.get(), lectureSeule, execution.manifeste_, lu, pourquoi)) {
        if (DerniereErreur() == EPERM)
            refus_ = "le manifeste " + TexteAffichable(racine_ + "/" + nom + "/" + Manifeste) + " " + pourquoi;
        return false;
    }
    execution.nom = nom;
    execution.version = lu.version;
    execution.partage = std::move(lu.partage);
    execution.fichiers = std::move(lu.fichiers);
    execution.lectureSeule_ = lectureSeule;
    return true;
}

void MagasinExecutions::ranger(const std::function<void(const std::string &, const std::string &)> &retire)
{
    if (!dossier_)
        return;
    const std::time_t maintenant = std::time(nullptr);
    for (const std::string &nom : noms(dossier_.get())) {
        if (!EstNomExecution(nom))
            continue;
        Descripteur dossier;
        std::string pourquoi;
        if (!ouvrirDossierPrive(dossier_.get(), nom.c_str(), dossier, pourquoi))
            continue; // not ours: left as it is
        Descripteur manifeste;
        std::string texte;
        Lu lu;
        bool ouvert = lireManifeste(dossier.get(), false, manifeste, texte, pourquoi);
        if (ouvert && sansRienARegler(texte, dossier.get()))
            continue;
        ouvert = ouvert && analyser(texte, lu);
        const int code = ouvert ? 0 : DerniereErreur();
        const bool recent = estRecent(maintenant, modifie(dossier.get()))
            || (manifeste && estRecent(maintenant, modifie(manifeste.get())));
        if (!ouvert && code != ENOENT)
            continue; // held by a run going on, damaged, not ours: left as it is
        if (!ouvert || lu.fichiers.empty()) {
            if (!recent && supprimerExecution(dossier_.get(), nom, dossier.get()) && retire)
                retire(nom, "rien de sauvegardé");
            continue;
        }
        // A version 1 manifest is written by a run that holds no lock: a recent one may be
        // going on.
        if (lu.version == 1 && recent)
            continue;

        std::vector<std::size_t> confirmes, oublies;
        std::vector<bool> oublie(lu.fichiers.size());
        for (std::size_t i = 0; i < lu.fichiers.size(); ++i) {
            if (lu.fichiers[i].fait)
                continue;
            const Reglement r = ReglerEntree(lu.fichiers[i]);
            if (r == Reglement::Ecrit)
                confirmes.push_back(i);
            else if (r == Reglement::NonEcrit)
                oublies.push_back(i), oublie[i] = true;
        }
        for (const std::size_t i : confirmes)
            lu.fichiers[i].fait = true;

        bool garde = true;
        if (!oublies.empty()) {
            // Written again whole, beside it, then put in its place.
            std::string texte = lu.tete;
            std::size_t restants = 0;
            for (std::size_t i = 0; i < lu.fichiers.size(); ++i) {
                if (oublie[i])
                    continue;
                ++restants;
                texte += lu.lignes[i] + "\n";
                if (lu.fichiers[i].fait)
                    texte += "fait\t" + lu.fichiers[i].copie + "\n";
                if (lu.fichiers[i].restaure)
                    texte += "restaure\t" + lu.fichiers[i].copie + "\n";
            }
            if (restants == 0) {
                if (supprimerExecution(dossier_.get(), nom, dossier.get()) && retire)
                    retire(nom, "rien de sauvegardé");
                continue;
            }
            ::unlinkat(dossier.get(), ManifesteProvisoire, 0);
            Descripteur nouveau(::openat(dossier.get(), ManifesteProvisoire,
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            garde = nouveau && verrouiller(nouveau.get(), false) && ecrireTout(nouveau.get(), texte)
                && synchroniser(nouveau.get())
                && ::renameat(dossier.get(), ManifesteProvisoire, dossier.get(), Manifeste) == 0
                && synchroniser(dossier.get());
            if (!garde) {
                ::unlinkat(dossier.get(), ManifesteProvisoire, 0);
                continue; // as it was: settled another time
            }
            manifeste = std::move(nouveau);
            for (const std::size_t i : oublies)
                ::unlinkat(dossier.get(), lu.fichiers[i].copie.c_str(), 0);
        } else if (!confirmes.empty()) {
            std::string lignes;
            for (const std::size_t i : confirmes)
                lignes += "fait\t" + lu.fichiers[i].copie + "\n";
            struct stat etat;
            if (::fstat(manifeste.get(), &etat) != 0 || !ecrireTout(manifeste.get(), lignes, etat.st_size)
                || !synchroniser(manifeste.get())) {
                if (::fstat(manifeste.get(), &etat) == 0)
                    (void)!::ftruncate(manifeste.get(), off_t(etat.st_size));
                continue;
            }
        }

        // What no entry names: a copy made by a run killed before its entry was written.
        std::unordered_set<std::string_view> gardees;
        for (std::size_t i = 0; i < lu.fichiers.size(); ++i) {
            if (!oublie[i])
                gardees.insert(lu.fichiers[i].copie);
        }
        for (const std::string &n : noms(dossier.get())) {
            if (n != Manifeste && !gardees.contains(n) && estANous(dossier.get(), n.c_str()))
                ::unlinkat(dossier.get(), n.c_str(), 0);
        }
        (void)synchroniser(dossier.get());
    }
}

bool MagasinExecutions::lister(std::vector<Execution> &executions, bool commeRangees)
{
    executions.clear();
    if (!dossier_)
        return true;
    for (const std::string &nom : noms(dossier_.get())) {
        if (!EstNomExecution(nom))
            continue;
        Descripteur dossier, manifeste;
        std::string pourquoi, texte;
        // A run that is not the user's alone is shown as refused, never read.
        if (!ouvrirDossierPrive(dossier_.get(), nom.c_str(), dossier, pourquoi)) {
            if (DerniereErreur() == EPERM)
                executions.push_back({nom,
                                      dateDuNom(nom),
                                      0,
                                      0,
                                      {},
                                      false,
                                      "le dossier " + TexteAffichable(racine_ + "/" + nom) + " " + pourquoi,
                                      RangInconnu});
            continue;
        }
        bool enCours = false;
        if (!lireManifeste(dossier.get(), true, manifeste, texte, pourquoi)) {
            if (DerniereErreur() == EPERM)
                executions.push_back(
                    {nom,
                     dateDuNom(nom),
                     0,
                     0,
                     {},
                     false,
                     "le manifeste " + TexteAffichable(racine_ + "/" + nom + "/" + Manifeste) + " " + pourquoi,
                     RangInconnu});
            // Held by a run going on: what it has saved so far.
            if (DerniereErreur() != EWOULDBLOCK || !manifeste || !lireTout(manifeste.get(), texte))
                continue;
            enCours = true;
        }
        Resume resume;
        if (!resumer(texte, resume))
            continue;
        // What a tidying would leave: each unconfirmed entry settled by the file on disk, as
        // ranger() does for a run that nobody holds. Nothing is written.
        if (commeRangees && !enCours && resume.faits < resume.entrees) {
            Lu lu;
            if (!analyser(texte, lu))
                continue;
            resume.faits = std::size_t(std::count_if(lu.fichiers.begin(), lu.fichiers.end(), [](const auto &f) {
                return f.fait || ReglerEntree(f) == Reglement::Ecrit;
            }));
            resume.restaures = std::size_t(
                std::count_if(lu.fichiers.begin(), lu.fichiers.end(), [](const auto &f) { return f.restaure; }));
        }
        executions.push_back({nom,
                              dateDuNom(nom),
                              resume.faits,
                              resume.restaures,
                              resume.partage,
                              enCours,
                              {},
                              resume.version == 0 ? RangInconnu : resume.ordre});
    }
    // In the order they were made: their ranks, then (before ranks were kept) their names.
    std::stable_sort(executions.begin(), executions.end(),
                     [](const Execution &a, const Execution &b) { return a.ordre < b.ordre; });
    return true;
}

bool MagasinExecutions::oublier(const std::string &nom)
{
    ExecutionOuverte execution;
    if (!ouvrirExecution(nom, execution) && DerniereErreur() != EBADMSG) {
        // A run's folder with no manifest is removed all the same.
        if (DerniereErreur() != ENOENT || !execution.dossier_)
            return false;
    }
    return supprimerExecution(dossier_.get(), nom, execution.dossier_.get());
}

void MagasinExecutions::elaguer(const Retention &retention, std::time_t maintenant,
                                const std::function<void(const std::string &, const std::string &)> &retire)
{
    if (!dossier_)
        return;
    // Oldest first in the order they were made, told by the first lines of their manifests:
    // a clock set back or ahead changes their names, never their ranks. A run held by another
    // process, or not the user's, is not removed, and still counts.
    struct Rangee
    {
        std::string nom;
        std::uint64_t rang;
    };
    std::vector<Rangee> executions;
    for (const std::string &nom : noms(dossier_.get())) {
        if (EstNomExecution(nom))
            executions.push_back({nom, rangDe(dossier_.get(), nom)});
    }
    std::stable_sort(executions.begin(), executions.end(),
                     [](const Rangee &a, const Rangee &b) { return a.rang < b.rang; });
    // Each run's date, taken as no earlier than that of a run made before it. A run is too old
    // once the clock says so and a run made after it is dated that much later too: the newest
    // run is never removed for its age, nor any made within that time before it, whatever
    // the clock says now.
    std::vector<std::time_t> dates;
    std::time_t depuis = 0;
    for (const Rangee &e : executions)
        dates.push_back(depuis = std::max(depuis, dateDuNom(e.nom)));
    const std::time_t derniere = dates.empty() ? 0 : dates.back();
    std::size_t restantes = executions.size();
    for (std::size_t i = 0; i < executions.size(); ++i) {
        const std::string &nom = executions[i].nom;
        std::string pourquoi;
        const std::time_t date = dates[i];
        if (date != 0 && maintenant - date > retention.age && derniere - date > retention.age)
            pourquoi = "plus de " + std::to_string(retention.age / (24 * 3600)) + " jours";
        else if (restantes > retention.nombre)
            pourquoi = "au-delà des " + std::to_string(retention.nombre) + " dernières";
        else
            break; // the rest are newer
        if (oublier(nom)) {
            --restantes;
            if (retire)
                retire(nom, pourquoi);
        }
    }
}

void RangerAvantExecution(std::time_t maintenant)
{
    MagasinExecutions magasin;
    if (!magasin.ouvrir())
        return; // nothing yet; or not the user's, which its run's copies then tell
    const auto retire = [](const std::string &nom, const std::string &pourquoi) {
        Journaliser(Importance::Bilan, "Exécution sauvegardée " + nom + " retirée : " + pourquoi);
    };
    magasin.ranger(retire);
    magasin.elaguer(Retention {}, maintenant, retire);
}

} // namespace plateforme
