#include "Journal.h"

#include <syslog.h>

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

} // namespace

void Journaliser(Importance importance, std::string_view texte)
{
    // No LOG_CONS: without a log daemon the record is lost rather than sent to the console.
    static const bool ouvert = (::openlog("modeles-ini", LOG_PID, LOG_USER), true);
    (void)ouvert;

    std::string ligne(texte);
    for (char &c : ligne) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    ::syslog(priorite(importance), "%s", ligne.c_str());
}

} // namespace plateforme
