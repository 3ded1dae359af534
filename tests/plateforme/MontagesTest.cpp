// Real file-system faults: a full disk and a read-only mount, on small tmpfs mounts made
// in this test program's own mount namespace, so nothing is visible outside it.
#include "DossierTemporaire.h"
#include "TmpfsPrive.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

class Montage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!EstRoot())
            GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
        const std::string echec = MonterTmpfsPrive(point.chemin(), "size=256k");
        ASSERT_TRUE(echec.empty()) << echec;
        monte = true;
    }
    void TearDown() override
    {
        if (monte)
            ::umount2(point.chemin().c_str(), MNT_DETACH);
    }

    // Fills the file system until not one more byte fits.
    void remplir()
    {
        const int fd = ::open((point / "remplissage").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string bloc(4096, 'r');
        while (::write(fd, bloc.data(), bloc.size()) > 0) { }
        while (::write(fd, "r", 1) > 0) { }
        ::close(fd);
    }

    // A Modeles.ini of many "LocAppData" lines, each of which grows by 3 bytes when rewritten.
    std::string contenuModeles() const { return std::string("x\n") + repeter("LocAppData\r\n", 3000); }
    static std::string repeter(const std::string &texte, int fois)
    {
        std::string r;
        for (int i = 0; i < fois; ++i)
            r += texte;
        return r;
    }
    bool lireEtToutRemplacer(const std::string &fichier, ListeLignes &lignes, FichierLu &lu)
    {
        if (!LireFichier(Chemin(fichier), lignes, lu))
            return false;
        for (std::size_t i = 1; i < lignes.size(); ++i)
            lignes.remplacer(i, "SynLocAppData");
        return true;
    }

    DossierTemporaire point;
    bool monte = false;
};

// Both ways of writing: through a temporary file, and in place for a hard-linked file.
TEST_F(Montage, DisquePleinLaisseLOriginalIntact)
{
    for (bool lienDur : {false, true}) {
        const std::string fichier = point / "Modeles.ini";
        EcrireOctets(fichier, contenuModeles());
        if (lienDur)
            fs::create_hard_link(fichier, point / "lien.ini");
        ListeLignes lignes;
        FichierLu lu;
        ASSERT_TRUE(lireEtToutRemplacer(fichier, lignes, lu));
        remplir();

        EXPECT_FALSE(EcrireFichier(Chemin(fichier), lu, lignes)) << (lienDur ? "in place" : "by rename");
        EXPECT_EQ(DerniereErreur(), ENOSPC);
        EXPECT_EQ(LireOctets(fichier), contenuModeles());
        EXPECT_EQ(fs::file_size(fichier), contenuModeles().size());

        std::size_t entrees = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator(point.chemin()))
            ++entrees;
        EXPECT_EQ(entrees, lienDur ? 3u : 2u) << "a temporary file was left behind";
        fs::remove(point / "remplissage");
        fs::remove(point / "lien.ini");
    }
}

TEST_F(Montage, MontageEnLectureSeuleRefuseLEcriture)
{
    const std::string fichier = point / "Modeles.ini";
    EcrireOctets(fichier, contenuModeles());
    ASSERT_EQ(::mount(nullptr, point.chemin().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(lireEtToutRemplacer(fichier, lignes, lu));
    EXPECT_FALSE(EcrireFichier(Chemin(fichier), lu, lignes));
    EXPECT_EQ(DerniereErreur(), EROFS);
    EXPECT_EQ(LireOctets(fichier), contenuModeles());
}

} // namespace
