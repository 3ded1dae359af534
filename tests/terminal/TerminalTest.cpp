/*
 * Tests the terminal front end: JSON encoding of strings and one-line objects, decoding raw key
 * bytes into keys, mapping keys to dialog buttons, reading an answer from a real pseudo-terminal
 * in single-key mode, and the progress line. The console tests open a pty, pass its slave
 * descriptor to ModeTouches and LireReponse, and type bytes on the master side. They snapshot the
 * slave's termios first and compare it afterwards with Memes. The signal and stop tests fork a
 * child that enters key mode and writes one byte to a pipe; the parent waits for that byte before
 * acting, so it only inspects the terminal after the switch. The progress tests inject a clock and
 * a memory stream, so throttling is checked without real waiting.
 */
#include "app/qt/Progression.h"
#include "app/terminal/Console.h"
#include "app/terminal/Json.h"
#include "app/terminal/Touches.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

using namespace terminal;
using plateforme::Bouton;
using plateforme::Boutons;

namespace {

// Of these three sets, only OuiNonAnnuler offers Non, which changes what 'n' and Escape answer.
const Boutons OuiAnnuler = Bouton::Oui | Bouton::Annuler;
const Boutons OuiNonAnnuler = Bouton::Oui | Bouton::Non | Bouton::Annuler;
const Boutons SeulOk = Bouton::Ok;

TEST(Json, chaines_echappees_et_toujours_utf8)
{
    const struct
    {
        std::string texte;
        std::string json;
    } cas[] = {
        {"", R"("")"},
        {"Continuer ?", R"("Continuer ?")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"ligne\nsuite\r\t", R"("ligne\u000asuite\u000d\u0009")"},
        {std::string("nul\0fin", 7), R"("nul\u0000fin")"},
        {"\x1b[31m\x7f", R"("\u001b[31m\u007f")"},
        {"modifiés é\u00A0€ 😀", "\"modifiés é\u00A0€ 😀\""},
        // Not UTF-8: a lone continuation, a truncated sequence, an overlong '/', a surrogate.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xc3", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto &c : cas) {
        // Prints the input of a failing case, since every case fails at the same line.
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(ChaineJson(c.texte), c.json);
    }
}

// Fields come out in call order. The integer and bool are unquoted, an empty optional writes null,
// and a string optional is escaped as ChaineJson does. brut inserts its text as given, without
// quoting.
TEST(Json, objet_sur_une_ligne)
{
    const std::string ligne = ObjetJson()
                                  .champ("type", "bilan")
                                  .champ("fichiers_lus", std::int64_t {2})
                                  .champ("arretee", false)
                                  .champ("execution", std::optional<std::string>())
                                  .champ("sous_parc", std::optional<std::string>("B\"\n"))
                                  .brut("boutons", R"(["OK"])")
                                  .texte();
    EXPECT_EQ(
        ligne,
        R"({"type":"bilan","fichiers_lus":2,"arretee":false,"execution":null,"sous_parc":"B\"\u000a","boutons":["OK"]})");
}

// A length of 0 means undecided: wait for more bytes. For example, a lone ESC with more possible
// gives 0, but with nothing more to come it is Echap of length 1. "\x1b[1;5C" followed by 'o'
// consumes 6 bytes, leaving the 'o' for the next decode.
TEST(Touches, decodage)
{
    const struct
    {
        std::string octets;
        bool suitePossible;
        Touche touche;
        std::size_t longueur;
    } cas[] = {
        {"o", true, Touche::Oui, 1},
        {"O", true, Touche::Oui, 1},
        {"n", true, Touche::Non, 1},
        {"A", true, Touche::Annuler, 1},
        {"\r", true, Touche::Entree, 1},
        {"\n", true, Touche::Entree, 1},
        {"\x04", true, Touche::FinEntree, 1},
        {"x", true, Touche::Autre, 1},
        {" ", true, Touche::Autre, 1},
        // Escape alone: wait for what may follow, then it is Escape.
        {"\x1b", true, Touche::Echap, 0},
        {"\x1b", false, Touche::Echap, 1},
        {"\x1b\x1b", true, Touche::Echap, 1},
        // Function keys: one key each, that chooses nothing; their letters are not answers.
        {"\x1b[A", true, Touche::Autre, 3},
        {"\x1bOA", true, Touche::Autre, 3},
        {"\x1b[1;5C"
         "o",
         true, Touche::Autre, 6},
        {"\x1b[[A", true, Touche::Autre, 4},
        {"\x1b[15~", true, Touche::Autre, 5},
        {"\x1b[1", true, Touche::Autre, 0},
        {"\x1b[1", false, Touche::Autre, 3},
        // Alt with a letter: not that letter.
        {"\x1bo", true, Touche::Autre, 2},
        // A character of several bytes is one key, even when it comes in pieces.
        {"é", true, Touche::Autre, 2},
        {"€o", true, Touche::Autre, 3},
        {"\xe2\x82", true, Touche::Autre, 0},
        {"\xe2\x82", false, Touche::Autre, 2},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::PrintToString(c.octets) + (c.suitePossible ? " (more may come)" : ""));
        // The key and its byte count come back together, so a caller can drop longueur bytes and
        // decode the rest.
        const ToucheLue lue = DecoderTouche(c.octets, c.suitePossible);
        EXPECT_EQ(lue.touche, c.touche);
        EXPECT_EQ(lue.longueur, c.longueur);
    }
}

// nullopt means the key answers nothing for that button set. The console cases show such a key is
// skipped and reading goes on. With only OK offered, Escape and end of input both answer OK.
TEST(Touches, bouton_choisi_comme_dans_la_boite)
{
    const struct
    {
        Touche touche;
        Boutons boutons;
        std::optional<Bouton> bouton;
    } cas[] = {
        {Touche::Oui, OuiAnnuler, Bouton::Oui},
        {Touche::Non, OuiAnnuler, std::nullopt},
        {Touche::Entree, OuiAnnuler, Bouton::Oui},
        {Touche::Annuler, OuiAnnuler, Bouton::Annuler},
        {Touche::Echap, OuiAnnuler, Bouton::Annuler},
        {Touche::FinEntree, OuiAnnuler, Bouton::Annuler},
        {Touche::Autre, OuiAnnuler, std::nullopt},
        {Touche::Non, OuiNonAnnuler, Bouton::Non},
        {Touche::Entree, OuiNonAnnuler, Bouton::Oui},
        {Touche::Echap, OuiNonAnnuler, Bouton::Annuler},
        {Touche::Entree, SeulOk, Bouton::Ok},
        {Touche::Oui, SeulOk, std::nullopt},
        {Touche::Echap, SeulOk, Bouton::Ok},
        {Touche::FinEntree, SeulOk, Bouton::Ok},
        // Without Annuler, Escape answers Non; Enter prefers OK to Oui.
        {Touche::Echap, Bouton::Oui | Bouton::Non, Bouton::Non},
        {Touche::Entree, Bouton::Oui | Bouton::Ok, Bouton::Ok},
    };
    for (const auto &c : cas) {
        // The enum is cast to int so the trace can print it as a number.
        SCOPED_TRACE(InviteBoutons(c.boutons) + " key " + std::to_string(int(c.touche)));
        EXPECT_EQ(BoutonChoisi(c.touche, c.boutons), c.bouton);
    }
    // The prompt lists each offered button with its letter, then the Enter and Escape defaults.
    // With only OK there is just the Enter choice.
    EXPECT_EQ(InviteBoutons(OuiNonAnnuler), "[o] Oui  [n] Non  [a] Annuler  (Entrée : Oui, Échap : Annuler) ? ");
    EXPECT_EQ(InviteBoutons(SeulOk), "[Entrée] OK ? ");
}

// A real pseudo-terminal: the program's side (the slave) and the keyboard's (the master).
struct Pty
{
    int maitre = -1;
    int esclave = -1;
    Pty()
    {
        // A failure marks the test failed but does not stop it; both descriptors stay -1.
        if (::openpty(&maitre, &esclave, nullptr, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    // Only descriptors still open are closed. Tests that close maitre themselves set it to -1.
    ~Pty()
    {
        if (maitre >= 0)
            ::close(maitre);
        if (esclave >= 0)
            ::close(esclave);
    }
    // Bytes written on the master become input readable on the slave, as if typed.
    void taper(std::string_view octets) const
    {
        ASSERT_EQ(::write(maitre, octets.data(), octets.size()), ssize_t(octets.size()));
    }
    // Reads the slave's current settings, both for snapshots and for checks during key mode.
    struct termios reglages() const
    {
        struct termios t
        {
        };
        EXPECT_EQ(::tcgetattr(esclave, &t), 0);
        return t;
    }
};

// Compares the four flag words and every control character. Other termios fields are left out.
bool Memes(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag
        && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// All keys are queued before LireReponse runs, so it must consume them one key at a time. For
// example, "no" with OuiAnnuler: 'n' answers nothing because Non is not offered, then 'o' answers
// Oui.
TEST(Console, reponse_lue_touche_par_touche_dans_un_vrai_terminal)
{
    const struct
    {
        const char *nom;
        std::string touches;
        Boutons boutons;
        Bouton attendu;
    } cas[] = {
        {"oui", "o", OuiAnnuler, Bouton::Oui},
        {"entree", "\r", OuiNonAnnuler, Bouton::Oui},
        {"lettres_ignorees_puis_non", "xyzé n", OuiNonAnnuler, Bouton::Non},
        {"non_absent_ignore", "no", OuiAnnuler, Bouton::Oui},
        {"fleche_puis_a", "\x1b[B\x1bOAa", OuiNonAnnuler, Bouton::Annuler},
        {"echap_seul", "\x1b", OuiNonAnnuler, Bouton::Annuler},
        {"ctrl_d", "\x04", OuiAnnuler, Bouton::Annuler},
        {"ok_par_entree", "o\r", SeulOk, Bouton::Ok},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Pty pty;
        const struct termios avant = pty.reglages();
        Bouton lu;
        {
            // The inner block ends the mode before the final comparison, so its destructor must
            // have restored the settings by then.
            const ModeTouches mode(pty.esclave);
            ASSERT_TRUE(mode.actif());
            const struct termios pendant = pty.reglages();
            // Line editing and echo are off, but ISIG stays on, so Ctrl-C still raises a signal.
            EXPECT_EQ(pendant.c_lflag & (ICANON | ECHO), 0u);
            EXPECT_NE(pendant.c_lflag & ISIG, 0u);
            pty.taper(c.touches);
            lu = LireReponse(pty.esclave, c.boutons);
        }
        EXPECT_EQ(lu, c.attendu);
        EXPECT_TRUE(Memes(pty.reglages(), avant));
    }
}

// After 100 ms the master is closed from another thread, and reads on the slave reach end of
// input. LireReponse must answer Annuler, as for Ctrl-D.
TEST(Console, fin_de_l_entree_quand_le_terminal_se_ferme)
{
    Pty pty;
    const ModeTouches mode(pty.esclave);
    std::thread fermer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(pty.maitre);
        // Set to -1 so the Pty destructor does not close it a second time.
        pty.maitre = -1;
    });
    EXPECT_EQ(LireReponse(pty.esclave, OuiNonAnnuler), Bouton::Annuler);
    fermer.join();
}

// A pipe is not a terminal, so ModeTouches reports itself inactive. Both ends are closed only
// after its scope has ended.
TEST(Console, pas_de_mode_touches_hors_terminal)
{
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    {
        const ModeTouches mode(tube[0]);
        EXPECT_FALSE(mode.actif());
    }
    ::close(tube[0]);
    ::close(tube[1]);
}

// A program stopped by a signal while it waits for a key leaves the terminal as it found it.
TEST(Console, reglages_remis_par_les_signaux)
{
    // For each signal, the child must still die from that same signal, not exit normally, and the
    // slave's settings must equal the snapshot taken before the fork.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        Pty pty;
        const struct termios avant = pty.reglages();
        int pret[2];
        ASSERT_EQ(::pipe(pret), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pret[0]);
            const ModeTouches mode(pty.esclave);
            (void)!::write(pret[1], "x", 1);
            // No key is ever typed, so the child stays blocked here until the signal arrives.
            LireReponse(pty.esclave, OuiAnnuler);
            ::_exit(0);
        }
        ::close(pret[1]);
        char c;
        ASSERT_EQ(::read(pret[0], &c, 1), 1);
        ::close(pret[0]);
        EXPECT_EQ(pty.reglages().c_lflag & ICANON, 0u); // the child is in single-key mode
        ::kill(pid, signal);
        int statut = 0;
        ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == signal) << statut;
        EXPECT_TRUE(Memes(pty.reglages(), avant));
    }
}

// Stopped (Ctrl-Z) the terminal is given back; continued, single keys again.
TEST(Console, arret_et_reprise)
{
    Pty pty;
    const struct termios avant = pty.reglages();
    int pret[2];
    ASSERT_EQ(::pipe(pret), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, with its parent in another group of the session: not an
        // orphaned group, whose members a stop signal does not stop.
        ::setpgid(0, 0);
        ::close(pret[0]);
        Bouton b;
        {
            const ModeTouches mode(pty.esclave);
            (void)!::write(pret[1], "x", 1);
            b = LireReponse(pty.esclave, OuiAnnuler);
        }
        ::_exit(b == Bouton::Oui ? 0 : 1);
    }
    ::close(pret[1]);
    char c;
    ASSERT_EQ(::read(pret[0], &c, 1), 1);
    ::close(pret[0]);
    ::kill(pid, SIGTSTP);
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(statut));
    EXPECT_TRUE(Memes(pty.reglages(), avant));
    ::kill(pid, SIGCONT);
    // After SIGCONT the child re-enters key mode on its own schedule. The loop polls up to 200
    // times at 10 ms, about 2 s, before the check below.
    for (int i = 0; i < 200 && (pty.reglages().c_lflag & ICANON); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pty.reglages().c_lflag & ICANON, 0u);
    // 'o' answers Oui, so the child exits with 0. An exit status of 1 would mean another button
    // was chosen.
    pty.taper("o");
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut;
    EXPECT_TRUE(Memes(pty.reglages(), avant));
}

// The cases include zero counts, an empty name and a name with a newline, a backslash and an
// invalid byte.
TEST(Progression, meme_texte_que_la_barre_d_etat)
{
    const struct
    {
        std::size_t rang, dossiers;
        std::string nom;
    } cas[]
        = {{1, 5, "Bureau"}, {999, 1000, "B"}, {12345, 100000, "Compta"}, {1234567, 1234567, "é\n\\\x80"}, {0, 0, ""}};
    for (const auto &c : cas) {
        SCOPED_TRACE(c.rang);
        EXPECT_EQ(TexteProgression(c.rang, c.dossiers, c.nom),
                  Progression::texte(c.rang, c.dossiers, c.nom).toStdString());
    }
}

TEST(Progression, une_ligne_reecrite_au_plus_toutes_les_100_ms)
{
    char *tampon = nullptr;
    std::size_t taille = 0;
    std::FILE *f = ::open_memstream(&tampon, &taille);
    auto t = std::chrono::steady_clock::time_point {};
    // The clock returns t, so time moves only when the test adds to it.
    LigneProgression ligne(f, true, std::chrono::milliseconds(100), [&] { return t; });
    ligne.montrer("Sous-parc 1 sur 3 : A");
    t += std::chrono::milliseconds(99);
    ligne.montrer("Sous-parc 2 sur 3 : B");
    t += std::chrono::milliseconds(1);
    // Trace: the first show, at 0 ms, is written; the one at 99 ms is skipped; the one at 100 ms
    // is written. Each write is \r, the text, then ESC[K to erase the rest of the line.
    ligne.montrer("Sous-parc 3 sur 3 : C");
    ligne.effacer();
    // The first effacer writes \r ESC[K; the second adds nothing, since the line is already clear.
    ligne.effacer();
    std::fclose(f);
    EXPECT_EQ(std::string(tampon, taille), "\rSous-parc 1 sur 3 : A\x1b[K\rSous-parc 3 sur 3 : C\x1b[K\r\x1b[K");
    std::free(tampon);

    // Inactive (not a terminal): nothing at all, not even the clearing.
    f = ::open_memstream(&tampon, &taille);
    // false means not a terminal, so nothing is written at all.
    LigneProgression muette(f, false);
    muette.montrer("Sous-parc 1 sur 1 : A");
    muette.effacer();
    std::fclose(f);
    EXPECT_EQ(taille, 0u);
    std::free(tampon);
}

TEST(Progression, coupee_a_la_largeur_du_terminal)
{
    Pty pty;
    struct winsize taille
    {
    };
    // The terminal is 12 columns wide, so the text is cut to 11 characters.
    taille.ws_col = 12;
    taille.ws_row = 5;
    ASSERT_EQ(::ioctl(pty.esclave, TIOCSWINSZ, &taille), 0);
    // dup makes fclose close only the copy, leaving the slave for the Pty destructor.
    std::FILE *f = ::fdopen(::dup(pty.esclave), "w");
    LigneProgression ligne(f, true);
    ligne.montrer("Sous-parc 1 sur 1 : Comptabilité");
    std::fclose(f);
    char lu[256];
    // The wait gives the written bytes time to reach the master before a single read collects
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ssize_t n = ::read(pty.maitre, lu, sizeof lu);
    ASSERT_GT(n, 0);
    // 11 characters: the cursor never reaches the last column, where a terminal wraps.
    EXPECT_EQ(std::string(lu, std::size_t(n)), "\rSous-parc 1\x1b[K");
}

} // namespace
