/*
 * Runs the terminal's side of a run: single-key mode, reading the answer to a question, and a
 * progress line rewritten in place. ModeTouches switches off line editing and echo and installs
 * signal handlers that put the previous settings back before the signal takes effect. These
 * handlers use the shared settings and fd kept at namespace scope. LireReponse decodes keys from
 * the bytes read, waiting briefly to tell a lone Escape from the start of a longer sequence.
 * LigneProgression limits how often it writes and cuts the line to the terminal's width.
 */
#include "Console.h"

#include "plateforme/commun/TexteAffichable.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace terminal {

namespace {

// The settings to put back, reachable from the signal handlers.
struct termios reglagesAvant;
// -1 means there are no settings to restore. It is atomic because the signal handler reads it.
std::atomic<int> fdReglages {-1};
struct termios reglagesTouches;

// Signals that end or stop the program; Retablir restores the terminal before each of them acts.
constexpr int SignauxDeFin[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
// The action in place before ModeTouches for each signal, at the same index as in SignauxDeFin.
struct sigaction actionsAvant[std::size(SignauxDeFin)];

void Retablir(int signal)
{
    // tcsetattr and sigaction may set errno; the interrupted code must find it unchanged, restored
    // at the end.
    const int ancienErrno = errno;
    const int fd = fdReglages.load();
    if (fd >= 0)
        ::tcsetattr(fd, TCSANOW, &reglagesAvant);
    for (std::size_t i = 0; i < std::size(SignauxDeFin); ++i) {
        if (SignauxDeFin[i] == signal) {
            // Holds Retablir's own action, to install it again if the program survives the signal.
            struct sigaction courante;
            ::sigaction(signal, &actionsAvant[i], &courante);
            // The signal's own effect, now that the terminal is as it was: the program ends
            // or stops. The signal is blocked in its handler: unblock it for this.
            sigset_t ensemble;
            sigemptyset(&ensemble);
            sigaddset(&ensemble, signal);
            ::raise(signal);
            ::sigprocmask(SIG_UNBLOCK, &ensemble, nullptr);
            // Still here: the program was stopped and then continued, or the previous
            // action ignores the signal. Back to single keys.
            ::sigaction(signal, &courante, nullptr);
            // After the program is continued, the terminal goes back to the single-key settings,
            // since the stop restored the previous ones.
            if (fd >= 0)
                ::tcsetattr(fd, TCSANOW, &reglagesTouches);
            break;
        }
    }
    errno = ancienErrno;
}

} // namespace

ModeTouches::ModeTouches(int fd)
{
    struct termios reglages;
    // When fd is not a terminal or its settings can't be read, actif_ stays false and the
    // destructor does nothing.
    if (!::isatty(fd) || ::tcgetattr(fd, &reglages) != 0)
        return;
    reglagesAvant = reglages;
    // Without ICANON a key is readable at once, with no Enter; ISIG is left alone, so Ctrl-C and
    // Ctrl-Z still send signals.
    reglages.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // read blocks until at least one byte arrives, with no timeout.
    reglages.c_cc[VMIN] = 1;
    reglages.c_cc[VTIME] = 0;
    reglagesTouches = reglages;
    struct sigaction action
    {
    };
    action.sa_handler = Retablir;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(SignauxDeFin); ++i)
        ::sigaction(SignauxDeFin[i], &action, &actionsAvant[i]);
    // Set before tcsetattr, so a signal from here on restores the previous settings; restoring
    // them before the change is harmless.
    fdReglages = fd;
    // If the change fails, the handlers are removed again and the object stays inactive.
    if (::tcsetattr(fd, TCSANOW, &reglages) != 0) {
        fdReglages = -1;
        for (std::size_t i = 0; i < std::size(SignauxDeFin); ++i)
            ::sigaction(SignauxDeFin[i], &actionsAvant[i], nullptr);
        return;
    }
    actif_ = true;
}

ModeTouches::~ModeTouches()
{
    if (!actif_)
        return;
    // Cleared first, so a signal that comes during the teardown neither restores nor re-applies
    // settings.
    const int fd = fdReglages.exchange(-1);
    ::tcsetattr(fd, TCSANOW, &reglagesAvant);
    for (std::size_t i = 0; i < std::size(SignauxDeFin); ++i)
        ::sigaction(SignauxDeFin[i], &actionsAvant[i], nullptr);
}

void OublierFrappes(int fd)
{
    // TCIFLUSH drops the bytes received but not yet read.
    if (::isatty(fd))
        ::tcflush(fd, TCIFLUSH);
}

plateforme::Bouton LireReponse(int fd, plateforme::Boutons boutons)
{
    std::string lus;
    for (;;) {
        // Bytes already read may be a whole key, or the start of a longer one.
        while (!lus.empty()) {
            // A length of 0 is handled as an incomplete key: more bytes are awaited before
            // deciding.
            ToucheLue touche = DecoderTouche(lus, true);
            if (touche.longueur == 0) {
                // The rest of a sequence comes at once: a lone Escape is followed by nothing.
                struct pollfd attente
                {
                    fd, POLLIN, 0
                };
                // Waits 50 ms. If bytes come, the loop leaves to read them. If none come, the
                // bytes are decoded as they are (false), which turns a lone Escape into a key.
                const int pret = ::poll(&attente, 1, 50);
                if (pret > 0)
                    break;
                if (pret < 0 && errno == EINTR)
                    continue;
                touche = DecoderTouche(lus, false);
            }
            // The key's bytes are dropped whether or not it chose a button; the rest may hold
            // further keys.
            lus.erase(0, touche.longueur);
            if (const auto bouton = BoutonChoisi(touche.touche, boutons))
                return *bouton;
        }
        char tampon[64];
        const ssize_t n = ::read(fd, tampon, sizeof tampon);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input (0) or a failed read is answered by what FinEntree chooses among the
        // buttons.
        if (n <= 0)
            return *BoutonChoisi(Touche::FinEntree, boutons);
        lus.append(tampon, std::size_t(n));
    }
}

std::string TexteProgression(std::size_t rang, std::size_t dossiers, std::string_view nom)
{
    // Puts a no-break space wherever a multiple of three digits remain. For 12345 the space goes
    // after "12", where 3 digits remain, giving "12 345".
    const auto enGroupes = [](std::size_t nombre) {
        const std::string chiffres = std::to_string(nombre);
        std::string texte;
        for (std::size_t i = 0; i < chiffres.size(); ++i) {
            texte += chiffres[i];
            const std::size_t restants = chiffres.size() - 1 - i;
            if (restants > 0 && restants % 3 == 0)
                texte += "\u00A0";
        }
        return texte;
    };
    return "Sous-parc " + enGroupes(rang) + " sur " + enGroupes(dossiers) + " : " + plateforme::TexteAffichable(nom);
}

LigneProgression::LigneProgression(std::FILE *sortie, bool actif, std::chrono::milliseconds intervalle, Horloge horloge)
    : sortie_(sortie)
    , actif_(actif)
    , intervalle_(intervalle)
    , horloge_(std::move(horloge))
{ }

// The same test as montrer: active, and either nothing shown yet or the interval has passed.
bool LigneProgression::pret() const { return actif_ && (jamais_ || horloge_() - dernier_ >= intervalle_); }

void LigneProgression::montrer(const std::string &texte)
{
    if (!actif_)
        return;
    const auto maintenant = horloge_();
    // The first text is always shown; after that, at most one per interval.
    if (!jamais_ && maintenant - dernier_ < intervalle_)
        return;
    jamais_ = false;
    dernier_ = maintenant;
    // Cut to the terminal's width: a line that wraps could not be rewritten in place.
    std::string ligne = texte;
    struct winsize taille
    {
    };
    if (::ioctl(::fileno(sortie_), TIOCGWINSZ, &taille) == 0 && taille.ws_col > 1) {
        std::size_t caracteres = 0;
        for (std::size_t i = 0; i < ligne.size(); ++i) {
            // UTF-8 continuation bytes (10xxxxxx) are not counted as characters. On an 80-column
            // terminal the line is cut before its 80th character, so 79 are written and the cursor
            // never wraps.
            if ((static_cast<unsigned char>(ligne[i]) & 0xC0) == 0x80)
                continue;
            if (++caracteres == taille.ws_col) {
                ligne.resize(i);
                break;
            }
        }
    }
    // "\r" goes back to the start of the line, and "\x1b[K" clears what a longer earlier text left
    // after the new one.
    std::fputs("\r", sortie_);
    std::fputs(ligne.c_str(), sortie_);
    std::fputs("\x1b[K", sortie_);
    std::fflush(sortie_);
    affiche_ = true;
}

void LigneProgression::effacer()
{
    if (!affiche_)
        return;
    // Clears only when something is on the line, so no stray sequence is written otherwise.
    std::fputs("\r\x1b[K", sortie_);
    std::fflush(sortie_);
    affiche_ = false;
}

} // namespace terminal
