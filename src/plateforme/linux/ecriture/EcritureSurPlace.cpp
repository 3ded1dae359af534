#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/lecture/AccesFichierLu.h"
#include "plateforme/linux/lecture/ModesPartage.h"
#include "plateforme/linux/noms/AttributsDos.h"
#include "plateforme/linux/noms/Resolution.h"
#include "plateforme/linux/systeme/LectureEcriture.h"
#include "plateforme/linux/systeme/Memoire.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

// The in-place rewrite, for files that a rename would cut from something they keep
// (other hard links, a folder we may not write, an owner or attribute we may not give a
// new file).
//
// Before a byte of the file changes, its original bytes are saved in a journal beside it
// (`.~<name>.modeles-ini`, locked while in use, hidden from Windows clients) and flushed
// to disk with the folder; the next read that meets a journal left by a crash puts those
// bytes back (Reprise.cpp). Then the new size is reserved, so that a full disk fails
// before anything changes; then the new content is written over the old, the file cut
// to its new size when it shrinks, flushed, and only then the journal removed. A crash
// at any point thus leaves, once the next read has seen it, the whole old or the whole
// new content. A failure we see writes the old bytes back and restores the old size. The
// DOS archive attribute is set once the new content is on disk.
//
// Where no journal can be made (a folder we may not write), a failure we see is still
// undone, but a crash or power loss in the middle of the overwrite can leave the file
// partly rewritten; so can a copy-on-write file system running out of space while
// overwriting, if the reservation did not cover it.

namespace plateforme::ecriture {

namespace {

void etape(EtapeSurPlace e)
{
    if (crochetSurPlace)
        crochetSurPlace(e);
}

// The DOS hidden attribute, in the record Samba writes (version 5, attribute bits only),
// for clients of a share that shows dot files.
void cacherAuxClients(int fd)
{
    static const char valeur[] = {0, 0, 5, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    (void)::fsetxattr(fd, NomAttributDos, valeur, sizeof valeur, 0); // where the file system allows it
}

// Creates and fills the journal of `fichier`, holding its lock. Leaves `journal` closed
// where the folder refuses it.
bool creerJournal(const Emplacement &lieu, const std::string &nom, int fichier, const struct stat &etat,
                  std::string_view original, Descripteur &journal)
{
    for (int essai = 0; essai < 2 && !journal; ++essai) {
        etape(EtapeSurPlace::CreerJournal);
        journal = Descripteur(
            ::openat(lieu.dossier, nom.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (journal)
            break;
        if (errno == EACCES || errno == EPERM)
            return true;
        if (errno != EEXIST)
            return Echouer(errno);
        switch (reprise::reprendre(lieu.dossier, lieu.nom, fichier)) {
        case reprise::Issue::Rien: continue; // a leftover, now removed
        case reprise::Issue::Retabli: return Echouer(ErreurModifieDepuisLecture); // what was read was partly rewritten
        case reprise::Issue::Occupe: return Echouer(EBUSY);
        case reprise::Issue::Echec: return false;
        case reprise::Issue::Modifie: return Echouer(ErreurEcritureApresRemplacement);
        }
    }
    if (!journal)
        return Echouer(EBUSY);

    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    struct stat vu;
    if (::fcntl(journal.get(), F_OFD_SETLK, &verrou) != 0 || ::fstat(journal.get(), &vu) != 0 || vu.st_nlink == 0)
        return Echouer(EBUSY); // a recovery took it for a leftover before we locked it: it removes it
    cacherAuxClients(journal.get());

    etape(EtapeSurPlace::EcrireJournal);
    bool ok = ecrireTout(journal.get(), reprise::enTeteJournal(original, etat.st_ino), 0)
        && ecrireTout(journal.get(), original, off_t(reprise::TailleEnTete));
    if (ok) {
        etape(EtapeSurPlace::FlusherJournal);
        ok = (::fsync(journal.get()) == 0 || Echouer(errno)) && reprise::flusherDossier(lieu.dossier);
    }
    if (!ok) {
        const int code = DerniereErreur();
        reprise::retirer(lieu.dossier, nom, journal.get());
        return Echouer(code);
    }
    return true;
}

// Writes the bytes [debut, fin) of the new content at their place, piece by piece.
bool ecrireMorceaux(int fd, const NouveauContenu &nouveau, off_t debut, off_t fin)
{
    off_t position = 0; // where the current piece starts in the new content
    bool ok = true;
    nouveau.ecrirePar(TaillePiece, [&](std::string_view piece) {
        const off_t finPiece = position + off_t(piece.size());
        const off_t de = std::max(position, debut);
        const off_t a = std::min(finPiece, fin);
        if (de < a) {
            etape(EtapeSurPlace::Reecrire);
            ok = ecrireTout(fd, piece.substr(std::size_t(de - position), std::size_t(a - de)), de);
        }
        position = finPiece;
        return ok && position < fin;
    });
    return ok;
}

// A file read as a flow, held in memory to be rewritten in place: read again, if it can be
// held, and checked to be the bytes that were read; its lines replaced as those of
// `enFlux`, when given, were.
bool tenirEnMemoire(const Emplacement &lieu, const FichierLu &lu, const ListeLignes *enFlux, ListeLignes &tenues)
{
    Descripteur fd;
    struct stat etat;
    if (!resolution::ouvrirOrdinaire(lieu.dossier, lieu.nom.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, fd, etat))
        return false;
    if (!tailleChargeable(etat.st_size))
        return Echouer(EFBIG);
    std::string octets;
    try {
        octets.resize(std::size_t(etat.st_size));
    } catch (const std::bad_alloc &) {
        return Echouer(ENOMEM);
    }
    if (!lireExactement(fd.get(), octets.data(), octets.size(), 0, ErreurModifieDepuisLecture))
        return false;
    EmpreinteRapide empreinte;
    empreinte.ajouter(octets);
    if (empreinte.hexa() != AccesFichierLu::empreinte(lu))
        return Echouer(ErreurModifieDepuisLecture);
    tenues.charger(std::move(octets));
    if (enFlux)
        tenues.remplacerLignes(enFlux->choixFlux());
    return true;
}

// `empreintes`: what the conservation is told of the old and new contents, when the list
// it keeps the old bytes of is a flow.
bool ecrireSurPlaceTenu(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                        const NouveauContenu &nouveau, Conservation *conservation, const Empreintes &empreintes)
{
    Descripteur fd;
    struct stat etat;
    if (!ouvrirOriginal(lieu, lu, contenuLu, fd, etat))
        return false;
    // Kept before anything of the old bytes changes.
    if (conservation && !(conservation->conserver(fd.get(), empreintes) && conservation->rendreDurable()))
        return false;
    const off_t ancienne = etat.st_size;
    const off_t taille = off_t(nouveau.taille);

    const std::string nomJournal = reprise::nomReste(lieu.nom);
    Descripteur journal;
    if (!creerJournal(lieu, nomJournal, fd.get(), etat, contenuLu, journal))
        return false;
    auto finirJournal = [&] {
        etape(EtapeSurPlace::Retirer);
        if (journal) {
            reprise::retirer(lieu.dossier, nomJournal, journal.get());
            reprise::flusherDossier(lieu.dossier);
        }
    };

    // Nothing of the old content has changed yet: a failure only gives back the space.
    bool queueDAbord = false;
    if (taille > ancienne) {
        etape(EtapeSurPlace::Reserver);
        if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, ancienne, taille - ancienne) != 0) {
            // Without reservation, the part beyond the old end is written first instead.
            queueDAbord = errno == EOPNOTSUPP || errno == ENOSYS;
            if (queueDAbord) {
                if (!ecrireMorceaux(fd.get(), nouveau, ancienne, taille))
                    queueDAbord = false;
            } else {
                Echouer(errno);
            }
            if (!queueDAbord) {
                const int code = DerniereErreur();
                (void)!::ftruncate(fd.get(), ancienne);
                finirJournal();
                return Echouer(code);
            }
        }
    }

    bool ok = ecrireMorceaux(fd.get(), nouveau, 0, queueDAbord ? ancienne : taille);
    if (ok && taille < ancienne) {
        etape(EtapeSurPlace::Tronquer);
        ok = ::ftruncate(fd.get(), taille) == 0 || Echouer(errno);
    }
    if (ok) {
        etape(EtapeSurPlace::Flusher);
        ok = ::fsync(fd.get()) == 0 || Echouer(errno);
    }
    // As Samba does on every change; where the file system or our rights refuse it, Samba
    // could not have set it either.
    if (ok && !marquerArchive(fd.get(), fd.get()))
        ok = DerniereErreur() == EACCES || DerniereErreur() == EPERM || DerniereErreur() == ENOTSUP;
    if (!ok) {
        // Put the old bytes and the old size back, the size even if the bytes fail.
        const int code = DerniereErreur();
        bool retabli = ecrireTout(fd.get(), contenuLu, 0);
        retabli = ::ftruncate(fd.get(), ancienne) == 0 && retabli;
        retabli = ::fsync(fd.get()) == 0 && retabli;
        if (retabli)
            finirJournal();
        // Otherwise the journal stays, unlocked once closed: the next read puts it back.
        return Echouer(code);
    }
    finirJournal();
    LibererPartage(fd.get());
    return true;
}

} // namespace

bool ecrireSurPlace(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                    const NouveauContenu &nouveau, Conservation *conservation)
{
    if (!AccesFichierLu::enFlux(lu) || !contenuLu.empty())
        return ecrireSurPlaceTenu(lieu, lu, contenuLu, nouveau, conservation, {});
    // The old bytes of a file read as a flow were not kept, but the journal and the undoing
    // of a failure need them, and the new content, if it is made from them, cannot be made
    // from bytes being overwritten.
    ListeLignes tenues;
    if (!tenirEnMemoire(lieu, lu, nouveau.lignesEnFlux, tenues))
        return false;
    if (!nouveau.lignesEnFlux)
        return ecrireSurPlaceTenu(lieu, lu, tenues.contenuOriginal(), nouveau, conservation, {});
    return ecrireSurPlaceTenu(lieu, lu, tenues.contenuOriginal(), ContenuDe(tenues), conservation,
                              {Empreinte(tenues.contenuOriginal()), EmpreinteEcrite(tenues)});
}

} // namespace plateforme::ecriture
