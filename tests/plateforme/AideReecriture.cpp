// One read or rewrite of one file, as a program of its own, so that tests can run it
// under strace to make its system calls fail or count them.
//   aide_reecriture remplacer FICHIER NOUVEAU   reads FICHIER, writes the bytes of the file
//                                               NOUVEAU in their place (may be shorter)
//   aide_reecriture lire FICHIER                reads only
//   aide_reecriture reprise FICHIER             only the recovery, between two getppid()
//                                               calls that mark it in a trace
// Exit status 0 on success; otherwise the error code is printed and the status is 1.
#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/ecriture/Reprise.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

using namespace plateforme;

namespace {

int echec()
{
    std::printf("%d\n", DerniereErreur());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const std::string_view mode = argv[1];
    const Chemin chemin(argv[2]);
    if (mode == "reprise") {
        ::getppid();
        const bool ok = ReprendreEcritureInterrompue(chemin);
        ::getppid();
        return ok ? 0 : echec();
    }
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(chemin, lignes, lu))
        return echec();
    if (mode == "lire")
        return 0;
    if (mode == "remplacer" && argc == 4) {
        std::ifstream entree(argv[3], std::ios::binary);
        const std::string texte {std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
        const NouveauContenu nouveau {texte.size(), [&](std::size_t taillePiece, const NouveauContenu::Ecrire &ecrire) {
                                          for (std::size_t i = 0; i < texte.size(); i += taillePiece)
                                              if (!ecrire(std::string_view(texte).substr(i, taillePiece)))
                                                  return false;
                                          return true;
                                      }};
        return RemplacerFichier(chemin, lu, lignes.contenuOriginal(), nouveau) ? 0 : echec();
    }
    return 2;
}
