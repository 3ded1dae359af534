#include "partage/GetCheminPartage.h"

#include "partage/samba/Bibliotheque.h"
#include "partage/samba/ConfigurationSamba.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Journal.h"
#include "plateforme/commun/TexteAffichable.h"

#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include <netapi.h>

namespace {

// The share name goes through a buffer of 51 UTF-16 units: at most 50 are sent.
constexpr qsizetype LongueurMaxNom = 50;

// Only a disk share names a folder; a printer or IPC share of that name is no share.
// The two high bits only say that the share is special (administrative) or temporary.
constexpr std::uint32_t PartageDisque = 0;
constexpr std::uint32_t PartageSpecialOuTemporaire = 0xc0000000;

std::string NomEnUtf8(const std::string &NomPartage)
{
    QString nom = QString::fromLocal8Bit(NomPartage.c_str());
    if (nom.size() > LongueurMaxNom) {
        nom.truncate(LongueurMaxNom);
        // Half of a surrogate pair has no UTF-8 form: leave it out rather than send U+FFFD.
        if (nom.back().isHighSurrogate())
            nom.chop(1);
    }
    return nom.toUtf8().toStdString();
}

// Samba answers with the folder in Windows form: "C:" then the path with '\' for '/'.
std::string CheminLocal(const std::string &cheminWindows)
{
    QString chemin = QString::fromUtf8(cheminWindows);
    if (chemin.size() >= 2 && chemin[1] == u':')
        chemin.remove(0, 2);
    chemin.replace(u'\\', u'/');
    return chemin.toLocal8Bit().toStdString();
}

// The server's answer read as smbd reads it for its clients: the server has taken the
// quotes off and replaced the variables of its own connection, but not %S, `.` or `..`.
std::optional<std::string> CheminServi(const std::string &reponse, std::string &refus)
{
    const std::size_t separation = reponse.find('\0');
    const std::string nom = separation == std::string::npos
        ? std::string()
        : QString::fromUtf8(reponse.substr(separation + 1)).toLocal8Bit().toStdString();
    return configuration_samba::DossierServi(CheminLocal(reponse.substr(0, separation)), nom, false, refus);
}

// The names under which libnetapi reaches this machine's own server.
bool EstCetteMachine(const char *serveur)
{
    return !serveur || std::strcmp(serveur, "localhost") == 0 || std::strcmp(serveur, "127.0.0.1") == 0
        || std::strcmp(serveur, "::1") == 0;
}

// The ports libnetapi tries, in its order.
constexpr std::uint16_t PortsSmb[] = {445, 139};

// Whether a TCP socket of this network namespace listens where libnetapi connects to reach
// this machine's own server (127.0.0.1, or ::1 when `ipv6`) on one of its ports, as the
// kernel lists its listening sockets (sock_diag, as `ss -lt` asks): no connection is made,
// which would have the server start a process of its own for nothing. nullopt when the
// kernel cannot be asked.
std::optional<bool> EcouteSelonLeNoyau(bool ipv6)
{
    const plateforme::Descripteur s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!s)
        return std::nullopt;
    bool trouve = false;
    for (const int famille : {AF_INET, AF_INET6}) {
        if (ipv6 && famille == AF_INET)
            continue;
        struct
        {
            nlmsghdr entete;
            inet_diag_req_v2 demande;
        } requete {};
        requete.entete.nlmsg_len = sizeof requete;
        requete.entete.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        requete.entete.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        requete.demande.sdiag_family = std::uint8_t(famille);
        requete.demande.sdiag_protocol = IPPROTO_TCP;
        requete.demande.idiag_states = 1u << TCP_LISTEN;
        if (::send(s.get(), &requete, sizeof requete, 0) != ssize_t(sizeof requete))
            return std::nullopt;
        alignas(nlmsghdr) char tampon[16384];
        for (bool fini = false; !fini;) {
            const ssize_t n = ::recv(s.get(), tampon, sizeof tampon, 0);
            if (n <= 0)
                return std::nullopt;
            int reste = int(n);
            for (auto *m = reinterpret_cast<nlmsghdr *>(tampon); NLMSG_OK(m, reste); m = NLMSG_NEXT(m, reste)) {
                if (m->nlmsg_type == NLMSG_DONE) {
                    fini = true;
                    break;
                }
                if (m->nlmsg_type == NLMSG_ERROR)
                    return std::nullopt;
                if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto *prise = static_cast<const inet_diag_msg *>(NLMSG_DATA(m));
                const std::uint16_t port = ntohs(prise->id.idiag_sport);
                if (std::find(std::begin(PortsSmb), std::end(PortsSmb), port) == std::end(PortsSmb))
                    continue;
                if (famille == AF_INET) {
                    const in_addr_t adresse = prise->id.idiag_src[0];
                    trouve = trouve || adresse == htonl(INADDR_ANY) || adresse == htonl(INADDR_LOOPBACK);
                    continue;
                }
                in6_addr adresse;
                std::memcpy(&adresse, prise->id.idiag_src, sizeof adresse);
                // Bound to :: without IPV6_V6ONLY, an IPv6 socket accepts IPv4 connections too.
                bool seulementIpv6 = false;
                int longueur = int(m->nlmsg_len - NLMSG_SPACE(sizeof(inet_diag_msg)));
                for (auto *a = reinterpret_cast<rtattr *>(static_cast<char *>(NLMSG_DATA(m))
                                                          + NLMSG_ALIGN(sizeof(inet_diag_msg)));
                     RTA_OK(a, longueur); a = RTA_NEXT(a, longueur)) {
                    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                        seulementIpv6 = *static_cast<const std::uint8_t *>(RTA_DATA(a)) != 0;
                }
                const bool toutes = IN6_IS_ADDR_UNSPECIFIED(&adresse);
                if (ipv6) {
                    trouve = trouve || toutes || IN6_IS_ADDR_LOOPBACK(&adresse);
                } else {
                    const in_addr_t v4 = adresse.s6_addr32[3];
                    trouve = trouve || (toutes && !seulementIpv6)
                        || (IN6_IS_ADDR_V4MAPPED(&adresse)
                            && (v4 == htonl(INADDR_ANY) || v4 == htonl(INADDR_LOOPBACK)));
                }
            }
        }
    }
    return trouve;
}

// True when an SMB server listens where libnetapi reaches this machine's own: the loopback
// address of the name's family ("::1" over IPv6, the others over IPv4), on one of the
// ports the library tries. Connects only when the kernel cannot list its sockets.
bool ServeurALEcoute(const char *serveur)
{
    const bool ipv6 = serveur && std::strcmp(serveur, "::1") == 0;
    if (const std::optional<bool> ecoute = EcouteSelonLeNoyau(ipv6))
        return *ecoute;
    for (const std::uint16_t port : PortsSmb) {
        sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 v6 {};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        const plateforme::Descripteur s(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s)
            continue;
        if (ipv6 ? ::connect(s.get(), reinterpret_cast<const sockaddr *>(&v6), sizeof v6) == 0
                 : ::connect(s.get(), reinterpret_cast<const sockaddr *>(&v4), sizeof v4) == 0)
            return true;
    }
    return false;
}

// libnetapi, opened when a server is to be asked rather than linked: linked, it would have
// the dynamic loader load and bind its seventy-odd libraries before main(), for --help as
// for the window, and with no server to ask. Its functions as netapi.h declares them.
struct Netapi
{
    decltype(&::libnetapi_init) libnetapi_init = nullptr;
    decltype(&::libnetapi_free) libnetapi_free = nullptr;
    decltype(&::libnetapi_set_debuglevel) libnetapi_set_debuglevel = nullptr;
    decltype(&::libnetapi_set_logfile) libnetapi_set_logfile = nullptr;
    decltype(&::libnetapi_set_username) libnetapi_set_username = nullptr;
    decltype(&::NetShareEnum) NetShareEnum = nullptr;
    decltype(&::NetShareGetInfo) NetShareGetInfo = nullptr;
    decltype(&::NetApiBufferFree) NetApiBufferFree = nullptr;
};

// Opened once for the process; nullptr when it cannot be, with the dynamic loader's
// reason in `erreur`.
const Netapi *OuvrirNetapi(std::string &erreur)
{
    Bibliotheque bibliotheque("libnetapi.so.1");
    static Netapi n;
    if (bibliotheque.trouver(n.libnetapi_init, "libnetapi_init")
        && bibliotheque.trouver(n.libnetapi_free, "libnetapi_free")
        && bibliotheque.trouver(n.libnetapi_set_debuglevel, "libnetapi_set_debuglevel")
        && bibliotheque.trouver(n.libnetapi_set_logfile, "libnetapi_set_logfile")
        && bibliotheque.trouver(n.libnetapi_set_username, "libnetapi_set_username")
        && bibliotheque.trouver(n.NetShareEnum, "NetShareEnum")
        && bibliotheque.trouver(n.NetShareGetInfo, "NetShareGetInfo")
        && bibliotheque.trouver(n.NetApiBufferFree, "NetApiBufferFree"))
        return &n;
    erreur = bibliotheque.erreur();
    return nullptr;
}

class ContexteNetapi
{
public:
    explicit ContexteNetapi(const Netapi &netapi)
        : netapi_(netapi)
    {
        if (netapi_.libnetapi_init(&ctx_) != 0)
            ctx_ = nullptr;
    }
    ~ContexteNetapi()
    {
        if (ctx_)
            netapi_.libnetapi_free(ctx_);
    }
    ContexteNetapi(const ContexteNetapi &) = delete;
    ContexteNetapi &operator=(const ContexteNetapi &) = delete;

    libnetapi_ctx *get() const { return ctx_; }

private:
    const Netapi &netapi_;
    libnetapi_ctx *ctx_ = nullptr;
};

class TamponNetapi
{
public:
    explicit TamponNetapi(const Netapi &netapi)
        : netapi_(netapi)
    { }
    ~TamponNetapi()
    {
        if (tampon_)
            netapi_.NetApiBufferFree(tampon_);
    }
    TamponNetapi(const TamponNetapi &) = delete;
    TamponNetapi &operator=(const TamponNetapi &) = delete;

    std::uint8_t **adresse() { return &tampon_; }
    const std::uint8_t *get() const { return tampon_; }

private:
    const Netapi &netapi_;
    std::uint8_t *tampon_ = nullptr;
};

// What the child sends back through its pipe: one letter, then the text.
constexpr char CheminWindows = 'W'; // the server's answer, "C:\\srv\\parc", NUL, the share's name
constexpr char CheminDeLaConfiguration = 'L'; // a local path, from the configuration
constexpr char BibliothequeAbsente = 'E'; // the dynamic loader's reason
constexpr char CheminRefuse = 'R'; // why the share's path names no folder the tool can know

void Envoyer(int sortie, char genre, const std::string &texte)
{
    std::string message = genre + texte;
    const char *debut = message.data();
    std::size_t reste = message.size();
    while (reste > 0) {
        const ssize_t n = ::write(sortie, debut, reste);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        debut += n;
        reste -= std::size_t(n);
    }
}

// The lookup proper, in the child: only what a copy of a process that had other threads
// may do (glibc resets its allocator's, stdio's and the dynamic loader's locks in the
// child; nothing of Qt or of the C++ streams is used), and if it ever blocked, the
// parent ends it once the time is up.
void ChercherDansLeFils(int sortie, const std::string &nom, const char *serveur, bool ici,
                        std::chrono::steady_clock::time_point echeance)
{
    std::string erreur;
    const Netapi *netapi = OuvrirNetapi(erreur);
    if (!netapi) {
        Envoyer(sortie, BibliothequeAbsente, erreur);
        return;
    }
    const ContexteNetapi contexte(*netapi);
    if (!contexte.get())
        return;
    // Its log goes nowhere: failures are only an empty answer here.
    netapi->libnetapi_set_debuglevel(contexte.get(), "0");
    netapi->libnetapi_set_logfile(contexte.get(), "/dev/null");
    // Anonymous, set explicitly: without credentials the library asks for a password
    // on the terminal.
    if (netapi->libnetapi_set_username(contexte.get(), "%") != 0)
        return;

    // Listing the shares first makes the server answer from its current configuration:
    // on its own, the share query may be answered from one loaded earlier.
    bool refuse = false;
    {
        TamponNetapi partages(*netapi);
        std::uint32_t lus = 0;
        std::uint32_t total = 0;
        std::uint32_t reprise = 0;
        refuse = netapi->NetShareEnum(serveur, 0, partages.adresse(), UINT32_MAX, &lus, &total, &reprise) != 0;
    }
    // This machine's server listens (the parent saw it) but refused: when its own
    // configuration refuses anonymous clients, that configuration says what it publishes.
    if (refuse && ici) {
        std::string pourquoi;
        if (const std::optional<std::string> chemin
            = configuration_samba::CheminSiLesAnonymesSontRefuses(nom, echeance, &pourquoi))
            Envoyer(sortie, CheminDeLaConfiguration, *chemin);
        else if (!pourquoi.empty())
            Envoyer(sortie, CheminRefuse, pourquoi);
        return;
    }

    TamponNetapi tampon(*netapi);
    if (netapi->NetShareGetInfo(serveur, nom.c_str(), 2, tampon.adresse()) != 0 || !tampon.get())
        return;
    const auto *info = reinterpret_cast<const SHARE_INFO_2 *>(tampon.get());
    if ((info->shi2_type & ~PartageSpecialOuTemporaire) != PartageDisque || !info->shi2_path)
        return;
    // The share's name as the configuration writes it comes too, for the parent to read
    // the path further (CheminServi).
    Envoyer(sortie, CheminWindows,
            std::string(info->shi2_path) + '\0' + (info->shi2_netname ? info->shi2_netname : ""));
}

// A lookup under way in a child process of its own, which leads its own process group
// (with the testparm runs it may start). The library is not thread-safe, blocks SIGPIPE,
// prints on the standard output and may wait some forty seconds for a server that does
// not answer: in the child, none of that reaches the program, and a child that has not
// answered in time is ended, with whatever it started, and nothing it does later can
// touch the program's state.
class Recherche
{
public:
    Recherche(const std::string &NomPartage, const char *Serveur)
        : echeance_(std::chrono::steady_clock::now() + DelaiRecherchePartage)
    {
        const std::string nom = NomEnUtf8(NomPartage);
        nom_ = nom;
        // With no server on this machine there is nothing to ask, and no reason to load
        // Samba's libraries: the library would try the same ports and fail the same way.
        const bool ici = EstCetteMachine(Serveur);
        if (ici && !ServeurALEcoute(Serveur))
            return;
        int tube[2];
        if (::pipe2(tube, O_CLOEXEC) != 0)
            return;
        plateforme::Descripteur ecriture(tube[1]);
        lecture_ = plateforme::Descripteur(tube[0]);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Out of the terminal's group, it would outlive a program ended by Ctrl-C:
            // it ends with the thread that started it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            ::setpgid(0, 0);
            lecture_.fermer();
            const int nul = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(nul, fd);
            ChercherDansLeFils(ecriture.get(), nom, Serveur, ici, echeance_);
            // Nothing of the parent's (its buffered output, its exit handlers) runs here.
            ::_exit(0);
        }
        if (pid < 0) {
            lecture_.fermer();
            return;
        }
        // Here as well as in the child, so that the group exists whichever runs first.
        ::setpgid(pid, pid);
        fils_ = pid;
    }
    ~Recherche() { terminer(); }
    Recherche(const Recherche &) = delete;
    Recherche &operator=(const Recherche &) = delete;

    ReponsePartage attendre()
    {
        ReponsePartage reponse;
        if (!lecture_)
            return reponse;
        std::string message;
        for (;;) {
            const auto reste
                = std::chrono::ceil<std::chrono::milliseconds>(echeance_ - std::chrono::steady_clock::now());
            pollfd attente {lecture_.get(), POLLIN, 0};
            const int pret = reste.count() > 0 ? ::poll(&attente, 1, int(reste.count())) : 0;
            if (pret < 0 && errno == EINTR)
                continue;
            if (pret == 0) {
                reponse.delaiDepasse = true;
                break;
            }
            char tampon[4096];
            const ssize_t n = pret > 0 ? ::read(lecture_.get(), tampon, sizeof tampon) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            message.append(tampon, std::size_t(n));
        }
        lecture_.fermer();
        terminer();
        if (reponse.delaiDepasse || message.empty())
            return reponse;
        const std::string texte = message.substr(1);
        std::string refus;
        if (message[0] == CheminWindows) {
            if (const std::optional<std::string> chemin = CheminServi(texte, refus))
                reponse.chemin = *chemin;
        } else if (message[0] == CheminDeLaConfiguration) {
            reponse.chemin = texte;
        } else if (message[0] == CheminRefuse) {
            refus = texte;
        } else if (message[0] == BibliothequeAbsente) {
            // Said once: the lookup then finds nothing, as without a server.
            static std::once_flag dit;
            std::call_once(dit, [&] { std::cerr << "modeles-ini : " << texte << '\n'; });
        }
        // Said where the operator looks for why the folder was not found.
        if (!refus.empty())
            plateforme::Journaliser(plateforme::Importance::Avertissement,
                                    "Dossier " + plateforme::TexteAffichable(nom_) + " non retenu : " + refus);
        return reponse;
    }

private:
    // Ends the child and what it started, if still there, and reaps it. The child is not
    // reaped before, so its number cannot have been given to another process.
    void terminer()
    {
        if (fils_ <= 0)
            return;
        ::kill(-fils_, SIGKILL);
        while (::waitpid(fils_, nullptr, 0) < 0 && errno == EINTR) { }
        fils_ = -1;
    }

    std::chrono::steady_clock::time_point echeance_;
    std::string nom_; // UTF-8, as asked
    plateforme::Descripteur lecture_;
    pid_t fils_ = -1;
};

} // namespace

ReponsePartage ChercherPartage(const std::string &NomPartage, const char *Serveur)
{
    return Recherche(NomPartage, Serveur).attendre();
}

std::string GetCheminPartage(const std::string &NomPartage, const char *Serveur)
{
    return ChercherPartage(NomPartage, Serveur).chemin;
}

std::future<ReponsePartage> LancerGetCheminPartage(const std::string &NomPartage, const char *Serveur)
{
    // Started here, on the caller's thread; its answer is read by get().
    auto recherche = std::make_shared<Recherche>(NomPartage, Serveur);
    return std::async(std::launch::deferred, [recherche] { return recherche->attendre(); });
}
