/*
 * Checks and writes back a run's saved copies by their SHA-256: a descriptor's first bytes are
 * hashed in 1 MiB pieces, a copy is replayed while it is hashed, and a copy counts as intact only
 * at exactly `taille` bytes with the expected hash. It also opens a folder and formats a date for
 * display.
 */
#include "plateforme/Executions.h"

#include "plateforme/Erreurs.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/TexteAffichable.h"
#include "plateforme/linux/systeme/LectureEcriture.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace plateforme {

namespace {

// The SHA-256 of the first `taille` bytes of `fd`.
bool EmpreinteDe(int fd, std::uint64_t taille, std::string &empreinte)
{
    Sha256 calcul;
    if (!lireParPieces(fd, taille, std::size_t(1) << 20, [&](std::string_view piece) {
            calcul.ajouter(piece);
            return true;
        }))
        return false;
    empreinte = calcul.hexa();
    return true;
}

} // namespace

bool OuvrirDossier(const std::string &chemin, Descripteur &dossier)
{
    dossier = Descripteur(::open(chemin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dossier.valide() || Echouer(errno);
}

NouveauContenu ContenuDeCopie(int copie, std::uint64_t taille, const std::string &empreinte)
{
    // Each piece goes to `ecrire` as it is hashed, so a mismatch is known only after every piece
    // was passed on; the result is then false with EIO.
    return {std::size_t(taille), [=](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
                Sha256 verification;
                return lireParPieces(copie, taille, taillePiece,
                                     [&](std::string_view piece) {
                                         verification.ajouter(piece);
                                         return ecrire(piece);
                                     })
                    && (verification.hexa() == empreinte || Echouer(EIO));
            }};
}

bool CopieIntacte(int copie, std::uint64_t taille, const std::string &empreinte)
{
    std::string calculee;
    char octet;
    // The one-byte read at offset `taille` must return 0: a copy longer than its entry is not
    // intact, even when its first bytes match.
    return EmpreinteDe(copie, taille, calculee) && calculee == empreinte
        && lireSansInterruption(copie, &octet, 1, off_t(taille)) == 0;
}

std::string DateLocale(std::time_t date)
{
    char texte[64] = "";
    std::tm locale {};
    // When localtime_r fails, `texte` stays empty and the empty text is returned.
    if (::localtime_r(&date, &locale))
        std::strftime(texte, sizeof texte, "%Y-%m-%d %H:%M:%S %Z", &locale);
    return TexteAffichable(texte);
}

} // namespace plateforme
