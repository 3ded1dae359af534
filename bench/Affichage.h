#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Watches the X display named by DISPLAY the way a user sees a program start: from the
// exec of its executable to the first pixels it draws into a top-level window of its own,
// as the server reports them (DAMAGE), while the program's process is measured from /proc.
namespace affichage {

struct Memoire
{
    long vmRssKio = 0; // resident now
    long vmHwmKio = 0; // the process's peak so far
};

// VmRSS and VmHWM of process `pid`; zeros when it is gone.
Memoire memoireDe(pid_t pid);

// A program started by Observateur::lancer, still running, its window painted.
struct Lance
{
    pid_t pid = -1;
    double secondes = 0; // from just before its exec to its window's first paint
    xcb_window_t fenetre = 0; // the top-level window that was painted
};

class Observateur
{
public:
    // Connects to DISPLAY; throws std::runtime_error when that fails or when the server
    // has no DAMAGE extension.
    Observateur();
    ~Observateur();
    Observateur(const Observateur &) = delete;
    Observateur &operator=(const Observateur &) = delete;

    // Starts `commande` (its standard output and error to /dev/null unless `sortie` is
    // given) and waits, up to `delai`, until a top-level window the program mapped
    // receives its first drawing. Throws std::runtime_error when the program ends first
    // or the delay runs out (the program is then ended).
    Lance lancer(const std::vector<std::string> &commande, std::chrono::milliseconds delai,
                 const std::string &sortie = "/dev/null");

    // Ends `pid` (SIGTERM, then SIGKILL after a second) and reaps it.
    static void terminer(pid_t pid);

private:
    struct Peinture
    {
        xcb_window_t fenetre = 0;
        bool trouvee = false;
    };
    // Handles events until a mapped top-level window gets its first drawing (true), or
    // `jusqua` passes or `vivant` says the program ended (false).
    bool traiter(Peinture &peinture, std::chrono::steady_clock::time_point jusqua, const std::function<bool()> &vivant);

    xcb_connection_t *connexion = nullptr;
    xcb_window_t racine = 0;
    unsigned char premierEvenementDamage = 0;
    std::set<xcb_window_t> creees; // top-level windows created since the last reset
    std::set<xcb_window_t> montrees; // of those, the mapped ones
    std::set<xcb_window_t> peintes; // windows already reported painted
    std::vector<std::uint32_t> damages;
};

} // namespace affichage
