#pragma once

#include "Chemin.h"
#include "ListeLignes.h"

namespace plateforme {

// Reads the whole file into `lignes`. While it reads, others may read the file but
// not write it: the read fails if someone has it open for writing. False (with
// DerniereErreur) on any failure; `lignes` is then left empty.
bool LireFichier(const Chemin &chemin, ListeLignes &lignes);

// Replaces the file's content by the lines of `lignes`, each followed by CR LF.
// Nobody else may have the file open meanwhile, and the file must still be the one
// `lignes` was read from (same inode, size and modification time); otherwise nothing
// is written. On any failure the file is left as it was, and false is returned with
// DerniereErreur. The file keeps its owner, group, permissions, ACL, extended
// attributes and hard links; a symbolic link stays a link to the rewritten file.
bool EcrireFichier(const Chemin &chemin, const ListeLignes &lignes);

} // namespace plateforme
