/*
 * Checks that the listing gives each sort of entry its attribute bits, in the order a plain
 * readdir sees them, with a descriptor open on each folder; and that opening a missing path or a
 * file fails with that path's error code and then yields no entry. Folders take their hidden and
 * system bits from the DOS attribute value stored on them, while files and links get fixed bits.
 */
#include "AttributsDosSamba.h"
#include "DossierTemporaire.h"

#include "plateforme/Erreurs.h"
#include "plateforme/ListageDossier.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace plateforme;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

TEST(ListageDossier, AttributsDeChaqueSorteDEntree)
{
    DossierTemporaire partage;
    fs::create_directory(partage / "ordinaire");
    fs::create_directory(partage / ".point");
    fs::create_directory(partage / "cache");
    // The stored values hold directory plus hidden (0x12) and directory plus system (0x14), so the
    // listing must show those exact bits.
    PoserAttributsDos(partage / "cache", ValeurAttributsDos(0x12));
    fs::create_directory(partage / "systeme");
    PoserAttributsDos(partage / "systeme", ValeurAttributsDos(0x14));
    fs::create_directory(partage / "ancien");
    // A hex string alone, with no record after it, is still read, here as hidden.
    PoserAttributsDos(partage / "ancien", "0x2"s);
    fs::create_directory(partage / "illisible");
    // Bytes no reader can use: the folder is listed with the directory bit alone.
    PoserAttributsDos(partage / "illisible", "\0\0\7\0"s);
    EcrireOctets(partage / "fichier", "x");
    // The link is listed as a reparse point, not as the folder it names, so it gets no directory
    // bit and no descriptor.
    fs::create_symlink("ordinaire", partage / "lien");

    const std::map<std::string, std::uint32_t> attendu = {
        {".", FILE_ATTRIBUTE_DIRECTORY},
        {"..", FILE_ATTRIBUTE_DIRECTORY},
        {"ordinaire", FILE_ATTRIBUTE_DIRECTORY},
        {".point", FILE_ATTRIBUTE_DIRECTORY},
        {"cache", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"systeme", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM},
        {"ancien", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"illisible", FILE_ATTRIBUTE_DIRECTORY},
        {"fichier", FILE_ATTRIBUTE_NORMAL},
        {"lien", FILE_ATTRIBUTE_REPARSE_POINT},
    };

    // The order is the system's own: the same as a plain readdir of the folder.
    std::vector<std::string> ordreSysteme;
    DIR *d = ::opendir(partage.chemin().c_str());
    while (const dirent *e = ::readdir(d))
        ordreSysteme.push_back(e->d_name);
    ::closedir(d);

    ListageDossier listage;
    ASSERT_TRUE(listage.ouvrir(partage.chemin()));
    std::vector<std::string> ordre;
    while (listage.suivant()) {
        const EntreeDossier &entree = listage.entree();
        ordre.push_back(entree.nom);
        ASSERT_TRUE(attendu.count(entree.nom)) << entree.nom;
        EXPECT_EQ(entree.attributs, attendu.at(entree.nom)) << entree.nom;
        const bool estDossier = entree.attributs & FILE_ATTRIBUTE_DIRECTORY;
        // A descriptor (>= 0) is given exactly to the entries that carry the directory bit.
        EXPECT_EQ(entree.dossier >= 0, estDossier) << entree.nom;
        if (estDossier) {
            struct stat parFd, parChemin;
            // The descriptor must be open on the very inode the name leads to, compared by inode
            // number.
            ASSERT_EQ(::fstat(entree.dossier, &parFd), 0);
            ASSERT_EQ(::stat((partage / entree.nom).c_str(), &parChemin), 0);
            EXPECT_EQ(parFd.st_ino, parChemin.st_ino) << entree.nom;
        }
    }
    EXPECT_EQ(ordre, ordreSysteme);
}

TEST(ListageDossier, UnDossierQuOnNePeutListerEchoueAvecSonCode)
{
    DossierTemporaire dossier;
    EcrireOctets(dossier / "fichier", "x");
    const std::pair<std::string, int> cas[] = {{dossier / "absent", ENOENT}, {dossier / "fichier", ENOTDIR}};
    for (const auto &[chemin, code] : cas) {
        ListageDossier listage;
        EXPECT_FALSE(listage.ouvrir(chemin)) << chemin;
        EXPECT_EQ(DerniereErreur(), code) << chemin;
        // Once opening has failed, the first call to suivant already returns false.
        EXPECT_FALSE(listage.suivant());
    }
}

} // namespace
