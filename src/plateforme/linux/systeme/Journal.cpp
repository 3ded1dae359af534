#include "plateforme/Journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plateforme {

namespace {

int priorite(Importance importance)
{
    switch (importance) {
    case Importance::Erreur: return LOG_ERR;
    case Importance::Avertissement: return LOG_WARNING;
    case Importance::Changement: return LOG_INFO;
    case Importance::Bilan: return LOG_NOTICE;
    }
    return LOG_NOTICE;
}

// Whether a log daemon listens at /dev/log. Without one, syslog(3) would make a socket and
// fail to connect it again for every record, each of them lost.
bool demonALEcoute()
{
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return true; // syslog(3) will see for itself
    sockaddr_un adresse = {};
    adresse.sun_family = AF_UNIX;
    std::strcpy(adresse.sun_path, "/dev/log");
    const bool ecoute = ::connect(s, reinterpret_cast<const sockaddr *>(&adresse), sizeof adresse) == 0
        || (errno != ENOENT && errno != ECONNREFUSED);
    ::close(s);
    return ecoute;
}

} // namespace

void Journaliser(Importance importance, std::string_view texte)
{
    // No LOG_CONS: without a log daemon the record is lost rather than sent to the console.
    static const bool ouvert = demonALEcoute() && (::openlog("modeles-ini", LOG_PID, LOG_USER), true);
    if (!ouvert)
        return;

    std::string ligne(texte);
    for (char &c : ligne) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    ::syslog(priorite(importance), "%s", ligne.c_str());
}

} // namespace plateforme
