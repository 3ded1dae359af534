#include "plateforme/FichierTexte.h"

#include "plateforme/linux/lecture/AccesFichierLu.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Erreurs.h"
#include "plateforme/LotRemplacements.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/EtapesLecture.h"
#include "plateforme/linux/ecriture/Reprise.h"
#include "plateforme/linux/lecture/FluxLignes.h"
#include "plateforme/linux/lecture/ModesPartage.h"
#include "plateforme/linux/noms/Resolution.h"
#include "plateforme/linux/systeme/LectureEcriture.h"
#include "plateforme/linux/systeme/Memoire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace plateforme {

namespace {

void etape(EtapeLecture e)
{
    if (CrochetLecture)
        CrochetLecture(e);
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
        const ssize_t n = lireSansInterruption(fd, contenu.data() + lu, contenu.size() - lu);
        if (n < 0)
            return Echouer(errno);
        if (n == 0)
            break;
        lu += std::size_t(n);
        if (sousBail && lu >= tailleAttendue)
            break;
    }
    contenu.resize(lu);
    return true;
}

// A file read as a flow: its bytes, piece by piece, fingerprinted (for the write that may
// follow to check them) and cut into lines as they come when lines are to be replaced. At most
// one byte more than `tailleAttendue` is read: that byte shows the file grew meanwhile.
struct Flux
{
    std::uint64_t lus = 0;
    std::string empreinte;
    std::size_t remplacees = 0;
    std::uint64_t ecrits = 0;
};

bool lireEnFlux(int fd, std::uint64_t tailleAttendue, bool sousBail, const ChoixLignes *choix, Flux &flux)
{
    constexpr std::size_t TaillePiece = std::size_t(1) << 20;
    const std::unique_ptr<char[]> tampon(new (std::nothrow) char[TaillePiece]);
    if (!tampon)
        return Echouer(ENOMEM);
    EmpreinteRapide empreinte;
    std::optional<FluxLignes> lignes;
    if (choix)
        lignes.emplace(choix, TaillePiece, nullptr);
    const std::uint64_t limite = sousBail ? tailleAttendue : tailleAttendue + 1;
    while (flux.lus < limite) {
        const ssize_t n = lireSansInterruption(fd, tampon.get(),
                                               std::size_t(std::min<std::uint64_t>(TaillePiece, limite - flux.lus)));
        if (n < 0)
            return Echouer(errno);
        if (n == 0)
            break;
        const std::string_view piece(tampon.get(), std::size_t(n));
        flux.lus += std::uint64_t(n);
        empreinte.ajouter(piece);
        if (lignes)
            lignes->ajouter(piece);
    }
    flux.empreinte = empreinte.hexa();
    if (lignes) {
        lignes->finir();
        flux.remplacees = lignes->remplacees();
        flux.ecrits = lignes->ecrits();
    }
    return true;
}

// A file whose new copy its file system has not the room for could never be rewritten
// there; reading it through would only take time.
bool placePourReecrire(int fd, off_t taille)
{
    struct statfs systeme;
    if (::fstatfs(fd, &systeme) != 0)
        return true; // the write will tell
    return std::uint64_t(taille) <= std::uint64_t(systeme.f_bavail) * std::uint64_t(systeme.f_bsize);
}

} // namespace

Lecture LireFichierPresent(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu, const LotRemplacements *enAttente,
                           const ChoixLignes *choix)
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
    const bool enFlux = std::uint64_t(avant.st_size) > TailleEnMemoire;
    if (enFlux ? !placePourReecrire(cible.get(), avant.st_size) : !tailleChargeable(avant.st_size)) {
        Echouer(EFBIG);
        return Lecture::Echec;
    }
    etape(EtapeLecture::Verifie);
    // O_NONBLOCK: a file under someone else's lease fails at once instead of waiting.
    Descripteur fd;
    if (!resolution::rouvrir(cible.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, fd, resolution::ParNom {&chemin}))
        return Lecture::Echec;
    etape(EtapeLecture::Ouvert);
    const Garde garde = InterdireEcritureAutresPar(fd.get());
    if (garde == Garde::Aucune)
        return Lecture::Echec;
    etape(EtapeLecture::Garde);

    std::string contenu;
    Flux flux;
    if (enFlux) {
        if (!lireEnFlux(fd.get(), std::uint64_t(avant.st_size), garde == Garde::Bail, choix, flux))
            return Lecture::Echec;
    } else {
        contenu = ListeLignes::tamponLibre();
        if (!lireTout(fd.get(), std::size_t(avant.st_size), garde == Garde::Bail, contenu))
            return Lecture::Echec;
        flux.lus = contenu.size();
    }
    etape(EtapeLecture::Lu);

    FichierLu vu;
    AccesFichierLu::noter(vu, avant);
    if (garde == Garde::Bail) {
        // Closing releases the lease. Nobody could write meanwhile: the size is the one seen.
        resolution::fermerEnsemble(cible, fd);
        if (flux.lus != std::uint64_t(avant.st_size)) {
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
        if (!AccesFichierLu::memesMetadonnees(vu, apres) || flux.lus != std::uint64_t(apres.st_size)) {
            Echouer(EBUSY);
            return Lecture::Echec;
        }
    }

    if (enFlux) {
        AccesFichierLu::noterFlux(vu, flux.empreinte);
        lignes.chargerEnFlux(flux.lus, flux.remplacees, flux.ecrits, choix ? *choix : ChoixLignes());
    } else {
        lignes.charger(std::move(contenu));
        if (choix)
            lignes.remplacerLignes(*choix);
    }
    lu = vu;
    return Lecture::Lu;
}

bool LireFichier(const Chemin &chemin, ListeLignes &lignes, FichierLu &lu, const ChoixLignes *choix)
{
    return LireFichierPresent(chemin, lignes, lu, nullptr, choix) == Lecture::Lu;
}

} // namespace plateforme
