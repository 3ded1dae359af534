// Looks names up beneath the share only, as Samba does for its clients (no link that leads
// out of the share is followed, not even to look at what it leads to), and finds where a
// file named by a path really is, so that the write replaces a link's target and leaves
// the link a link.
//
// The kernel does the confined lookup (openat2 with RESOLVE_BENEATH): a link, a ".." or a
// folder renamed meanwhile can never take it out of the folder it starts from. Absolute
// links are refused too, even those that name a place inside the share: they say where
// the share is on this machine, which the lookup does not go and check.

#include "plateforme/linux/noms/Resolution.h"

#include "plateforme/Erreurs.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace plateforme::resolution {

namespace {

// openat2 fails with EAGAIN when a folder was moved during a lookup through ".." and it
// cannot tell that the lookup stayed inside: try again a few times, then give up.
constexpr int EssaisCourses = 8;

int chercherSous(int base, const char *relatif, int flags)
{
    struct open_how comment = {};
    comment.flags = std::uint64_t(flags);
    comment.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int essai = 0;; ++essai) {
        const long fd = ::syscall(SYS_openat2, base, relatif, &comment, sizeof comment);
        if (fd >= 0 || errno != EAGAIN || essai == EssaisCourses)
            return int(fd);
    }
}

// The text of `chemin` from `debut` to `fin`, without a copy when it is its end.
struct Partie
{
    Partie(const Chemin &chemin, std::size_t debut, std::size_t fin)
    {
        if (fin == chemin.complet().size())
            texte = chemin.complet().c_str() + debut;
        else {
            copie.assign(chemin.complet(), debut, fin - debut);
            texte = copie.c_str();
        }
    }
    std::string copie;
    const char *texte;
};

} // namespace

bool chercher(const Chemin &chemin, std::size_t fin, int flags, Descripteur &fd)
{
    if (chemin.partage() < 0) {
        fd = Descripteur(::openat(chemin.dossier(), Partie(chemin, chemin.debutRelatif(), fin).texte, flags));
        return fd || Echouer(errno);
    }
    // Most names stay in their sous-parc: one lookup. A link to a sibling sous-parc
    // ("../Commun/Modeles.ini") leaves it, and is looked up again from the share.
    int trouve = chercherSous(chemin.dossier(), Partie(chemin, chemin.debutRelatif(), fin).texte, flags);
    if (trouve < 0 && errno == EXDEV)
        trouve = chercherSous(chemin.partage(), Partie(chemin, chemin.debutPartage(), fin).texte, flags);
    fd = Descripteur(trouve);
    return fd || Echouer(errno);
}

bool trouver(const Chemin &chemin, Descripteur &cible)
{
    return chercher(chemin, chemin.complet().size(), O_PATH | O_CLOEXEC, cible);
}

Presence presence(const Chemin &chemin, Descripteur &cible, struct stat &etat)
{
    if (!trouver(chemin, cible)) {
        switch (DerniereErreur()) {
        case EXDEV: return Presence::HorsDuPartage;
        case EMFILE:
        case ENFILE:
        case ENOMEM: return Presence::Ressources; // nothing was examined
        default: return Presence::Absent;
        }
    }
    if (::fstat(cible.get(), &etat) != 0) {
        Echouer(errno);
        return Presence::Absent;
    }
    if (S_ISDIR(etat.st_mode)) {
        Echouer(EISDIR);
        return Presence::Absent;
    }
    return Presence::Fichier;
}

bool verifierOrdinaire(int cible, struct stat &etat)
{
    if (::fstat(cible, &etat) != 0)
        return Echouer(errno);
    return S_ISREG(etat.st_mode) || Echouer(EINVAL);
}

namespace {

// This process's /proc/self/fd, opened once: a name looked up in it costs one step instead
// of the four of the whole path. A child made by fork would reach its parent's descriptors
// through the one it inherits: the child forgets it.
std::atomic<int> descripteursDuProcessus {-1};

void oublierDansLEnfant()
{
    const int fd = descripteursDuProcessus.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int dossierDescripteurs()
{
    int fd = descripteursDuProcessus.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    static std::once_flag enregistre;
    std::call_once(enregistre, [] { ::pthread_atfork(nullptr, nullptr, oublierDansLEnfant); });
    const int ouvert = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ouvert < 0)
        return AT_FDCWD; // the whole path is then used, and fails as it did
    if (!descripteursDuProcessus.compare_exchange_strong(fd, ouvert, std::memory_order_acq_rel)) {
        ::close(ouvert); // another thread was first
        return fd;
    }
    return ouvert;
}

} // namespace

NomNoyau::NomNoyau(int fd)
    : dossier(dossierDescripteurs())
{
    // Written by hand: snprintf costs more than the rest of a sous-parc's read.
    char chiffres[12];
    std::size_t n = 0;
    for (unsigned reste = unsigned(fd); n == 0 || reste != 0; reste /= 10)
        chiffres[n++] = char('0' + reste % 10);
    char *fin = nom;
    if (dossier == AT_FDCWD) {
        std::memcpy(fin, "/proc/self/fd/", 14);
        fin += 14;
    }
    while (n != 0)
        *fin++ = chiffres[--n];
    *fin = '\0';
}

void preparerRouverture() { (void)dossierDescripteurs(); }

namespace {

int codeOuverture(int code) { return code == EWOULDBLOCK ? EBUSY : code; }

// The name looked up again, and kept only if it still is the file `cible` found. O_NOCTTY
// and O_NONBLOCK: should a terminal or a pipe have been put there in between, opening it
// neither makes it ours nor waits for a writer; it is then closed unread.
bool rouvrirParNom(int cible, int flags, const ParNom &parNom, Descripteur &fd)
{
    struct stat trouve;
    if (::fstat(cible, &trouve) != 0)
        return Echouer(errno);
    flags |= O_NOCTTY | O_NONBLOCK;
    if (parNom.chemin) {
        if (!chercher(*parNom.chemin, parNom.chemin->complet().size(), flags, fd))
            return Echouer(codeOuverture(DerniereErreur()));
    } else {
        fd = Descripteur(::openat(parNom.dossier, parNom.nom, flags | O_NOFOLLOW));
        if (!fd)
            return Echouer(codeOuverture(errno));
    }
    struct stat ouvert;
    if (::fstat(fd.get(), &ouvert) != 0)
        return Echouer(errno);
    if (!S_ISREG(ouvert.st_mode) || ouvert.st_dev != trouve.st_dev || ouvert.st_ino != trouve.st_ino) {
        fd.fermer();
        return Echouer(EAGAIN);
    }
    return true;
}

} // namespace

bool rouvrir(int cible, int flags, Descripteur &fd, const ParNom &parNom)
{
    // The kernel's own link to the file behind a descriptor: opening it opens that inode,
    // not whatever now has its name.
    const NomNoyau lien(cible);
    fd = Descripteur(::openat(lien.dossier, lien.nom, flags));
    if (fd)
        return true;
    // No /proc/self/fd (the whole path was tried and is not there): by name, checked.
    if (errno == ENOENT && lien.dossier == AT_FDCWD && (parNom.chemin || parNom.nom))
        return rouvrirParNom(cible, flags, parNom, fd);
    return Echouer(codeOuverture(errno));
}

void fermerEnsemble(Descripteur &premier, Descripteur &second)
{
    const int a = premier.get();
    const int b = second.get();
    if (a >= 0 && b == a + 1 && ::close_range(unsigned(a), unsigned(b), 0) == 0) {
        (void)premier.abandonner();
        (void)second.abandonner();
        return;
    }
    premier.fermer();
    second.fermer();
}

bool ouvrirOrdinaire(int dossier, const char *nom, int flags, Descripteur &fd, struct stat &etat,
                     Descripteur *repere)
{
    Descripteur cible(::openat(dossier, nom, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!cible)
        return Echouer(errno);
    if (::fstat(cible.get(), &etat) != 0)
        return Echouer(errno);
    // O_PATH with O_NOFOLLOW gives the link itself when the name is one.
    if (!S_ISREG(etat.st_mode))
        return Echouer(S_ISLNK(etat.st_mode) ? ELOOP : EINVAL);
    if (!rouvrir(cible.get(), flags, fd, ParNom {nullptr, dossier, nom}))
        return false;
    if (repere)
        *repere = std::move(cible);
    return true;
}

} // namespace plateforme::resolution

namespace plateforme::ecriture {

namespace {

// Where the file behind `fd` is, as the kernel names it (an absolute path).
bool cheminDe(int fd, std::string &chemin)
{
    char lien[32];
    std::snprintf(lien, sizeof lien, "/proc/self/fd/%d", fd);
    char cible[PATH_MAX];
    const ssize_t n = ::readlink(lien, cible, sizeof cible);
    // The link of a descriptor we hold is missing only when /proc is not mounted: nothing
    // else tells where a link's target is, so a file reached through one is not rewritten.
    if (n < 0)
        return Echouer(errno == ENOENT ? ENOTSUP : errno);
    if (std::size_t(n) == sizeof cible)
        return Echouer(ENAMETOOLONG);
    chemin.assign(cible, std::size_t(n));
    return true;
}

// The folder part of the path (when there is one) opened, and the name in it.
bool placer(const Chemin &chemin, Emplacement &lieu)
{
    const std::string &texte = chemin.complet();
    const std::size_t barre = texte.rfind('/');
    lieu.dossier = chemin.dossier();
    if (barre == std::string::npos || barre < chemin.debutRelatif()) {
        lieu.nom = chemin.relatif();
    } else {
        lieu.nom = texte.substr(barre + 1);
        const std::size_t fin = barre == chemin.debutRelatif() ? barre + 1 : barre; // "/name": the root
        if (!resolution::chercher(chemin, fin, O_PATH | O_DIRECTORY | O_CLOEXEC, lieu.proprietaire))
            return Echouer(DerniereErreur() == EXDEV ? EACCES : DerniereErreur());
        lieu.dossier = lieu.proprietaire.get();
    }
    return !lieu.nom.empty() || Echouer(EISDIR);
}

// Moves `lieu` to where the file `cible` is, which the kernel found beneath the share.
bool placerCible(const Chemin &chemin, int cible, Emplacement &lieu)
{
    std::string ou;
    if (!cheminDe(cible, ou))
        return false;
    const std::size_t barre = ou.rfind('/');
    if (barre == std::string::npos)
        return Echouer(ENOENT);
    std::string dossier = ou.substr(0, barre);
    lieu.nom = ou.substr(barre + 1);
    lieu.proprietaire.fermer();
    if (chemin.partage() < 0) {
        lieu.proprietaire
            = Descripteur(::open(dossier.empty() ? "/" : dossier.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        lieu.dossier = lieu.proprietaire.get();
        return lieu.proprietaire || Echouer(errno);
    }

    // The target's folder, relative to the share's: the temporary file and the rename
    // happen there, so it must be reached beneath the share too, and through no link.
    std::string racine;
    if (!cheminDe(chemin.partage(), racine))
        return false;
    if (racine != "/")
        racine += '/';
    dossier += '/';
    if (dossier.compare(0, racine.size(), racine) != 0)
        return Echouer(EACCES);
    dossier.erase(0, racine.size());
    if (dossier.empty()) {
        lieu.dossier = chemin.partage();
        return true;
    }
    struct open_how comment = {};
    comment.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    comment.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    lieu.proprietaire
        = Descripteur(int(::syscall(SYS_openat2, chemin.partage(), dossier.c_str(), &comment, sizeof comment)));
    lieu.dossier = lieu.proprietaire.get();
    return lieu.proprietaire || Echouer(errno == EXDEV || errno == ELOOP ? EACCES : errno);
}

} // namespace

bool resoudreLiens(const Chemin &chemin, Emplacement &lieu, bool suivreLiens)
{
    if (!placer(chemin, lieu))
        return false;
    if (!suivreLiens)
        return true;
    // Most files are no link: one look at the name tells.
    char octet;
    if (::readlinkat(lieu.dossier, lieu.nom.c_str(), &octet, 1) < 0)
        return errno == EINVAL || Echouer(errno); // EINVAL: not a link, we are there

    Descripteur cible;
    if (!resolution::trouver(chemin, cible))
        return Echouer(DerniereErreur() == EXDEV ? EACCES : DerniereErreur());
    lieu.parLien = true;
    return placerCible(chemin, cible.get(), lieu);
}

} // namespace plateforme::ecriture
