/*
 * Times a child program from just before its fork to the first drawing the X server reports in a
 * top-level window it created and mapped, and reads a process's resident memory from /proc. The
 * constructor connects, enables DAMAGE and asks the root window for substructure events. lancer
 * drains old events, forks and execs the command, then hands control to traiter, which tracks
 * windows through create, map and destroy notifications in creees and montrees and stops at the
 * first DAMAGE notify on a mapped one. peintes is never cleared by lancer, so a window is reported
 * once; terminer ends and reaps the child.
 */
#include "Affichage.h"

#include <xcb/damage.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace affichage {

namespace {

using Horloge = std::chrono::steady_clock;

// Wraps a reply or event that xcb allocated so std::free releases it when the wrapper leaves
// scope, on every path including continue and return.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> reponse(T *r)
{
    return {r, &std::free};
}

} // namespace

Memoire memoireDe(pid_t pid)
{
    Memoire m;
    std::ifstream etat("/proc/" + std::to_string(pid) + "/status");
    std::string ligne;
    while (std::getline(etat, ligne)) {
        // std::atol skips the spaces after the colon and stops at the unit, so "VmRSS:   1234 kB"
        // gives 1234; a missing file or line leaves the field at zero.
        if (ligne.starts_with("VmRSS:"))
            m.vmRssKio = std::atol(ligne.c_str() + 6);
        else if (ligne.starts_with("VmHWM:"))
            m.vmHwmKio = std::atol(ligne.c_str() + 6);
    }
    return m;
}

Observateur::Observateur()
{
    int ecran = 0;
    connexion = xcb_connect(nullptr, &ecran);
    if (xcb_connection_has_error(connexion))
        throw std::runtime_error("cannot connect to the X display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connexion));
    // xcb_connect stored the screen number taken from DISPLAY; the iterator is advanced that many
    // times to reach that screen's root.
    for (int i = 0; i < ecran; ++i)
        xcb_screen_next(&it);
    racine = it.data->root;

    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(connexion, &xcb_damage_id);
    if (!damage || !damage->present)
        throw std::runtime_error("the X server lacks DAMAGE");
    // The extension's event codes are offsets from this base, as checked in traiter.
    premierEvenementDamage = damage->first_event;
    // The extension answers nothing until its version is agreed.
    std::free(xcb_damage_query_version_reply(connexion, xcb_damage_query_version(connexion, 1, 1), nullptr));

    // Every window a program creates or maps at the top level is reported here.
    const std::uint32_t masque = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connexion, racine, XCB_CW_EVENT_MASK, &masque);
    // A round trip: once its reply arrives the server has applied the event mask, so no window
    // created after the constructor returns is missed.
    std::free(xcb_get_input_focus_reply(connexion, xcb_get_input_focus(connexion), nullptr));
}

Observateur::~Observateur() { xcb_disconnect(connexion); }

bool Observateur::traiter(Peinture &peinture, Horloge::time_point jusqua, const std::function<bool()> &vivant)
{
    xcb_flush(connexion);
    while (!peinture.trouvee) {
        while (xcb_generic_event_t *brut = xcb_poll_for_event(connexion)) {
            auto evenement = reponse(brut);
            // The top bit only marks events sent by another client; masking it lets those match
            // the same codes.
            const unsigned genre = brut->response_type & 0x7f;
            if (genre == XCB_CREATE_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_create_notify_event_t *>(brut);
                // Only direct children of the root that are not override-redirect count; any other
                // window is dropped without being tracked.
                if (e->parent != racine || e->override_redirect)
                    continue;
                // Asked as soon as the window exists: programs map a window only after
                // setting its properties, and draw only once it is exposed.
                creees.insert(e->window);
                const std::uint32_t id = xcb_generate_id(connexion);
                // Raw rectangles report every drawing, not just the first; only the first on each
                // window is used.
                xcb_damage_create(connexion, id, e->window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                damages.push_back(id);
                xcb_flush(connexion);
            } else if (genre == XCB_MAP_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_map_notify_event_t *>(brut);
                // Windows created before the last reset, or not top-level, are ignored when
                // mapped.
                if (creees.contains(e->window))
                    montrees.insert(e->window);
            } else if (genre == XCB_DESTROY_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_destroy_notify_event_t *>(brut);
                creees.erase(e->window);
                montrees.erase(e->window);
                peintes.erase(e->window);
            } else if (genre == unsigned(premierEvenementDamage + XCB_DAMAGE_NOTIFY)) {
                const auto *e = reinterpret_cast<xcb_damage_notify_event_t *>(brut);
                // A drawing before mapping, or on a window already reported, does not end the
                // wait; on success the loop returns at once, leaving later events queued for the
                // next call.
                if (montrees.contains(e->drawable) && !peintes.contains(e->drawable)) {
                    peintes.insert(e->drawable);
                    peinture.fenetre = e->drawable;
                    peinture.trouvee = true;
                    return true;
                }
            }
            // Errors (a window gone before its damage was made) are of no interest.
        }
        if (xcb_connection_has_error(connexion))
            throw std::runtime_error("the X connection broke");
        if (vivant && !vivant())
            return false;
        // Milliseconds left; the wait below is capped at 20, so 150 left waits 20 and 7 left waits
        // 7, and vivant is asked again at least every 20 ms.
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(jusqua - Horloge::now()).count();
        if (reste <= 0)
            return false;
        pollfd attente {xcb_get_file_descriptor(connexion), POLLIN, 0};
        // Short waits: a program that ends without a window says so only to waitpid.
        ::poll(&attente, 1, int(std::min<long>(reste, 20)));
    }
    return true;
}

Lance Observateur::lancer(const std::vector<std::string> &commande, std::chrono::milliseconds delai,
                          const std::string &sortie)
{
    // What an earlier program left must not be taken for this one's.
    Peinture rien;
    // A deadline of now handles the events already received and returns; the sets and damages are
    // reset after it so nothing from a previous launch is taken for this one.
    traiter(rien, Horloge::now(), {});
    creees.clear();
    montrees.clear();
    for (const std::uint32_t id : damages)
        xcb_damage_destroy(connexion, id);
    damages.clear();
    std::free(xcb_get_input_focus_reply(connexion, xcb_get_input_focus(connexion), nullptr));

    Lance lance;
    const auto debut = Horloge::now();
    lance.pid = ::fork();
    if (lance.pid < 0)
        throw std::runtime_error("fork failed");
    if (lance.pid == 0) {
        // O_CLOEXEC closes only this descriptor at exec; the copies dup2 makes on 1 and 2 stay
        // open. If the open fails, the child keeps the parent's outputs.
        const int nul = ::open(sortie.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (nul >= 0) {
            ::dup2(nul, 1);
            ::dup2(nul, 2);
        }
        // execv does not search PATH, so commande[0] must be a path; if it fails, status 127 ends
        // the child and the parent reports that it ended without a window.
        std::vector<char *> argv;
        for (const auto &a : commande)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int statut = 0;
    bool fini = false;
    Peinture peinture;
    // vivant reaps the child with WNOHANG; fini then lets the caller tell an early exit from a
    // timeout.
    const bool peinte = traiter(peinture, debut + delai, [&] {
        fini = ::waitpid(lance.pid, &statut, WNOHANG) == lance.pid;
        return !fini;
    });
    lance.secondes = std::chrono::duration<double>(Horloge::now() - debut).count();
    if (!peinte) {
        // A child that already exited was reaped by waitpid; only a running one is ended.
        if (!fini)
            terminer(lance.pid);
        throw std::runtime_error(commande[0]
                                 + (fini ? " ended without showing a window" : " showed no window in time"));
    }
    lance.fenetre = peinture.fenetre;
    return lance;
}

void Observateur::terminer(pid_t pid)
{
    ::kill(pid, SIGTERM);
    // Up to 100 checks 10 ms apart, about one second, before SIGKILL and a blocking wait.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace affichage
