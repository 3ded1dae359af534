#include "GetCheminPartage.h"

#include "ConfigurationSamba.h"

#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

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
std::string CheminLocal(const char *cheminWindows)
{
    QString chemin = QString::fromUtf8(cheminWindows);
    if (chemin.size() >= 2 && chemin[1] == u':')
        chemin.remove(0, 2);
    chemin.replace(u'\\', u'/');
    return chemin.toLocal8Bit().toStdString();
}

// libnetapi blocks SIGPIPE for the whole process while it is set up; the program's
// signal mask is put back once the library is closed, without a SIGPIPE raised
// meanwhile (it would kill the program as soon as it is unblocked).
class MasqueSignaux
{
public:
    MasqueSignaux() { pthread_sigmask(SIG_SETMASK, nullptr, &avant_); }
    ~MasqueSignaux()
    {
        if (!sigismember(&avant_, SIGPIPE)) {
            sigset_t enAttente;
            sigpending(&enAttente);
            if (sigismember(&enAttente, SIGPIPE)) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec immediat {};
                sigtimedwait(&pipe, nullptr, &immediat);
            }
        }
        pthread_sigmask(SIG_SETMASK, &avant_, nullptr);
    }
    MasqueSignaux(const MasqueSignaux &) = delete;
    MasqueSignaux &operator=(const MasqueSignaux &) = delete;

private:
    sigset_t avant_;
};

// The library prints some failures on the standard output ("tree connect failed: ...")
// and has no setting against it: while it runs, the output goes to /dev/null, and it is
// put back, with whatever the program had buffered written first, before returning.
class SortieMuette
{
public:
    SortieMuette()
    {
        std::fflush(stdout);
        sauvegarde_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nul >= 0) {
            ::dup2(nul, STDOUT_FILENO);
            ::close(nul);
        }
    }
    ~SortieMuette()
    {
        std::fflush(stdout);
        if (sauvegarde_ >= 0) {
            ::dup2(sauvegarde_, STDOUT_FILENO);
            ::close(sauvegarde_);
        } else {
            ::close(STDOUT_FILENO); // it was closed before
        }
    }
    SortieMuette(const SortieMuette &) = delete;
    SortieMuette &operator=(const SortieMuette &) = delete;

private:
    int sauvegarde_ = -1;
};

// The names under which libnetapi reaches this machine's own server.
bool EstCetteMachine(const char *serveur)
{
    return !serveur || std::strcmp(serveur, "localhost") == 0 || std::strcmp(serveur, "127.0.0.1") == 0
        || std::strcmp(serveur, "::1") == 0;
}

// True when an SMB server listens on this machine, on the ports libnetapi tries.
bool ServeurALEcoute()
{
    for (const std::uint16_t port : {445, 139}) {
        sockaddr_in adresse {};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(port);
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        const bool ouvert = ::connect(s, reinterpret_cast<const sockaddr *>(&adresse), sizeof adresse) == 0;
        ::close(s);
        if (ouvert)
            return true;
    }
    return false;
}

class ContexteNetapi
{
public:
    ContexteNetapi()
    {
        if (libnetapi_init(&ctx_) != 0)
            ctx_ = nullptr;
    }
    ~ContexteNetapi()
    {
        if (ctx_)
            libnetapi_free(ctx_);
    }
    ContexteNetapi(const ContexteNetapi &) = delete;
    ContexteNetapi &operator=(const ContexteNetapi &) = delete;

    libnetapi_ctx *get() const { return ctx_; }

private:
    libnetapi_ctx *ctx_ = nullptr;
};

class TamponNetapi
{
public:
    TamponNetapi() = default;
    ~TamponNetapi()
    {
        if (tampon_)
            NetApiBufferFree(tampon_);
    }
    TamponNetapi(const TamponNetapi &) = delete;
    TamponNetapi &operator=(const TamponNetapi &) = delete;

    std::uint8_t **adresse() { return &tampon_; }
    const std::uint8_t *get() const { return tampon_; }

private:
    std::uint8_t *tampon_ = nullptr;
};

// The library keeps one global context: calls must not overlap.
std::mutex verrouNetapi;

} // namespace

std::string GetCheminPartage(const std::string &NomPartage, const char *Serveur)
{
    const std::string nom = NomEnUtf8(NomPartage);

    const std::lock_guard verrou(verrouNetapi);
    const MasqueSignaux masque;
    const SortieMuette muette;
    const ContexteNetapi contexte;
    if (!contexte.get())
        return {};
    // Its log goes nowhere: failures are only an empty answer here.
    libnetapi_set_debuglevel(contexte.get(), "0");
    libnetapi_set_logfile(contexte.get(), "/dev/null");

    // A server of this machine that refuses anonymous clients would refuse the query:
    // its own configuration then says what it publishes, provided it is running.
    if (EstCetteMachine(Serveur) && configuration_samba::RefuseLesAnonymes()) {
        if (!ServeurALEcoute())
            return {};
        return configuration_samba::CheminDuPartage(nom).value_or(std::string());
    }

    // Anonymous, set explicitly: without credentials the library asks for a password
    // on the terminal.
    if (libnetapi_set_username(contexte.get(), "%") != 0)
        return {};

    // Listing the shares first makes the server answer from its current configuration:
    // on its own, the share query may be answered from one loaded earlier.
    {
        TamponNetapi liste;
        std::uint32_t lus = 0;
        std::uint32_t total = 0;
        std::uint32_t reprise = 0;
        NetShareEnum(Serveur, 0, liste.adresse(), UINT32_MAX, &lus, &total, &reprise);
    }

    TamponNetapi tampon;
    if (NetShareGetInfo(Serveur, nom.c_str(), 2, tampon.adresse()) != 0 || !tampon.get())
        return {};
    const auto *info = reinterpret_cast<const SHARE_INFO_2 *>(tampon.get());
    if ((info->shi2_type & ~PartageSpecialOuTemporaire) != PartageDisque || !info->shi2_path)
        return {};
    return CheminLocal(info->shi2_path);
}
