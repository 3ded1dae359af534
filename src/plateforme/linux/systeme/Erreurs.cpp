/*
 * Keeps the last error code for each thread and turns a code into text to show. The program's own
 * codes get fixed French sentences. Any other code goes through the GNU strerror_r and is cut to
 * at most 256 bytes without splitting a UTF-8 sequence. Its trailing spaces, control characters
 * and full stops are then removed, and the result is passed to TexteDeLaLocale.
 */
#include "plateforme/Erreurs.h"

#include "plateforme/commun/TexteAffichable.h"

#include <cstring>

namespace plateforme {

namespace {
// thread_local: a thread reads only the codes it set itself, and reads 0 if it set none.
thread_local int derniereErreur = 0;
constexpr std::size_t TailleMaximale = 256;
} // namespace

int DerniereErreur() { return derniereErreur; }

void DefinirDerniereErreur(int code) { derniereErreur = code; }

std::string SansFinDePhrase(std::string texte)
{
    // Drops every trailing byte at or below 32 and every trailing '.', so "Permission denied.\n"
    // becomes "Permission denied"; a text made only of dots ends empty.
    while (!texte.empty() && (static_cast<unsigned char>(texte.back()) <= 32 || texte.back() == '.'))
        texte.pop_back();
    return texte;
}

std::string TexteErreurSysteme(int code)
{
    if (code == ErreurModifieDepuisLecture)
        return "Le fichier a été modifié par un autre programme depuis sa lecture";
    if (code == ErreurLectureSeuleDos)
        return "Le fichier est en lecture seule pour les clients Windows (attribut lecture seule)";
    if (code == ErreurSousParcMarque)
        return "Le sous-parc a été marqué comme utilisé (Bloque.tmp) depuis la lecture du fichier";
    if (code == ErreurSansBail)
        return "Le compte ne peut pas protéger ce fichier des autres programmes pendant sa réécriture (il n'en est "
               "pas propriétaire, et il faut root ou CAP_LEASE)";
    if (code == ErreurBailRefuse)
        return "Le système de fichiers ne permet pas de protéger ce fichier des autres programmes pendant sa "
               "réécriture (pas de bail du noyau)";
    if (code == ErreurSansVue)
        return "Le compte ne voit pas quels autres programmes ont ce fichier ouvert (il faut root, ou "
               "CAP_SYS_PTRACE et CAP_DAC_READ_SEARCH, et un /proc qui montre tous les processus)";
    if (code == ErreurEcritureApresRemplacement)
        return "Un autre programme a écrit dans l'ancien fichier après son remplacement : il est gardé à côté, "
               "sous le nom caché .~<nom>.modeles-ini, jusqu'à ce qu'il soit examiné et retiré";
    char tampon[512];
    // The GNU strerror_r: the message in the language of LC_MESSAGES, in the locale's encoding.
    std::string texte = strerror_r(code, tampon, sizeof tampon);
    if (texte.size() > TailleMaximale) {
        std::size_t fin = TailleMaximale;
        // Do not cut a UTF-8 sequence in two.
        while (fin > 0 && (static_cast<unsigned char>(texte[fin]) & 0xC0) == 0x80)
            --fin;
        // fin now rests on a byte that starts a character (not 10xxxxxx), so resize drops that
        // whole character instead of keeping part of it.
        texte.resize(fin);
    }
    return TexteDeLaLocale(SansFinDePhrase(std::move(texte)));
}

} // namespace plateforme
