#include "plateforme/FichierTexte.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/FluxLignes.h"
#include "plateforme/linux/ecriture/Capacites.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/ecriture/Quarantaine.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/lecture/AccesFichierLu.h"
#include "plateforme/linux/lecture/ModesPartage.h"
#include "plateforme/linux/noms/AttributsDos.h"
#include "plateforme/linux/noms/Resolution.h"
#include "plateforme/linux/systeme/LectureEcriture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// How a file is replaced.
//
// Normally the new content goes to a nameless temporary file in the same folder
// (O_TMPFILE), which gets exactly the old file's owner, group, extended attributes (ACL,
// Samba's security.NTACL, user.DOSATTRIB and streams included, and nothing inherited from
// the folder) and permission bits, and is flushed to disk, all before the old file is
// guarded: the guard is held only from the check of the old bytes to the exchange, so
// that nobody waits on it for longer. Only then is the new file given a name,
// the fixed `.~NAME.modeles-ini` (hidden from Windows clients, recognised and removed by
// the next read), under an open-file-description lock that shows it is in use, and the two
// names are exchanged: the old file keeps a name until we know that nobody else was about
// to write it. Should anyone have started opening it meanwhile (our lease is broken), or
// should the name no longer lead to the file we read (another program renamed its own
// file over it), the names are exchanged back and the write fails: their write goes to
// `NAME`, as they meant it to. Otherwise the folder is flushed and the old file, marked with
// what it held, goes to the hold (Quarantaine), which removes it once no other process can
// reach it, if nobody wrote into it meanwhile.
//
// Where a rename would lose something (several hard links, a folder we may not write,
// an owner or attribute we may not give the new file, a file system that cannot exchange
// two names), the file is rewritten in place instead (EcritureSurPlace.cpp).

namespace plateforme {

namespace ecriture {

CrochetRemplacement crochetRemplacement = nullptr;

namespace {

int etape(EtapeRemplacement e, int original) { return crochetRemplacement ? crochetRemplacement(e, original) : 0; }

// Whether the bytes in `fd` are exactly `attendu`, to its end; with `tailleSure`, the file
// is known to be as long as `attendu`, and its end is not looked for.
bool memesOctets(int fd, std::string_view attendu, bool tailleSure, bool &memes)
{
    std::string tampon(std::min(attendu.size() + 1, TaillePiece), '\0');
    std::size_t position = 0;
    while (!tailleSure || position < attendu.size()) {
        const ssize_t n = lireSansInterruption(fd, tampon.data(), tampon.size(), off_t(position));
        if (n < 0)
            return Echouer(errno);
        if (n == 0)
            break;
        const std::string_view lu(tampon.data(), std::size_t(n));
        if (attendu.substr(position, lu.size()) != lu) {
            memes = false;
            return true;
        }
        position += lu.size();
    }
    memes = position == attendu.size();
    return true;
}

// Whether the first `taille` bytes of `fd` have the fingerprint `attendue`.
bool memeEmpreinte(int fd, off_t taille, const std::string &attendue, bool &memes)
{
    EmpreinteRapide empreinte;
    if (!lireParPieces(fd, std::uint64_t(taille), TaillePiece, [&](std::string_view piece) {
            empreinte.ajouter(piece);
            return true;
        }))
        return false;
    memes = empreinte.hexa() == attendue;
    return true;
}

// The new content of a file read as a flow, made from its bytes as they are read again
// under the write's guard, and written with `ecrire`: the bytes must be the ones read
// (the same fingerprint), otherwise the file changed since (ErreurModifieDepuisLecture)
// and what was written is not to be kept. `empreintes` are the SHA-256 of the bytes read
// and of what was written.
bool reecrireDepuis(int original, off_t taille, const FichierLu &lu, const ListeLignes &lignes,
                    const NouveauContenu::Ecrire &ecrire, Empreintes &empreintes)
{
    // The old bytes and the new ones are each hashed on a thread of their own while they
    // are rewritten here: the rewrite waits for neither hash.
    EmpreintesEnFond ancienne;
    EmpreintesEnFond nouvelle(false);
    const NouveauContenu::Ecrire ecrireEtCompter = [&](std::string_view piece) {
        nouvelle.ajouter(piece);
        return ecrire(piece);
    };
    FluxLignes flux(&lignes.choixFlux(), TaillePiece, &ecrireEtCompter);
    if (!lireParPieces(original, std::uint64_t(taille), TaillePiece, [&](std::string_view piece) {
            ancienne.ajouter(piece);
            return flux.ajouter(piece);
        }))
        return false;
    if (!flux.finir())
        return false;
    std::string sha256, garde, sha256Nouvelle, rien;
    ancienne.finir(sha256, garde);
    nouvelle.finir(sha256Nouvelle, rien);
    if (garde != AccesFichierLu::empreinte(lu))
        return Echouer(ErreurModifieDepuisLecture);
    empreintes = {std::move(sha256), std::move(sha256Nouvelle)};
    return true;
}

constexpr std::uint32_t DosLectureSeule = 0x01;
constexpr std::uint32_t DosArchive = 0x20;
constexpr std::uint32_t DosNormal = 0x80; // "none of the others": never stored beside them

std::uint32_t avecBitArchive(std::uint32_t attributs) { return (attributs | DosArchive) & ~DosNormal; }

} // namespace

bool lireAttribut(int fd, const char *nom, std::string &valeur, ssize_t &taille)
{
    for (;;) {
        taille = ::fgetxattr(fd, nom, valeur.data(), valeur.size());
        if (taille >= 0 || errno == ENODATA || errno == ENOTSUP)
            return true;
        if (errno != ERANGE)
            return Echouer(errno);
        const ssize_t requise = ::fgetxattr(fd, nom, nullptr, 0);
        if (requise < 0)
            return errno == ENODATA || errno == ENOTSUP || Echouer(errno);
        valeur.resize(std::size_t(requise) + 1);
    }
}

namespace {

// The value of user.DOSATTRIB, empty when there is none (or no such attributes here).
bool lireValeurDos(int fd, std::optional<std::string> &valeur)
{
    valeur.reset();
    std::string tampon(256, '\0');
    ssize_t taille;
    if (!lireAttribut(fd, NomAttributDos, tampon, taille))
        return false;
    if (taille >= 0) {
        tampon.resize(std::size_t(taille));
        valeur = std::move(tampon);
    }
    return true;
}

// The creation time Samba shows for a file whose DOS attributes do not record one: the
// earliest of its access, change and modification times, in NT time (100 ns since 1601).
std::uint64_t creationSelonSamba(const struct stat &etat)
{
    const timespec *temps[] = {&etat.st_atim, &etat.st_mtim, &etat.st_ctim};
    const timespec *plusTot = *std::min_element(std::begin(temps), std::end(temps), [](auto *a, auto *b) {
        return a->tv_sec != b->tv_sec ? a->tv_sec < b->tv_sec : a->tv_nsec < b->tv_nsec;
    });
    constexpr std::int64_t De1601A1970 = 11644473600;
    return std::uint64_t((plusTot->tv_sec + De1601A1970) * 10000000 + plusTot->tv_nsec / 100);
}

std::uint64_t lireLe(const std::string &octets, std::size_t position, std::size_t taille)
{
    std::uint64_t valeur = 0;
    for (std::size_t i = 0; i < taille; ++i)
        valeur |= std::uint64_t(static_cast<unsigned char>(octets[position + i])) << (8 * i);
    return valeur;
}

void ecrireLe(std::string &octets, std::size_t position, std::size_t taille, std::uint64_t valeur)
{
    for (std::size_t i = 0; i < taille; ++i)
        octets[position + i] = char((valeur >> (8 * i)) & 0xFF);
}

// The record Samba writes when it changes a file's attributes: an empty hex string, version
// 5, valid flags (attributes and creation time), the attributes and the creation time.
std::string enregistrementVersion5(std::uint32_t attributs, std::uint64_t creation)
{
    std::string valeur(24, '\0');
    ecrireLe(valeur, 2, 2, 5);
    ecrireLe(valeur, 4, 2, 5);
    ecrireLe(valeur, 8, 4, 0x11);
    ecrireLe(valeur, 12, 4, attributs);
    ecrireLe(valeur, 16, 8, creation);
    return valeur;
}

// The same versioned record with the archive bit set, and the creation time recorded if
// it was not (the new file's own times would otherwise be shown). Empty for the oldest
// form, a bare hex string, which has no room for a creation time. `valeur` must be one
// that Samba reads (DecoderAttributsDos gives its attributes).
std::optional<std::string> avecArchive(std::string valeur, std::uint64_t creation)
{
    const std::size_t finTexte = valeur.find('\0');
    if (finTexte == std::string::npos || finTexte + 1 == valeur.size())
        return std::nullopt;
    const std::size_t posVersion = (finTexte + 2) / 2 * 2;
    const std::size_t debut = (posVersion + 4 + 3) / 4 * 4; // the record, after version and level
    // Per version: where the valid flags (none: -1), the attributes and the creation time are.
    int drapeaux = 0;
    std::size_t attributs = 4, date = 0;
    switch (lireLe(valeur, posVersion, 2)) {
    case 1:
        drapeaux = -1;
        attributs = 0;
        date = 24;
        break;
    case 2:
        drapeaux = -1;
        date = 28;
        break;
    case 3: date = 28; break;
    case 4: date = 16; break;
    case 5: date = 8; break;
    default: return std::nullopt;
    }
    if (debut + date + 8 > valeur.size())
        return std::nullopt;
    ecrireLe(valeur, debut + attributs, 4, avecBitArchive(std::uint32_t(lireLe(valeur, debut + attributs, 4))));
    bool dateValide = lireLe(valeur, debut + date, 8) != 0;
    if (drapeaux >= 0) {
        const std::uint64_t valides = lireLe(valeur, debut, 4);
        dateValide = dateValide && (valides & 0x10);
        ecrireLe(valeur, debut, 4, valides | 0x01 | 0x10);
    }
    if (!dateValide)
        ecrireLe(valeur, debut + date, 8, creation);
    return valeur;
}

} // namespace

bool marquerArchive(int cible, int original)
{
    std::optional<std::string> valeur;
    if (!lireValeurDos(cible, valeur))
        return false;
    struct stat etat;
    if (::fstat(original, &etat) != 0)
        return Echouer(errno);
    return marquerArchiveSelon(cible, valeur, etat);
}

bool marquerArchiveSelon(int cible, const std::optional<std::string> &valeur, const struct stat &etat,
                         bool cibleLaPorte)
{
    const std::optional<std::uint32_t> attributs = valeur ? DecoderAttributsDos(*valeur) : std::nullopt;
    const std::uint64_t creation = creationSelonSamba(etat);
    std::optional<std::string> nouvelle = attributs ? avecArchive(*valeur, creation) : std::nullopt;
    if (!nouvelle) // missing, unreadable or the bare hex form: what Samba would write
        nouvelle = enregistrementVersion5(avecBitArchive(attributs.value_or(0)), creation);
    if (cibleLaPorte && nouvelle == valeur)
        return true;
    if (::fsetxattr(cible, NomAttributDos, nouvelle->data(), nouvelle->size(), 0) == 0 || errno == ENOTSUP)
        return true; // ENOTSUP: no such attributes on this file system, Samba cannot keep them either
    return Echouer(errno);
}

bool ouvrirOriginal(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu, Descripteur &fd,
                    struct stat &etat, std::optional<std::string> *valeurDos, bool verificationDifferee,
                    int repere)
{
    constexpr int Drapeaux = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    // Something other than a regular file put in its place meanwhile is never opened.
    if (repere >= 0
            ? !resolution::rouvrir(repere, Drapeaux, fd, resolution::ParNom {nullptr, lieu.dossier, lieu.nom.c_str()})
            : !resolution::ouvrirOrdinaire(lieu.dossier, lieu.nom.c_str(), Drapeaux, fd, etat))
        return false;
    // Nobody is kept off a file we cannot guard: it is not written. Reopened from its
    // look-up, `etat` is still the one that look-up gave.
    if (!gardable(etat.st_uid) || !InterdireToutAccesAutres(fd.get()))
        return false;
    // Checked once the guard is held, so that nobody can change the file after the check.
    if (::fstat(fd.get(), &etat) != 0)
        return Echouer(errno);
    const bool enFlux = AccesFichierLu::enFlux(lu) && contenuLu.empty();
    if (!AccesFichierLu::memeFichier(lu, etat)
        || (enFlux ? AccesFichierLu::taille(lu) : off_t(contenuLu.size())) != etat.st_size)
        return Echouer(ErreurModifieDepuisLecture);
    // Samba refuses its clients a write to a file marked read-only by one of them.
    std::optional<std::string> dos;
    if (!lireValeurDos(fd.get(), dos))
        return false;
    if (dos && DecoderAttributsDos(*dos).value_or(0) & DosLectureSeule)
        return Echouer(ErreurLectureSeuleDos);
    if (valeurDos)
        *valeurDos = std::move(dos);
    // The bytes themselves: a change can keep the size and the modification time. Under a
    // lease nobody can be writing, so its end is where the size says. A file read as a
    // flow kept only their hash: it is taken again here, or by the write that makes the
    // new content from them as it reads them.
    bool memes = false;
    if (enFlux) {
        if (!verificationDifferee && !memeEmpreinte(fd.get(), etat.st_size, AccesFichierLu::empreinte(lu), memes))
            return false;
        memes = memes || verificationDifferee;
    } else if (!memesOctets(fd.get(), contenuLu, true, memes)) {
        return false;
    }
    if (!memes)
        return Echouer(ErreurModifieDepuisLecture);
    if (const int code = etape(EtapeRemplacement::OriginalOuvert, fd.get()))
        return Echouer(code);
    return true;
}

bool nomsAttributs(int fd, std::vector<std::string> &noms)
{
    std::string liste(1024, '\0');
    for (;;) {
        const ssize_t n = ::flistxattr(fd, liste.data(), liste.size());
        if (n >= 0) {
            liste.resize(std::size_t(n));
            break;
        }
        if (errno == ENOTSUP) {
            liste.clear();
            break;
        }
        if (errno != ERANGE)
            return Echouer(errno);
        liste.resize(liste.size() * 4);
    }
    noms.clear();
    for (std::size_t debut = 0; debut < liste.size();) {
        const std::size_t fin = liste.find('\0', debut);
        noms.emplace_back(liste, debut, fin - debut);
        debut = fin == std::string::npos ? liste.size() : fin + 1;
    }
    return true;
}

namespace {

// Gives `cible` exactly the extended attributes of `source`, Samba's security.NTACL and
// the ACL included, but for `sauf`, which the caller gives itself: what the folder made it
// inherit (a default ACL becomes its access ACL) is removed, and every one of the source's
// is copied, each value read once. False when one cannot be given or removed.
bool memesAttributs(int source, int cible, std::string_view sauf)
{
    std::vector<std::string> aSource, aCible;
    if (!nomsAttributs(cible, aCible) || !nomsAttributs(source, aSource))
        return false;
    std::erase(aSource, std::string(reprise::NomMarque));
    for (const std::string &nom : aCible)
        if (std::find(aSource.begin(), aSource.end(), nom) == aSource.end() && ::fremovexattr(cible, nom.c_str()) != 0)
            return Echouer(errno);
    std::string valeur(4096, '\0');
    for (const std::string &nom : aSource) {
        if (nom == sauf || nom == reprise::NomMarque)
            continue;
        ssize_t taille;
        if (!lireAttribut(source, nom.c_str(), valeur, taille))
            return false;
        // One removed since it was listed: the source no longer has it.
        if (taille >= 0 && ::fsetxattr(cible, nom.c_str(), valeur.data(), std::size_t(taille), 0) != 0)
            return Echouer(errno);
    }
    return true;
}

bool verrouiller(int fd)
{
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &verrou) == 0;
}

// The one name under which a write may leave something beside `nom`: hidden from
// Windows clients by its leading period, and removed by the next read unless locked.
std::string nomFixe(const std::string &nom) { return ".~" + nom + ".modeles-ini"; }

// Removes what an interrupted write left under `nom`, unless a live write holds it
// locked (EBUSY then). An old file that this process still holds (the file was rewritten a
// moment ago) is settled first; one that got a write after its exchange is kept
// (ErreurEcritureApresRemplacement).
bool enleverReste(int dossier, const std::string &nom)
{
    struct stat vu;
    if (::fstatat(dossier, nom.c_str(), &vu, AT_SYMLINK_NOFOLLOW) == 0)
        (void)Quarantaine::globale().regler(vu.st_dev, vu.st_ino, std::chrono::seconds(1));
    Descripteur reste(::openat(dossier, nom.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!reste)
        return errno == ENOENT || Echouer(errno == EWOULDBLOCK ? EBUSY : errno);
    if (!verrouiller(reste.get()))
        return Echouer(errno == EAGAIN || errno == EACCES ? EBUSY : errno);
    bool marquee = false, egal = true;
    if (!reprise::conforme(reste.get(), nullptr, marquee, egal))
        return false;
    if (marquee && !egal)
        return Echouer(ErreurEcritureApresRemplacement);
    return ::unlinkat(dossier, nom.c_str(), 0) == 0 || errno == ENOENT || Echouer(errno);
}

// Where the folder refuses a nameless file (a file system without O_TMPFILE).
bool sansFichierAnonyme(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

bool creerNomme(int dossier, const std::string &nom, Temporaire &temporaire)
{
    for (int essai = 0; essai < 2; ++essai) {
        temporaire.fd
            = Descripteur(::openat(dossier, nom.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (temporaire.fd) {
            temporaire.nomme = true;
            if (verrouiller(temporaire.fd.get()))
                return true;
            const int code = errno;
            ::unlinkat(dossier, nom.c_str(), 0);
            return Echouer(code);
        }
        if (errno != EEXIST)
            return Echouer(errno);
        if (essai > 0)
            return Echouer(EBUSY);
        if (!enleverReste(dossier, nom))
            return false;
    }
    return false;
}

bool creerTemporaire(int dossier, const std::string &nom, Temporaire &temporaire)
{
    int code = etape(EtapeRemplacement::CreationTemporaire, -1);
    if (code == 0) {
        temporaire.fd = Descripteur(::openat(dossier, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (temporaire.fd)
            return verrouiller(temporaire.fd.get()) || Echouer(errno);
        code = errno;
    }
    if (!sansFichierAnonyme(code))
        return Echouer(code);
    return creerNomme(dossier, nom, temporaire);
}

// Gives the nameless file its name.
bool nommer(int dossier, const std::string &nom, Temporaire &temporaire)
{
    if (temporaire.nomme)
        return true;
    const resolution::NomNoyau parProc(temporaire.fd.get());
    for (int essai = 0; essai < 2; ++essai) {
        if (::linkat(parProc.dossier, parProc.nom, dossier, nom.c_str(), AT_SYMLINK_FOLLOW) == 0
            || (errno == ENOENT // no /proc: needs CAP_DAC_READ_SEARCH
                && ::linkat(temporaire.fd.get(), "", dossier, nom.c_str(), AT_EMPTY_PATH) == 0)) {
            temporaire.nomme = true;
            return true;
        }
        if (errno != EEXIST)
            return Echouer(errno);
        if (essai > 0) // another write made it again meanwhile
            return Echouer(EBUSY);
        if (!enleverReste(dossier, nom))
            return false;
    }
    return false;
}

// A permission or a capability we lack: the file can still be rewritten in place.
bool refusParLeSysteme(int code) { return code == EACCES || code == EPERM || code == ENOTSUP; }

} // namespace

RemplacementPret::~RemplacementPret() { (void)rendreLieu(); }

Emplacement RemplacementPret::rendreLieu()
{
    if (temporaire.nomme)
        ::unlinkat(lieu.dossier, nomTemporaire.c_str(), 0);
    temporaire = Temporaire {};
    original.fermer();
    repere.fermer();
    return std::move(lieu);
}

namespace {

bool avant(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Gives the new file the old one's owner, attributes and DOS attributes (with the archive
// bit); its permission bits are given last, once it is written.
bool donnerMetadonnees(RemplacementPret &pret)
{
    const int temporaire = pret.temporaire.fd.get();
    if (::fchown(temporaire, pret.etat.st_uid, pret.etat.st_gid) != 0)
        return Echouer(errno);
    return memesAttributs(pret.original.get(), temporaire, NomAttributDos)
        && marquerArchiveSelon(temporaire, pret.valeurDos, pret.etat, false);
}

// Whether `cible` has the owner, group, permission bits and extended attributes (but for
// the DOS attributes, compared apart) of `source`.
bool memesMetadonnees(int source, int cible, const struct stat &etatSource, bool &memes)
{
    memes = false;
    struct stat etatCible;
    if (::fstat(cible, &etatCible) != 0)
        return Echouer(errno);
    if (etatCible.st_uid != etatSource.st_uid || etatCible.st_gid != etatSource.st_gid
        || (etatCible.st_mode & 07777) != (etatSource.st_mode & 07777))
        return true;
    std::vector<std::string> aSource, aCible;
    if (!nomsAttributs(source, aSource) || !nomsAttributs(cible, aCible))
        return false;
    for (const char *apart : {NomAttributDos, reprise::NomMarque}) {
        std::erase(aSource, std::string(apart));
        std::erase(aCible, std::string(apart));
    }
    std::sort(aSource.begin(), aSource.end());
    std::sort(aCible.begin(), aCible.end());
    if (aSource != aCible)
        return true;
    std::string a(4096, '\0'), b(4096, '\0');
    for (const std::string &nom : aSource) {
        ssize_t ta, tb;
        if (!lireAttribut(source, nom.c_str(), a, ta) || !lireAttribut(cible, nom.c_str(), b, tb))
            return false;
        if (ta != tb
            || (ta > 0 && std::string_view(a.data(), std::size_t(ta)) != std::string_view(b.data(), std::size_t(tb))))
            return true;
    }
    memes = true;
    return true;
}

// The old file, exchanged out and checked, goes to the hold with its guard and under our
// hidden name: the one place where it leaves these hands. A server that looked its name up
// before the exchange may still be about to open it: it meets our lease until nobody else
// holds it, and opens the name again, which leads to the new file (Quarantaine). Only then,
// and only if it still holds what it held, is it removed.
void laisserAncien(RemplacementPret &pret, reprise::Marque reference)
{
    pret.temporaire.nomme = false;
    // The new file has the user's name now: its lock, which kept recovery off it under
    // ours, goes at once. smbd tests a client's writes against other processes' locks, and
    // refuses them while it lasts (after an open that may already have truncated the file).
    pret.temporaire.fd.fermer();
    // The file is in place by now: nothing here may fail it. Should the hold take the file no
    // longer (no memory), it stays under our name, marked, for the next run to check.
    try {
        Descripteur dossier(::fcntl(pret.lieu.dossier, F_DUPFD_CLOEXEC, 0));
        Quarantaine::globale().garder(std::move(pret.original), std::move(dossier), pret.nomTemporaire, true,
                                      std::move(reference));
    } catch (...) { }
}

} // namespace

Issue preparerRenommage(Emplacement &&lieu, const FichierLu &lu, std::string_view contenuLu,
                        const NouveauContenu &nouveau, Conservation *conservation, RemplacementPret &pret)
{
    pret.lieu = std::move(lieu);
    const Emplacement &ici = pret.lieu;
    // Only looked at: opened for reading, without waiting for anyone (a holder of a lease
    // on it makes this fail as busy rather than wait), and without any guard.
    timespec avantLecture = {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &avantLecture);
    // Its look-up is kept: the guard opens that very file again from it.
    if (!resolution::ouvrirOrdinaire(ici.dossier, ici.nom.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, pret.original,
                                     pret.etat, &pret.repere)) {
        if (DerniereErreur() == EWOULDBLOCK)
            DefinirDerniereErreur(EBUSY);
        return Issue::Echec;
    }
    const bool enFlux = AccesFichierLu::enFlux(lu) && contenuLu.empty();
    if (!AccesFichierLu::memeFichier(lu, pret.etat)
        || (enFlux ? AccesFichierLu::taille(lu) : off_t(contenuLu.size())) != pret.etat.st_size) {
        Echouer(ErreurModifieDepuisLecture);
        return Issue::Echec;
    }
    // A file that could not be guarded when its turn comes is not made ready at all: no
    // new content, no saved copy.
    if (!gardable(pret.etat.st_uid))
        return Issue::Echec;
    if (pret.etat.st_nlink > 1)
        return Issue::ImpossibleParRenommage; // the other names would keep the old content
    if (!lireValeurDos(pret.original.get(), pret.valeurDos))
        return Issue::Echec;
    // Samba refuses its clients a write to a file marked read-only by one of them.
    if (pret.valeurDos && DecoderAttributsDos(*pret.valeurDos).value_or(0) & DosLectureSeule) {
        Echouer(ErreurLectureSeuleDos);
        return Issue::Echec;
    }
    // Any change of its metadata after this shows as a later change time.
    pret.changement = pret.etat.st_ctim;
    pret.changementSur = avant(pret.etat.st_ctim, avantLecture);

    pret.nomTemporaire = nomFixe(ici.nom);
    if (!creerTemporaire(ici.dossier, pret.nomTemporaire, pret.temporaire))
        return refusParLeSysteme(DerniereErreur()) ? Issue::ImpossibleParRenommage : Issue::Echec;
    const int temporaire = pret.temporaire.fd.get();
    if (!donnerMetadonnees(pret))
        return refusParLeSysteme(DerniereErreur()) ? Issue::ImpossibleParRenommage : Issue::Echec;
    // Renamed, the old file is held a while by a thread of the process's: had before the new
    // content is written, or the file fails here, as it is (no thread to be had). A file
    // known by now to be rewritten in place needs none.
    if (!Quarantaine::demarrerGlobale())
        return Issue::Echec;

    // A large content's write-back starts as it is written, while the rest is being made.
    constexpr off_t EcritureAnticipee = off_t(8) << 20;
    off_t position = 0;
    off_t lance = 0;
    const NouveauContenu::Ecrire ecrirePiece = [&](std::string_view piece) {
        const bool ok = ecrireTout(temporaire, piece, position);
        position += off_t(piece.size());
        if (ok && position - lance >= EcritureAnticipee) {
            (void)::sync_file_range(temporaire, lance, position - lance, SYNC_FILE_RANGE_WRITE);
            lance = position;
        }
        return ok;
    };
    // A large file's saved copy is made by the kernel while its rewrite goes on; it goes
    // again if the file is not written after all.
    struct CopieCommencee
    {
        Conservation *par = nullptr; // until conserver() keeps it
        ~CopieCommencee()
        {
            if (par)
                par->abandonnerCopie();
        }
    } copie;
    if (nouveau.lignesEnFlux && conservation) {
        if (!conservation->commencerCopie(pret.original.get()))
            return Issue::Echec;
        copie.par = conservation;
    }
    Empreintes empreintes;
    const bool ecrit = nouveau.lignesEnFlux
        ? reecrireDepuis(pret.original.get(), pret.etat.st_size, lu, *nouveau.lignesEnFlux, ecrirePiece, empreintes)
        : nouveau.ecrirePar(TaillePiece, ecrirePiece);
    if (!ecrit)
        return Issue::Echec;
    // Its write-back starts now, while the next files are read: its flush then waits less.
    (void)::sync_file_range(temporaire, lance, 0, SYNC_FILE_RANGE_WRITE);
    // Set last: writing clears the set-user and set-group bits.
    if (::fchmod(temporaire, pret.etat.st_mode & 07777) != 0) {
        Echouer(errno);
        return Issue::Echec;
    }
    pret.taille = std::size_t(position);
    if (nouveau.lignesEnFlux) {
        pret.sha256Lu = empreintes.ancienne;
    } else {
        Sha256 lu256;
        lu256.ajouter(contenuLu);
        pret.sha256Lu = lu256.hexa();
    }
    copie.par = nullptr; // kept by conserver(), or gone with its failure
    if (conservation && !conservation->conserver(pret.original.get(), empreintes))
        return Issue::Echec;
    // Closed: our own open would stand in the way of the guard, taken later on a new one.
    pret.original.fermer();
    return Issue::Ecrit;
}

bool flusherTemporaire(RemplacementPret &pret) { return ::fsync(pret.temporaire.fd.get()) == 0 || Echouer(errno); }

bool garder(RemplacementPret &pret, const FichierLu &lu, std::string_view contenuLu)
{
    pret.original.fermer();
    struct stat vu = pret.etat; // its owner, as made ready, tells whether it can be guarded
    std::optional<std::string> dos;
    // The file made ready, opened again from its look-up: the name is not looked up again
    // here, since echanger() checks, before anything is exchanged, that it still leads to
    // that file.
    if (!ouvrirOriginal(pret.lieu, lu, contenuLu, pret.original, vu, &dos, false, pret.repere.get()))
        return false;
    if (vu.st_nlink > 1) // a name given to it since: that one would keep the old content
        return Echouer(ErreurModifieDepuisLecture);
    // Unchanged since they were given when its change time is the same and was older than
    // our look at them; otherwise (an exchange undone changes it too) they are compared.
    bool memes = dos == pret.valeurDos;
    if (memes
        && !(pret.changementSur && vu.st_ctim.tv_sec == pret.changement.tv_sec
             && vu.st_ctim.tv_nsec == pret.changement.tv_nsec)
        && !memesMetadonnees(pret.original.get(), pret.temporaire.fd.get(), vu, memes))
        return false;
    pret.etat = vu;
    pret.valeurDos = std::move(dos);
    if (memes)
        return true;
    // Its owner, permissions or attributes may have changed since: given again, flushed.
    if (!donnerMetadonnees(pret))
        return false;
    if (::fchmod(pret.temporaire.fd.get(), pret.etat.st_mode & 07777) != 0)
        return Echouer(errno);
    return flusherTemporaire(pret);
}

Issue echanger(RemplacementPret &pret)
{
    const Emplacement &lieu = pret.lieu;
    const int original = pret.original.get();
    const struct stat &etat = pret.etat;
    const std::string &nom = pret.nomTemporaire;
    // Our name, if given, goes with `pret`.
    auto echec = [](int code) {
        Echouer(code);
        return Issue::Echec;
    };

    if (const int code = etape(EtapeRemplacement::TemporaireEcrit, original))
        return echec(code);
    // Nothing is exchanged without the hold of the old file (had already, as a rule).
    if (!Quarantaine::demarrerGlobale())
        return Issue::Echec;
    if (!nommer(lieu.dossier, nom, pret.temporaire))
        return Issue::Echec;

    // Someone who starts opening the file now waits on our lease with the old file in hand:
    // the old file must stay where it is.
    if (const int code = etape(EtapeRemplacement::AvantVerification, original))
        return echec(code);
    if (!BailIntact(original))
        return echec(EBUSY);
    // A file renamed over the name meanwhile is seen here, before anything is exchanged: an
    // exchange back would lose what others write into our new file in between.
    struct stat place;
    if (::fstatat(lieu.dossier, lieu.nom.c_str(), &place, AT_SYMLINK_NOFOLLOW) != 0)
        return echec(errno == ENOENT ? ErreurModifieDepuisLecture : errno);
    if (place.st_dev != etat.st_dev || place.st_ino != etat.st_ino)
        return echec(ErreurModifieDepuisLecture);
    if (const int code = etape(EtapeRemplacement::AvantEchange, original))
        return echec(code);
    // The caller's own last word, as late as can be: nothing is on screen meanwhile.
    if (pret.verification)
        if (const int code = pret.verification(lieu.parLien ? -1 : lieu.dossier))
            return echec(code);
    // Once exchanged, the old file has the fixed name: locked, so that recovery leaves it
    // while we hold it, and marked with what it holds now, so that whoever finds it there
    // later (our hold, or the next run after a kill) tells whether anybody wrote into it
    // since. What it must hold is what the new file was made from: its bytes as read, and the
    // attributes given to the new file, with its own DOS attributes: taken before the
    // exchange, so that a write that comes after it, even before the mark, shows.
    if (!verrouiller(original))
        return echec(errno == EAGAIN ? EBUSY : errno);
    reprise::Marque reference {pret.sha256Lu, {}};
    if (!reprise::empreinteAttributs(pret.temporaire.fd.get(), &pret.valeurDos, reference.attributs))
        return Issue::Echec;
    if (::renameat2(lieu.dossier, nom.c_str(), lieu.dossier, lieu.nom.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
            return Issue::ImpossibleParRenommage; // a file system that cannot exchange two names
        // Nothing was exchanged (EXDEV included: both names are in one folder, so it cannot
        // come from the exchange itself): a failure, the file as it was.
        return echec(errno);
    }
    pret.nomsEchanges = true;

    // Marked once it has the hidden name, never at the user's name (a kill would leave it
    // there). Without extended attributes here (ENOTSUP), nor streams, or should it fail,
    // only our hold checks it.
    const std::string marque = reprise::texteMarque(reference);
    const bool marquee = ::fsetxattr(original, reprise::NomMarque, marque.data(), marque.size(), 0) == 0;
    const auto demarquer = [&] {
        if (marquee)
            (void)::fremovexattr(original, reprise::NomMarque);
    };

    // What was swapped out must be the file we read, still unopened by anyone else.
    int doute = etape(EtapeRemplacement::ApresEchange, original);
    struct stat sorti;
    if (doute == 0 && ::fstatat(lieu.dossier, nom.c_str(), &sorti, AT_SYMLINK_NOFOLLOW) != 0)
        doute = errno;
    else if (doute == 0 && (sorti.st_dev != etat.st_dev || sorti.st_ino != etat.st_ino))
        doute = ErreurModifieDepuisLecture; // another program renamed its file over the name
    if (doute == 0 && !BailIntact(original))
        doute = EBUSY;
    // Asking for the lease again fails if a process is in the middle of opening the old
    // file: it has been given access to it but not yet reached the lease.
    if (doute == 0 && ::fcntl(original, F_SETLEASE, F_WRLCK) != 0)
        doute = EBUSY;
    if (doute == 0)
        doute = etape(EtapeRemplacement::AvantSuppression, original);
    if (doute != 0) {
        // Unmarked first: the mark never reaches the user's name, even through a kill.
        demarquer();
        if (etape(EtapeRemplacement::RetourEchange, original) != 0
            || ::renameat2(lieu.dossier, nom.c_str(), lieu.dossier, lieu.nom.c_str(), RENAME_EXCHANGE) != 0) {
            // The new file stays at the name: the file is written, whatever the doubt. The
            // old one keeps the fixed name, marked again, and goes to the hold as any other:
            // should someone have opened it, what they write stays there, and is reported.
            if (marquee)
                (void)::fsetxattr(original, reprise::NomMarque, marque.data(), marque.size(), 0);
            laisserAncien(pret, std::move(reference));
            return Issue::Ecrit;
        }
        return echec(doute);
    }

    laisserAncien(pret, std::move(reference));
    return Issue::Ecrit;
}

Issue garderEtEchanger(RemplacementPret &pret, const FichierLu &lu, std::string_view contenuLu)
try {
    // Someone opening the file while we hold it makes us let go (they are not kept
    // waiting) and try again a little later, a few times: for a reader that comes and
    // goes, the file does not fail; for one that keeps it open, it fails as busy.
    auto pause = std::chrono::milliseconds(1);
    constexpr auto PauseAuPlus = std::chrono::milliseconds(128);
    for (;;) {
        if (garder(pret, lu, contenuLu)) {
            const Issue issue = echanger(pret);
            if (issue != Issue::Echec || DerniereErreur() != EBUSY)
                return issue;
        } else if (DerniereErreur() != EBUSY) {
            return Issue::Echec;
        }
        pret.original.fermer(); // our guard goes at once: whoever waits on it goes on
        if (pause > PauseAuPlus)
            return Issue::Echec;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
} catch (const std::bad_alloc &) {
    // Thrown before the exchange (nothing after it throws): a failure of this file, which is
    // as it was, so that whoever keeps count of the files put in place stays right.
    Echouer(ENOMEM);
    return Issue::Echec;
} catch (...) {
    Echouer(EIO);
    return Issue::Echec;
}

} // namespace ecriture

bool FichierChangeDepuisLecture(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu)
{
    using namespace ecriture;
    Emplacement lieu;
    Descripteur fd;
    struct stat etat;
    if (!resoudreLiens(chemin, lieu)
        || !resolution::ouvrirOrdinaire(lieu.dossier, lieu.nom.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, fd, etat))
        return false;
    const bool enFlux = AccesFichierLu::enFlux(lu) && contenuLu.empty();
    if (!AccesFichierLu::memeFichier(lu, etat)
        || (enFlux ? AccesFichierLu::taille(lu) : off_t(contenuLu.size())) != etat.st_size)
        return true;
    bool memes = true;
    const bool vu = enFlux ? memeEmpreinte(fd.get(), etat.st_size, AccesFichierLu::empreinte(lu), memes)
                           : memesOctets(fd.get(), contenuLu, false, memes);
    return vu && !memes;
}

bool RemplacerFichier(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                      const NouveauContenu &nouveau, Conservation *conservation, const VerificationFinale &verification)
{
    using namespace ecriture;
    Emplacement lieu;
    if (!resoudreLiens(chemin, lieu))
        return false;
    RemplacementPret pret;
    // Made ready and flushed before the old file is guarded: the guard is held only from
    // the check of its bytes to the exchange. Whether the names can be exchanged is known
    // only when they are: until then the old bytes are kept as a copy, which the in-place
    // rewrite can use as well.
    Issue issue = preparerRenommage(std::move(lieu), lu, contenuLu, nouveau, conservation, pret);
    const bool conserve = issue == Issue::Ecrit;
    pret.verification = verification;
    if (issue == Issue::Ecrit) {
        if (!flusherTemporaire(pret) || (conservation && !conservation->rendreDurable()))
            return false;
        issue = garderEtEchanger(pret, lu, contenuLu);
    }
    switch (issue) {
    case Issue::Ecrit:
        (void)etape(EtapeRemplacement::EnPlace, -1);
        // Makes the exchange durable. Best effort: by then the new file is whole on disk and
        // in place, and should the exchange not survive a crash, the old file is there, whole.
        (void)reprise::flusherDossier(pret.lieu.dossier);
        // One file written on its own: its old file goes at once if nobody else holds it,
        // otherwise it stays in the hold.
        (void)Quarantaine::globale().regler(pret.etat.st_dev, pret.etat.st_ino, {});
        return true;
    case Issue::Echec: return false;
    case Issue::ImpossibleParRenommage: break;
    }
    lieu = pret.rendreLieu();
    if (verification)
        if (const int code = verification(lieu.parLien ? -1 : lieu.dossier))
            return Echouer(code);
    return ecrireSurPlace(lieu, lu, contenuLu, nouveau, conserve ? nullptr : conservation);
}

NouveauContenu ContenuDe(const ListeLignes &lignes)
{
    if (lignes.enFlux())
        return {std::size_t(lignes.tailleEcrite()), {}, &lignes};
    return {
        std::size_t(lignes.tailleEcrite()),
        [&lignes](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
            return lignes.ecrirePar(taillePiece, ecrire);
        },
    };
}

bool EcrireFichier(const Chemin &chemin, const FichierLu &lu, const ListeLignes &lignes)
{
    return RemplacerFichier(chemin, lu, lignes.contenuOriginal(), ContenuDe(lignes));
}

} // namespace plateforme
