#include "FichierTexte.h"

#include "AccesFichierLu.h"

#include "Descripteur.h"
#include "Erreurs.h"
#include "EtapesLecture.h"
#include "LotRemplacements.h"
#include "ModesPartage.h"
#include "Reprise.h"
#include "Resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plateforme {

namespace {

void etape(EtapeLecture e)
{
    if (CrochetLecture)
        CrochetLecture(e);
}

// Below this size a file is read without asking how much memory there is.
constexpr off_t TailleSansVerification = off_t(64) << 20;

// What the system says is available now (MemAvailable), in bytes; -1 when it cannot tell.
off_t memoireDisponible()
{
    Descripteur fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    char texte[4096];
    const ssize_t n = fd ? ::read(fd.get(), texte, sizeof texte - 1) : -1;
    if (n <= 0)
        return -1;
    texte[n] = '\0';
    const char *ligne = std::strstr(texte, "MemAvailable:");
    if (!ligne)
        return -1;
    return off_t(std::strtoll(ligne + std::strlen("MemAvailable:"), nullptr, 10)) * 1024;
}

// The whole file is held in memory while it is worked on. A size the system would refuse
// to allocate, or grant without having it (then kill the program once it touches the
// pages), is refused first: at most half the machine's memory, and no more than is
// available now.
bool tailleChargeable(off_t taille)
{
    if (taille <= TailleSansVerification)
        return true;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    off_t limite = pages > 0 && page > 0 ? off_t(pages) / 2 * off_t(page) : TailleSansVerification;
    const off_t disponible = memoireDisponible();
    if (disponible >= 0)
        limite = std::min(limite, disponible);
    return taille <= limite;
}

// Reads the file into `contenu`, asking for one byte more than `tailleAttendue`: that byte
// shows the file grew meanwhile, and the read is then refused anyway. Under a lease nobody
// can be writing, so once `tailleAttendue` bytes are in, the end is not read for.
bool lireTout(int fd, std::size_t tailleAttendue, bool sousBail, std::string &contenu)
{
    try {
        contenu.resize(tailleAttendue + 1);
    } catch (const std::bad_alloc &) {
        return Echouer(ENOMEM);
    }
    std::size_t lu = 0;
    while (lu < contenu.size()) {
        const ssize_t n = ::read(fd, contenu.data() + lu, contenu.size() - lu);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Echouer(errno);
        }
        if (n == 0)
            break;
        lu += std::size_t(n);
        if (sousBail && lu >= tailleAttendue)
            break;
    }
    contenu.resize(lu);
    return true;
}

} // namespace

Lecture LireFichierPresent(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu, const LotRemplacements *enAttente)
{
    lignes.vider();
    lu = FichierLu {};

    // Looked up beneath the share and checked before it is opened: nothing outside the
    // share, and nothing but a regular file, is ever opened.
    struct stat avant;
    Descripteur cible;
    resolution::preparerRouverture();
    switch (resolution::presence(chemin, cible, avant)) {
    case resolution::Presence::Fichier: break;
    case resolution::Presence::Absent: return Lecture::Absent;
    case resolution::Presence::HorsDuPartage: Echouer(EACCES); return Lecture::Echec;
    case resolution::Presence::Ressources: return Lecture::Echec;
    }
    // Opening a file whose rewrite holds its guard would break that guard.
    if (enAttente && enAttente->attend(avant.st_dev, avant.st_ino))
        return Lecture::EnAttente;
    etape(EtapeLecture::Trouve);
    bool retabli = false;
    if (!ReprendreEcritureInterrompue(chemin, &retabli))
        return Lecture::Echec;
    if (retabli && ::fstat(cible.get(), &avant) != 0) {
        Echouer(errno);
        return Lecture::Echec;
    }
    if (!S_ISREG(avant.st_mode)) {
        Echouer(EINVAL);
        return Lecture::Echec;
    }
    if (!tailleChargeable(avant.st_size)) {
        Echouer(EFBIG);
        return Lecture::Echec;
    }
    etape(EtapeLecture::Verifie);
    // O_NONBLOCK: a file under someone else's lease fails at once instead of waiting.
    Descripteur fd;
    if (!resolution::rouvrir(cible.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, fd))
        return Lecture::Echec;
    etape(EtapeLecture::Ouvert);
    const Garde garde = InterdireEcritureAutresPar(fd.get());
    if (garde == Garde::Aucune)
        return Lecture::Echec;
    etape(EtapeLecture::Garde);

    std::string contenu = ListeLignes::tamponLibre();
    if (!lireTout(fd.get(), std::size_t(avant.st_size), garde == Garde::Bail, contenu))
        return Lecture::Echec;
    etape(EtapeLecture::Lu);

    FichierLu vu;
    AccesFichierLu::noter(vu, avant);
    if (garde == Garde::Bail) {
        // Closing releases the lease. Nobody could write meanwhile: the size is the one seen.
        resolution::fermerEnsemble(cible, fd);
        if (contenu.size() != std::size_t(avant.st_size)) {
            Echouer(EBUSY);
            return Lecture::Echec;
        }
    } else {
        // Without a lease (fallback locks), a writer that ignores locks could still change
        // the file while we read it: a read that saw the file change is not kept.
        struct stat apres;
        if (::fstat(fd.get(), &apres) != 0) {
            Echouer(errno);
            return Lecture::Echec;
        }
        resolution::fermerEnsemble(cible, fd);
        if (!AccesFichierLu::memesMetadonnees(vu, apres) || contenu.size() != std::size_t(apres.st_size)) {
            Echouer(EBUSY);
            return Lecture::Echec;
        }
    }

    lignes.charger(std::move(contenu));
    lu = vu;
    return Lecture::Lu;
}

bool LireFichier(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu)
{
    return LireFichierPresent(chemin, lignes, lu) == Lecture::Lu;
}

} // namespace plateforme
