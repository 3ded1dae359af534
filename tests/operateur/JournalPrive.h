#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A log reader of the tests' own: as root, this test program runs in a mount namespace
// of its own whose /dev is a private copy with a socket of ours at /dev/log, so that
// what the program (and the real executable it starts) sends through syslog(3) comes
// here and nowhere else. The machine's /dev and its log are never touched.
struct MessageJournal
{
    int facilite = -1;
    int niveau = -1;
    std::string identifiant;
    pid_t pid = 0;
    std::string texte;
};

// Empty when the private log is there; otherwise why not (tests then skip).
const std::string &JournalPriveIndisponible();

// The messages received since the last call, in the order they were sent.
std::vector<MessageJournal> LireJournal();
