#pragma once

#include <string>

namespace plateforme {

// What the account the tool runs as can do to keep other programs off a file while it
// replaces it. A rewrite needs both: a lease on the file (which sees every open of it),
// and a view of the files every other process holds (which sees those a lease does not:
// a name looked up and kept, to be opened later, as smbd does). Without either, no file
// is rewritten: each is reported, with what is missing (TexteErreurSysteme of
// ErreurSansBail, ErreurSansVue).

// Whether every other process's open files can be seen.
enum class VueAutres {
    Complete,
    SansDroit, // neither root nor CAP_SYS_PTRACE with CAP_DAC_READ_SEARCH: others' descriptors are closed to it
    Masquee, // /proc mounted with hidepid: other users' processes are hidden
    EspacePid, // in a pid namespace other than the machine's: only that namespace's processes are seen
    SansProc, // no /proc at all
};

struct CapacitesCompte
{
    // A lease on a file this account does not own (root, CAP_LEASE). Its own files can be
    // leased in any case: that is decided file by file.
    bool bailSurAutrui = false;
    VueAutres vue = VueAutres::SansProc;
};

// Looks at what this account can do now, and keeps it for the rewrites that follow: a run
// asks once, at its start.
CapacitesCompte ReleverCapacites();

// Whether the file at `chemin` (a link's target) could be guarded for its rewrite by this
// account, as the rewrite itself would tell (for what only says what it would do): false
// with ErreurSansVue or ErreurSansBail, or the system's reason when it cannot be looked at.
bool GardePossible(const std::string &chemin);

// What the account lacks to rewrite files, in one line for the operator (the status bar,
// a terminal's start): empty when it lacks nothing.
std::string ManqueDuCompte(const CapacitesCompte &capacites);

} // namespace plateforme
