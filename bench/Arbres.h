#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// The shares the benchmark works on, made the way a real one looks.
namespace arbres {

// A share of `sousParcs` folders, each with a 2 KiB Modeles.ini of about sixty CR LF
// lines, one of them "LocAppData"; one in twenty holds Bloque.tmp, one in fifty has no
// Modeles.ini. Folders and files carry the user.DOSATTRIB record Samba writes.
void creerPartage(const std::filesystem::path &partage, int sousParcs);

// One sous-parc whose Modeles.ini is about `octets` long, one line in eight "LocAppData".
// Written piece by piece, so that making it costs no memory.
std::size_t creerGrandFichier(const std::filesystem::path &partage, std::size_t octets);

// A copy that keeps extended attributes, for each run that writes.
void copier(const std::filesystem::path &source, const std::filesystem::path &cible);

} // namespace arbres
