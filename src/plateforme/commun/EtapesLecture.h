#pragma once

#include <cstdint>

namespace plateforme {

// The steps of a read, where another process or a fault can strike between two of them.
enum class EtapeLecture {
    Trouve, // the name is resolved (beneath the share) to a file, not yet opened
    Verifie, // that file is known to be a regular file of a size we can load
    Ouvert, // it is open for reading
    Garde, // the guard against writers is held
    Lu, // its bytes are read, not yet checked against what it is now
};

// Above this size a file is not held in memory: it is read in pieces, its lines counted as
// they go by, and read again from the file when it is rewritten. Tests lower it, so that
// small files take that way too.
inline std::uint64_t TailleEnMemoire = std::uint64_t(16) << 20;

// Called, when set, after each step of every read. Tests set it to act at a precise moment
// (change the file, replace it, fail); it is null otherwise.
inline void (*CrochetLecture)(EtapeLecture) = nullptr;

} // namespace plateforme
