#pragma once

#include "plateforme/Descripteur.h"

#include <cstdint>
#include <string>

namespace plateforme {

// File attribute bits, with the meanings that Windows clients of the share see.
constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// One entry of a folder, valid until the listing moves on.
struct EntreeDossier
{
    std::string nom;
    std::uint32_t attributs = 0;
    // The entry opened as a folder (never through a symbolic link) when it is one,
    // so that what is inside it can be reached relative to it; otherwise -1.
    int dossier = -1;
};

// Lists one folder in the order the system returns its entries ("." and ".." included).
// A symbolic link is a reparse point and is never followed. The hidden and system bits
// come from the DOS attributes that Samba stores for a folder (see AttributsDos.h); they
// are read for folders only, the entries where they decide anything, so a plain file
// is never opened. One entry is held at a time: memory does not grow with the folder.
class ListageDossier
{
public:
    ListageDossier() = default;
    ListageDossier(const ListageDossier &) = delete;
    ListageDossier &operator=(const ListageDossier &) = delete;
    ~ListageDossier() { fermer(); }

    // Starts listing `chemin`. False (with DerniereErreur) when it cannot be listed.
    bool ouvrir(const std::string &chemin);
    // Moves to the next entry. False at the end of the listing or on a failure.
    bool suivant();
    const EntreeDossier &entree() const { return entree_; }
    // The folder being listed, open for reading, so that what is beneath it can be looked
    // up relative to it; -1 when none is open.
    int descripteur() const;
    void fermer();

private:
    void *dir_ = nullptr; // the system's own listing, opaque here
    Descripteur dossierEntree_;
    EntreeDossier entree_;
};

} // namespace plateforme
