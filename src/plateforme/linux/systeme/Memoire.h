#pragma once

// What the machine can hold. Internal to this layer.

#include <sys/types.h>

namespace plateforme {

// Whether a file of `taille` bytes can be held in memory: a size the system would refuse
// to allocate, or grant without having it (then kill the program once it touches the
// pages), cannot: at most half the machine's memory, and no more than is available now.
bool tailleChargeable(off_t taille);

} // namespace plateforme
