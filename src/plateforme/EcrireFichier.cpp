#include "FichierTexte.h"

#include "AccesFichierLu.h"
#include "Descripteur.h"
#include "EcritureCommune.h"
#include "Erreurs.h"
#include "ModesPartage.h"

#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

// How a file is replaced.
//
// Normally the new content goes to a temporary file in the same folder, which gets the
// old file's owner, group, extended attributes (ACL, Samba's security.NTACL,
// user.DOSATTRIB and streams included) and permission bits, is flushed to disk, then
// renamed over the old file, and the folder is flushed. A failure at any step removes
// the temporary file and leaves the old one untouched; a crash leaves either file whole.
//
// Where a rename would lose something (several hard links, a folder we may not write,
// an owner or attribute we may not give the new file), the file is rewritten in place
// instead (EcritureSurPlace.cpp).

namespace plateforme {

namespace ecriture {

bool ouvrirOriginal(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu, Descripteur &fd,
                    struct stat &etat)
{
    fd = Descripteur(::openat(lieu.dossier, lieu.nom.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return Echouer(errno == EWOULDBLOCK ? EBUSY : errno);
    if (!InterdireToutAccesAutres(fd.get()))
        return false;
    // Checked once the guard is held, so that nobody can change the file after the check.
    if (::fstat(fd.get(), &etat) != 0)
        return Echouer(errno);
    if (!AccesFichierLu::memesMetadonnees(lu, etat) || off_t(contenuLu.size()) != etat.st_size)
        return Echouer(ESTALE); // changed since it was read: writing would lose that change
    return true;
}

bool ecrireTout(int fd, std::string_view octets, off_t position)
{
    while (!octets.empty()) {
        const ssize_t n = ::pwrite(fd, octets.data(), octets.size(), position);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        octets.remove_prefix(std::size_t(n));
        position += n;
    }
    return true;
}

bool ecrirePlage(int fd, const NouveauContenu &nouveau, off_t debut, off_t fin)
{
    off_t position = 0; // where the current piece starts in the new content
    bool ok = true;
    nouveau.ecrirePar(TaillePiece, [&](std::string_view piece) {
        const off_t finPiece = position + off_t(piece.size());
        const off_t de = std::max(position, debut);
        const off_t a = std::min(finPiece, fin);
        if (de < a)
            ok = ecrireTout(fd, piece.substr(std::size_t(de - position), std::size_t(a - de)), de);
        position = finPiece;
        return ok && position < fin;
    });
    return ok;
}

namespace {

// Makes the rename itself durable. Best effort: by then the new file is whole on disk and
// in place, and should the rename not survive a crash, the old file is there, whole.
void flushDossier(int dossier)
{
    if (::fsync(dossier) == 0 || errno != EBADF)
        return;
    // A folder reached without read access: open it to flush it.
    Descripteur lisible(::openat(dossier, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lisible)
        ::fsync(lisible.get());
}

// Accepts every extended attribute, Samba's security.NTACL and the ACL included.
int copierTout(const char *, struct error_context *) { return 1; }

// Creates a temporary file next to the one it will replace.
Descripteur creerTemporaire(const Emplacement &lieu, std::string &nom)
{
    static std::mt19937_64 hasard {std::random_device {}()};
    for (int essai = 0; essai < 100; ++essai) {
        nom = "." + lieu.nom + "." + std::to_string(hasard() % 1000000000) + ".tmp";
        const int fd = ::openat(lieu.dossier, nom.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return Descripteur(fd);
    }
    return Descripteur();
}

enum class Issue { Ecrit, Echec, ImpossibleParRenommage };

Issue remplacerParRenommage(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                            const NouveauContenu &nouveau)
{
    Descripteur original;
    struct stat etat;
    if (!ouvrirOriginal(lieu, lu, contenuLu, original, etat))
        return Issue::Echec;
    if (etat.st_nlink > 1)
        return Issue::ImpossibleParRenommage; // the other names would keep the old content

    std::string nomTemporaire;
    Descripteur temporaire = creerTemporaire(lieu, nomTemporaire);
    if (!temporaire) {
        if (errno == EACCES || errno == EPERM)
            return Issue::ImpossibleParRenommage;
        Echouer(errno);
        return Issue::Echec;
    }
    auto abandonner = [&](Issue issue, int code) {
        ::unlinkat(lieu.dossier, nomTemporaire.c_str(), 0);
        if (issue == Issue::Echec)
            Echouer(code);
        return issue;
    };

    struct error_context silencieux = {};
    if (::fchown(temporaire.get(), etat.st_uid, etat.st_gid) != 0
        || ::attr_copy_fd(nullptr, original.get(), nullptr, temporaire.get(), copierTout, &silencieux) != 0)
        return abandonner(Issue::ImpossibleParRenommage, 0);

    off_t position = 0;
    const bool ecrit = nouveau.ecrirePar(TaillePiece, [&](std::string_view piece) {
        const bool ok = ecrireTout(temporaire.get(), piece, position);
        position += off_t(piece.size());
        return ok;
    });
    if (!ecrit)
        return abandonner(Issue::Echec, DerniereErreur());
    // Set last: writing clears the set-user and set-group bits.
    if (::fchmod(temporaire.get(), etat.st_mode & 07777) != 0 || ::fsync(temporaire.get()) != 0)
        return abandonner(Issue::Echec, errno);
    if (::renameat(lieu.dossier, nomTemporaire.c_str(), lieu.dossier, lieu.nom.c_str()) != 0)
        return abandonner(Issue::Echec, errno);
    LibererPartage(original.get());
    flushDossier(lieu.dossier);
    return Issue::Ecrit;
}

} // namespace

} // namespace ecriture

bool RemplacerFichier(const Chemin &chemin, const FichierLu &lu, std::string_view contenuLu,
                      const NouveauContenu &nouveau)
{
    using namespace ecriture;
    Emplacement lieu;
    if (!resoudreLiens(chemin, lieu))
        return false;
    switch (remplacerParRenommage(lieu, lu, contenuLu, nouveau)) {
    case Issue::Ecrit: return true;
    case Issue::Echec: return false;
    case Issue::ImpossibleParRenommage: break;
    }
    return ecrireSurPlace(lieu, lu, contenuLu, nouveau);
}

bool EcrireFichier(const Chemin &chemin, const FichierLu &lu, const ListeLignes &lignes)
{
    const NouveauContenu nouveau {
        lignes.tailleEcrite(),
        [&](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
            return lignes.ecrirePar(taillePiece, ecrire);
        },
    };
    return RemplacerFichier(chemin, lu, lignes.contenuOriginal(), nouveau);
}

} // namespace plateforme
