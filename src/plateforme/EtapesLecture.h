#pragma once

namespace plateforme {

// The steps of a read, where another process or a fault can strike between two of them.
enum class EtapeLecture {
    Trouve, // the name is resolved (beneath the share) to a file, not yet opened
    Verifie, // that file is known to be a regular file of a size we can load
    Ouvert, // it is open for reading
    Garde, // the guard against writers is held
    Lu, // its bytes are read, not yet checked against what it is now
};

// Called, when set, after each step of every read. Tests set it to act at a precise moment
// (change the file, replace it, fail); it is null otherwise.
inline void (*CrochetLecture)(EtapeLecture) = nullptr;

} // namespace plateforme
