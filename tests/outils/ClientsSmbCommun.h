#pragma once

// What the tests of SMB clients writing during a run share: their settings from the
// environment, and the lines of a file as the clients wrote them.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline int selonEnvironnement(const char *nom, int defaut)
{
    const char *valeur = std::getenv(nom);
    return valeur && *valeur ? std::atoi(valeur) : defaut;
}

// The lines of `octets`, each without its line end (LF, or CR LF).
inline std::vector<std::string> lignesDe(const std::string &octets)
{
    std::vector<std::string> lignes;
    std::istringstream flux(octets);
    for (std::string ligne; std::getline(flux, ligne);) {
        if (!ligne.empty() && ligne.back() == '\r')
            ligne.pop_back();
        lignes.push_back(ligne);
    }
    return lignes;
}
