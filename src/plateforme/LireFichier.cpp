#include "FichierTexte.h"

#include "AccesFichierLu.h"

#include "Descripteur.h"
#include "Erreurs.h"
#include "ModesPartage.h"
#include "Reprise.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace plateforme {

namespace {

// Reads from `fd` to the end of the file, which may be longer than `tailleAttendue`.
bool lireTout(int fd, std::size_t tailleAttendue, std::string &contenu)
{
    contenu.resize(tailleAttendue + 1); // one more byte shows whether the file grew
    std::size_t lu = 0;
    for (;;) {
        if (lu == contenu.size())
            contenu.resize(contenu.size() * 2);
        const ssize_t n = ::read(fd, contenu.data() + lu, contenu.size() - lu);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        if (n == 0)
            break;
        lu += std::size_t(n);
    }
    contenu.resize(lu);
    return true;
}

} // namespace

bool LireFichier(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu)
{
    lignes.vider();
    lu = FichierLu {};
    if (!ReprendreEcritureInterrompue(chemin))
        return false;

    // O_NONBLOCK: a file under someone else's lease fails at once instead of waiting.
    Descripteur fd(::openat(chemin.dossier(), chemin.relatif(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return Echouer(errno == EWOULDBLOCK ? EBUSY : errno);

    struct stat avant;
    if (::fstat(fd.get(), &avant) != 0)
        return Echouer(errno);
    if (!S_ISREG(avant.st_mode))
        return Echouer(EINVAL); // a pipe or a device never ends as a text file does
    if (!InterdireEcritureAutres(fd.get()))
        return false;

    std::string contenu;
    if (!lireTout(fd.get(), std::size_t(avant.st_size), contenu))
        return false;

    struct stat apres;
    if (::fstat(fd.get(), &apres) != 0)
        return Echouer(errno);
    LibererPartage(fd.get());

    // Without a lease (fallback locks), a writer that ignores locks could still change
    // the file while we read it: a read that saw the file change is not kept.
    FichierLu vu;
    AccesFichierLu::noter(vu, avant);
    if (!AccesFichierLu::memesMetadonnees(vu, apres) || contenu.size() != std::size_t(apres.st_size))
        return Echouer(EBUSY);

    lignes.charger(std::move(contenu));
    lu = vu;
    return true;
}

} // namespace plateforme
