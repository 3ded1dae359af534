#pragma once

// What the write path asks of this account before it touches a file (Capacites.h of the
// platform says why). Internal to this layer.

#include "plateforme/Capacites.h"

#include <sys/types.h>

namespace plateforme::ecriture {

// What the account could do when last looked at (ReleverCapacites); looked at now if it
// never was.
CapacitesCompte capacitesRelevees();

// Whether a file owned by `proprietaire` can be guarded for its rewrite: a view of every
// process's files, and a lease on it (its own file, or the right to lease anyone's).
// False with ErreurSansVue or ErreurSansBail otherwise.
bool gardable(uid_t proprietaire);

} // namespace plateforme::ecriture
