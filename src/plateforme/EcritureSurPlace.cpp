#include "EcritureCommune.h"
#include "Erreurs.h"
#include "ModesPartage.h"

#include <unistd.h>

// The in-place rewrite, for files that a rename would cut from something they keep
// (other hard links, a folder we may not write, an owner or attribute we may not give a
// new file). First the part beyond the old end (so that a full disk fails before a byte
// of the old content changes), then the rest over the old content, which needs no new
// blocks on ordinary file systems. A failure after that point writes the old content
// back. What it cannot guarantee: a crash or power loss in the middle of it, or a
// copy-on-write file system running out of space while overwriting, can leave the file
// partly rewritten.

namespace plateforme::ecriture {

bool ecrireSurPlace(const Emplacement &lieu, const FichierLu &lu, std::string_view contenuLu,
                    const NouveauContenu &nouveau)
{
    Descripteur fd;
    struct stat etat;
    if (!ouvrirOriginal(lieu, lu, contenuLu, fd, etat))
        return false;

    const off_t ancienne = etat.st_size;
    const off_t taille = off_t(nouveau.taille);
    if (taille < ancienne) // lines only grow when rewritten
        return Echouer(EINVAL);

    if (!ecrirePlage(fd.get(), nouveau, ancienne, taille)) {
        const int code = DerniereErreur();
        (void)!::ftruncate(fd.get(), ancienne);
        return Echouer(code);
    }
    int code = 0;
    if (!ecrirePlage(fd.get(), nouveau, 0, ancienne))
        code = DerniereErreur();
    else if (::fsync(fd.get()) != 0)
        code = errno;
    if (code != 0) {
        // Part of the old content may be overwritten: put it back as it was.
        if (ecrireTout(fd.get(), contenuLu, 0))
            (void)!::ftruncate(fd.get(), ancienne);
        ::fsync(fd.get());
        return Echouer(code);
    }
    LibererPartage(fd.get());
    return true;
}

} // namespace plateforme::ecriture
