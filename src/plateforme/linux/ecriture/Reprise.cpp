#include "plateforme/linux/ecriture/Reprise.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Executions.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/lecture/ModesPartage.h"
#include "plateforme/linux/noms/AttributsDos.h"
#include "plateforme/linux/noms/Resolution.h"
#include "plateforme/linux/systeme/LectureEcriture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

// A journal is a fixed header then the original bytes. The header holds a magic, the
// original size, the inode of the file it belongs to, the checksum (CRC-32) of the saved
// bytes and a checksum of itself, so that a journal cut short or half flushed by a crash
// is told from a complete one: only a complete one is applied.

namespace plateforme {

namespace reprise {

namespace {

constexpr char Magie[8] = {'M', 'I', 'N', 'I', 'J', 'N', 'L', '1'};

void poser(char *ou, std::uint64_t valeur, int octets)
{
    for (int i = 0; i < octets; ++i)
        ou[i] = char(valeur >> (8 * i));
}

std::uint64_t lire(const char *ou, int octets)
{
    std::uint64_t valeur = 0;
    for (int i = 0; i < octets; ++i)
        valeur |= std::uint64_t(static_cast<unsigned char>(ou[i])) << (8 * i);
    return valeur;
}

std::uint32_t somme(std::uint32_t depart, std::string_view octets)
{
    return std::uint32_t(::crc32_z(depart, reinterpret_cast<const Bytef *>(octets.data()), octets.size()));
}

void etape(EtapeReprise e)
{
    if (crochetReprise)
        crochetReprise(e);
}

struct EnTete
{
    std::uint64_t taille = 0;
    std::uint64_t inode = 0;
    std::uint32_t sommeOctets = 0;
};

// The header of a complete journal whose size on disk is `tailleJournal`, or false.
bool lireEnTete(int journal, off_t tailleJournal, EnTete &enTete)
{
    char octets[TailleEnTete];
    if (tailleJournal < off_t(TailleEnTete) || !lireExactement(journal, octets, TailleEnTete, 0))
        return false;
    if (std::memcmp(octets, Magie, sizeof Magie) != 0 || lire(octets + 28, 4) != somme(0, std::string_view(octets, 28)))
        return false;
    enTete.taille = lire(octets + 8, 8);
    enTete.inode = lire(octets + 16, 8);
    enTete.sommeOctets = std::uint32_t(lire(octets + 24, 4));
    return enTete.taille == std::uint64_t(tailleJournal) - TailleEnTete;
}

// Copies the saved bytes, piece by piece, to `vers` (or only checks them when it is -1).
bool parcourirOctets(int journal, const EnTete &enTete, std::string &tampon, int vers)
{
    std::uint32_t calcul = 0;
    for (std::uint64_t fait = 0; fait < enTete.taille;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(tampon.size(), enTete.taille - fait));
        if (!lireExactement(journal, tampon.data(), n, off_t(TailleEnTete + fait)))
            return false;
        const std::string_view piece(tampon.data(), n);
        if (vers >= 0 && !ecrireTout(vers, piece, off_t(fait)))
            return false;
        calcul = somme(calcul, piece);
        fait += n;
    }
    return vers >= 0 || calcul == enTete.sommeOctets;
}

Issue echec(int code)
{
    Echouer(code);
    return Issue::Echec;
}

bool flusher(int base, const std::string &dossier)
{
    Descripteur lisible(::openat(base, dossier.empty() ? "." : dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lisible)
        return Echouer(errno);
    return ::fsync(lisible.get()) == 0 || Echouer(errno);
}

// Recovery for the file `prefixe + nom` reached from `base`, whose leftover is beside it.
// `fichierOuvert`: the file, already open for writing under our guard, or -1.
Issue traiter(int base, std::string_view prefixeVu, std::string_view nomVu, int fichierOuvert)
{
    // Almost always nothing is there: that look is made without building a string.
    constexpr std::string_view Avant = ".~", Apres = ".modeles-ini";
    char texte[PATH_MAX];
    const std::size_t longueur = prefixeVu.size() + Avant.size() + nomVu.size() + Apres.size();
    if (longueur >= sizeof texte)
        return echec(ENAMETOOLONG);
    char *fin = texte;
    for (const std::string_view partie : {prefixeVu, Avant, nomVu, Apres})
        fin = std::copy(partie.begin(), partie.end(), fin);
    *fin = '\0';
    etape(EtapeReprise::Ouvrir);
    // O_PATH opens nothing: whatever is under that name is looked at before it is opened.
    Descripteur trouve(::openat(base, texte, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!trouve)
        return errno == ENOENT || errno == ENOTDIR ? Issue::Rien : echec(errno);
    const std::string reste(texte, longueur);
    const std::string prefixe(prefixeVu);
    const std::string nom(nomVu);
    struct stat vu;
    if (::fstat(trouve.get(), &vu) != 0)
        return echec(errno);
    if (S_ISDIR(vu.st_mode))
        return Issue::Rien; // never made by a write: not ours to remove
    if (!S_ISREG(vu.st_mode)) {
        ::unlinkat(base, reste.c_str(), 0); // a link, a pipe...: removed, never opened
        return Issue::Rien;
    }
    Descripteur journal;
    if (!resolution::rouvrir(trouve.get(), O_RDWR | O_NONBLOCK | O_CLOEXEC, journal,
                             resolution::ParNom {nullptr, base, texte}))
        // Under the lease of a live run's hold: the old file it has just replaced.
        return DerniereErreur() == EWOULDBLOCK ? Issue::Occupe : Issue::Echec;
    trouve.fermer();

    etape(EtapeReprise::Verrouiller);
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(journal.get(), F_OFD_SETLK, &verrou) != 0)
        return errno == EAGAIN || errno == EACCES ? Issue::Occupe : echec(errno);
    struct stat etat;
    if (::fstat(journal.get(), &etat) != 0)
        return echec(errno);
    if (etat.st_nlink == 0)
        return Issue::Rien; // another recovery was done with it between our open and our lock

    etape(EtapeReprise::Lire);
    EnTete enTete;
    bool complet = etat.st_nlink == 1 && lireEnTete(journal.get(), etat.st_size, enTete);
    std::string tampon(complet ? std::size_t(std::clamp<std::uint64_t>(enTete.taille, 1, ecriture::TaillePiece)) : 0,
                       '\0');
    complet = complet && parcourirOctets(journal.get(), enTete, tampon, -1);
    if (!complet) {
        // An old file exchanged out by a rename that was killed before it could remove it:
        // another program may have written into it after the exchange, and was told it
        // succeeded. Kept, then, until someone has looked at it.
        bool marquee = false, egal = true;
        if (!conforme(journal.get(), nullptr, marquee, egal))
            return Issue::Echec;
        if (marquee && !egal)
            return Issue::Modifie;
        retirer(base, reste, journal.get()); // cut short by a crash, or not a journal
        return Issue::Rien;
    }

    Descripteur propre;
    int fichier = fichierOuvert;
    if (fichier < 0) {
        propre = Descripteur(
            ::openat(base, (prefixe + nom).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!propre && errno != ENOENT && errno != ELOOP)
            return echec(errno == EWOULDBLOCK ? EBUSY : errno);
        fichier = propre.get();
    }
    struct stat cible;
    // Applied only to the file it was made for, and only when made by someone who could
    // write that file anyway: us, root or the file's owner.
    const bool applicable = fichier >= 0 && ::fstat(fichier, &cible) == 0 && S_ISREG(cible.st_mode)
        && cible.st_ino == enTete.inode
        && (etat.st_uid == ::geteuid() || etat.st_uid == 0 || etat.st_uid == cible.st_uid);
    if (!applicable) {
        retirer(base, reste, journal.get());
        return Issue::Rien;
    }
    if (propre && !InterdireToutAccesAutres(fichier))
        return Issue::Echec;

    etape(EtapeReprise::Reecrire);
    if (!parcourirOctets(journal.get(), enTete, tampon, fichier))
        return Issue::Echec;
    etape(EtapeReprise::Tronquer);
    if (::ftruncate(fichier, off_t(enTete.taille)) != 0)
        return echec(errno);
    etape(EtapeReprise::Flusher);
    if (::fsync(fichier) != 0)
        return echec(errno);
    if (propre)
        LibererPartage(fichier);
    etape(EtapeReprise::Retirer);
    retirer(base, reste, journal.get());
    flusher(base, prefixe);
    return Issue::Retabli;
}

} // namespace

std::string nomReste(std::string_view nom) { return ".~" + std::string(nom) + ".modeles-ini"; }

std::string texteMarque(const Marque &marque) { return "1 " + marque.octets + " " + marque.attributs; }

bool empreinteAttributs(int fd, const std::optional<std::string> *dos, std::string &hexa)
{
    std::vector<std::string> noms;
    if (!ecriture::nomsAttributs(fd, noms))
        return false;
    std::erase(noms, std::string(NomMarque));
    if (dos) {
        std::erase(noms, std::string(NomAttributDos));
        if (dos->has_value())
            noms.emplace_back(NomAttributDos);
    }
    std::sort(noms.begin(), noms.end());
    Sha256 empreinte;
    std::string valeur(4096, '\0');
    for (const std::string &nom : noms) {
        std::string_view vue;
        if (dos && nom == NomAttributDos) {
            vue = **dos;
        } else {
            ssize_t taille;
            if (!ecriture::lireAttribut(fd, nom.c_str(), valeur, taille))
                return false;
            if (taille < 0)
                continue; // removed since it was listed
            vue = std::string_view(valeur.data(), std::size_t(taille));
        }
        char longueur[8];
        poser(longueur, vue.size(), 8);
        empreinte.ajouter(std::string_view(nom.c_str(), nom.size() + 1));
        empreinte.ajouter(std::string_view(longueur, sizeof longueur));
        empreinte.ajouter(vue);
    }
    hexa = empreinte.hexa();
    return true;
}

bool conforme(int fd, const Marque *marque, bool &marquee, bool &egal)
{
    Marque lue;
    if (!marque) {
        char texte[256];
        const ssize_t n = ::fgetxattr(fd, NomMarque, texte, sizeof texte - 1);
        marquee = n > 0;
        if (n < 0 && errno != ENODATA && errno != ENOTSUP)
            return Echouer(errno);
        if (!marquee)
            return true;
        const std::string_view vue(texte, std::size_t(n));
        const std::size_t a = vue.find(' '), b = vue.rfind(' ');
        if (vue.substr(0, a) != "1" || a == b) {
            egal = false; // a mark we cannot read: kept rather than removed
            return true;
        }
        lue = {std::string(vue.substr(a + 1, b - a - 1)), std::string(vue.substr(b + 1))};
        marque = &lue;
    }
    marquee = true;
    struct stat etat;
    if (::fstat(fd, &etat) != 0)
        return Echouer(errno);
    Sha256 octets;
    if (!lireParPieces(fd, std::uint64_t(etat.st_size), ecriture::TaillePiece, [&](std::string_view piece) {
            octets.ajouter(piece);
            return true;
        }))
        return false;
    // Grown since: bytes beyond the size just seen.
    char encore;
    const ssize_t apres = lireSansInterruption(fd, &encore, 1, etat.st_size);
    if (apres < 0)
        return Echouer(errno);
    std::string attributs;
    if (!empreinteAttributs(fd, nullptr, attributs))
        return false;
    egal = apres == 0 && octets.hexa() == marque->octets && attributs == marque->attributs;
    return true;
}

std::string enTeteJournal(std::string_view original, ino_t inode)
{
    std::string enTete(TailleEnTete, '\0');
    std::memcpy(enTete.data(), Magie, sizeof Magie);
    poser(enTete.data() + 8, original.size(), 8);
    poser(enTete.data() + 16, inode, 8);
    poser(enTete.data() + 24, somme(0, original), 4);
    poser(enTete.data() + 28, somme(0, std::string_view(enTete).substr(0, 28)), 4);
    return enTete;
}

Issue reprendre(int dossier, const std::string &nom, int fichierOuvert)
{
    return traiter(dossier, {}, nom, fichierOuvert);
}

void retirer(int dossier, const std::string &nomReste, int fd)
{
    struct stat nomme, ouvert;
    if (::fstatat(dossier, nomReste.c_str(), &nomme, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &ouvert) == 0
        && nomme.st_dev == ouvert.st_dev && nomme.st_ino == ouvert.st_ino)
        ::unlinkat(dossier, nomReste.c_str(), 0);
}

bool flusherDossier(int dossier)
{
    // A folder opened with O_PATH cannot be flushed itself: open it for reading.
    if (dossier != AT_FDCWD && ::fsync(dossier) == 0)
        return true;
    if (dossier != AT_FDCWD && errno != EBADF)
        return Echouer(errno);
    return flusher(dossier, std::string());
}

} // namespace reprise

bool ApercevoirReprise(const Chemin &chemin, ApercuReprise &apercu)
{
    // The same steps as a recovery (traiter), each file opened for reading only, no lock
    // taken: a lock held is only asked about.
    apercu = {};
    const std::string_view relatif = chemin.relatifVu();
    const std::size_t debutNom = relatif.rfind('/') + 1;
    const int base = chemin.dossier();
    const std::string prefixe(relatif.substr(0, debutNom));
    const std::string nom(relatif.substr(debutNom));
    const std::string reste = prefixe + reprise::nomReste(nom);
    Descripteur trouve(::openat(base, reste.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!trouve)
        return errno == ENOENT || errno == ENOTDIR || Echouer(errno);
    struct stat vu;
    if (::fstat(trouve.get(), &vu) != 0)
        return Echouer(errno);
    if (S_ISDIR(vu.st_mode))
        return true;
    apercu.issue = ApercuReprise::Issue::Retire;
    if (!S_ISREG(vu.st_mode))
        return true;
    Descripteur journal;
    if (!resolution::rouvrir(trouve.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, journal,
                             resolution::ParNom {nullptr, base, reste.c_str()}))
        return false;
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    if (::fcntl(journal.get(), F_OFD_GETLK, &verrou) != 0)
        return Echouer(errno);
    if (verrou.l_type != F_UNLCK) {
        apercu.issue = ApercuReprise::Issue::Occupe;
        return true;
    }
    struct stat etat;
    if (::fstat(journal.get(), &etat) != 0)
        return Echouer(errno);
    reprise::EnTete enTete;
    std::string tampon;
    if (etat.st_nlink != 1 || !reprise::lireEnTete(journal.get(), etat.st_size, enTete))
        return true;
    tampon.resize(std::size_t(std::clamp<std::uint64_t>(enTete.taille, 1, ecriture::TaillePiece)));
    if (!reprise::parcourirOctets(journal.get(), enTete, tampon, -1))
        return true;

    Descripteur fichier(
        ::openat(base, (prefixe + nom).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fichier && errno != ENOENT && errno != ELOOP)
        return Echouer(errno == EWOULDBLOCK ? EBUSY : errno);
    struct stat cible;
    const bool applicable = fichier && ::fstat(fichier.get(), &cible) == 0 && S_ISREG(cible.st_mode)
        && cible.st_ino == enTete.inode
        && (etat.st_uid == ::geteuid() || etat.st_uid == 0 || etat.st_uid == cible.st_uid);
    if (!applicable)
        return true;
    Sha256 empreinte;
    for (std::uint64_t fait = 0; fait < enTete.taille;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(tampon.size(), enTete.taille - fait));
        if (!lireExactement(journal.get(), tampon.data(), n, off_t(reprise::TailleEnTete + fait)))
            return false;
        empreinte.ajouter(std::string_view(tampon.data(), n));
        fait += n;
    }
    apercu.issue = ApercuReprise::Issue::Retablie;
    apercu.empreinte = empreinte.hexa();
    return true;
}

bool ReprendreEcritureInterrompue(const Chemin &chemin, bool *retabli)
{
    const std::string_view relatif = chemin.relatifVu();
    const std::size_t debutNom = relatif.rfind('/') + 1; // 0 without a folder part
    const reprise::Issue issue
        = reprise::traiter(chemin.dossier(), relatif.substr(0, debutNom), relatif.substr(debutNom), -1);
    if (retabli)
        *retabli = issue == reprise::Issue::Retabli;
    switch (issue) {
    case reprise::Issue::Rien:
    case reprise::Issue::Retabli:
    // In use by a live write, which holds its guard on the file: the read meets that.
    case reprise::Issue::Occupe: return true;
    case reprise::Issue::Echec: break;
    case reprise::Issue::Modifie: return Echouer(ErreurEcritureApresRemplacement);
    }
    return false;
}

} // namespace plateforme
