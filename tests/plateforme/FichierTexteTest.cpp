/*
 * Checks on Linux how LireFichier and EcrireFichier read and rewrite a small settings file. Many
 * tests write Avant into a fresh DossierTemporaire, read it with lireEtModifier, which changes one
 * line, then pass the same FichierLu to EcrireFichier and compare the bytes with Apres. The
 * helpers list a folder's names, take stat and read extended attributes, so that each test can
 * check what the rewrite kept: inode, hard links, owner, mode, attributes, and that no extra name
 * remains. Other tests have another process hold the file open, change the file after its read, or
 * drop privileges through the Permissions fixture, and expect a refusal with a set error and the
 * file left as it was.
 */
#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Existence.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/lecture/ModesPartage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace plateforme;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Avant ends its first line with a bare LF and its last line with no newline. Apres shows that
// here the rewrite ends every line with CRLF, adds one after the last line and changes only the
// second line.
constexpr const char *Avant = "[Modeles]\nLocAppData\r\nfin";
constexpr const char *Apres = "[Modeles]\r\nSynLocAppData\r\nfin\r\n";

// Reads `chemin` and puts SynLocAppData in place of its second line.
bool lireEtModifier(const std::string &chemin, ListeLignes &lignes, FichierLu &lu)
{
    // The read fills lu, which is later handed to EcrireFichier; the tests expect the write to use
    // it to notice a change made since the read. On failure the error stays available through
    // DerniereErreur.
    if (!LireFichier(Chemin(chemin), lignes, lu))
        return false;
    // Index 1 counts from zero, so this is the second line, which holds LocAppData in Avant.
    lignes.remplacer(1, "SynLocAppData");
    return true;
}

// directory_iterator gives no set order, so the names are sorted before the tests compare them
// with a literal vector. That comparison shows whether a temporary or stray name was left.
std::vector<std::string> nomsDans(const std::string &dossier)
{
    std::vector<std::string> noms;
    for (const auto &entree : fs::directory_iterator(dossier))
        noms.push_back(entree.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

// stat follows a symbolic link and lstat describes the link itself. A failed call is recorded as a
// test failure that names the path, and the zeroed struct is still returned.
struct stat etatDe(const std::string &chemin, bool suivreLien = true)
{
    struct stat etat = {};
    EXPECT_EQ(suivreLien ? ::stat(chemin.c_str(), &etat) : ::lstat(chemin.c_str(), &etat), 0) << chemin;
    return etat;
}

// 65536 bytes is the largest value Linux allows for one extended attribute, so a single getxattr
// reads any value whole. A failed call, such as one for an attribute that is not set, gives
// "<absent>", so absence compares like any other value.
std::string attribut(const std::string &chemin, const char *nom)
{
    std::string valeur(65536, '\0');
    const ssize_t n = ::getxattr(chemin.c_str(), nom, valeur.data(), valeur.size());
    return n < 0 ? "<absent>" : valeur.substr(0, std::size_t(n));
}

// Expects true for a regular file and for a link to one. Expects false for a folder, a missing
// name, a dangling link and a path that goes through a file.
TEST(FichierExiste, SeulUnFichierExaminableCompte)
{
    DossierTemporaire dossier;
    EcrireOctets(dossier / "fichier", "x");
    fs::create_directory(dossier / "dossier");
    // The link targets are relative, so they resolve inside the temporary folder.
    fs::create_symlink("fichier", dossier / "lien");
    fs::create_symlink("absent", dossier / "lien_casse");
    const std::pair<std::string, bool> cas[] = {
        {"fichier", true}, {"lien", true},        {"dossier", false},
        {"absent", false}, {"lien_casse", false}, {"fichier/x", false},
    };
    for (const auto &[nom, attendu] : cas)
        EXPECT_EQ(FichierExiste(Chemin(dossier / nom)), attendu) << nom;
}

TEST(EcrireFichier, RemplaceLeContenuSansLaisserDeTemporaire)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
    ASSERT_TRUE(EcrireFichier(Chemin(fichier), lu, lignes)) << TexteErreurSysteme(DerniereErreur());
    EXPECT_EQ(LireOctets(fichier), Apres);
    // Only the original name remains, so nothing written beside the file was left behind.
    EXPECT_EQ(nomsDans(dossier.chemin()), std::vector<std::string> {"Modeles.ini"});
}

// Samba keeps the Windows ACL, the DOS attributes and the streams in extended attributes;
// a rewrite must keep them, and the owner, group, mode and POSIX ACL too.
TEST(EcrireFichier, GardeProprietaireModeAclEtAttributsEtendus)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    ASSERT_EQ(::chmod(fichier.c_str(), 0640), 0);
    const std::string dos = "\0\0\5\0\5\0\0\0\x11\0\0\0\x20\0\0\0\1\2\3\4\5\6\7\x08"s;
    ASSERT_EQ(::setxattr(fichier.c_str(), "user.DOSATTRIB", dos.data(), dos.size(), 0), 0);
    ASSERT_EQ(::setxattr(fichier.c_str(), "user.DosStream.Zone.Identifier:$DATA", "zone", 4, 0), 0);
    // A named-user entry makes the file carry a system.posix_acl_access attribute. The check after
    // the rewrite that this value is not "<absent>" proves the ACL was really set.
    ASSERT_EQ(std::system(("setfacl -m u:65534:rw '" + fichier + "'").c_str()), 0);
    // Only root may set a security. attribute or change the owner. Without root these values keep
    // their current state and are still compared before and after.
    if (EstRoot()) {
        ASSERT_EQ(::setxattr(fichier.c_str(), "security.NTACL", "\1\0\2\0ntacl", 10, 0), 0);
        ASSERT_EQ(::chown(fichier.c_str(), 65534, 65534), 0);
    }
    // Values are read by name before the rewrite, so an attribute missing on both sides compares
    // as "<absent>" on both.
    const struct stat avant = etatDe(fichier);
    const char *noms[]
        = {"user.DOSATTRIB", "user.DosStream.Zone.Identifier:$DATA", "system.posix_acl_access", "security.NTACL"};
    std::vector<std::string> attributsAvant;
    for (const char *nom : noms)
        attributsAvant.push_back(attribut(fichier, nom));

    ListeLignes lignes;

    FichierLu lu;
    ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
    ASSERT_TRUE(EcrireFichier(Chemin(fichier), lu, lignes)) << TexteErreurSysteme(DerniereErreur());

    EXPECT_EQ(LireOctets(fichier), Apres);
    const struct stat apres = etatDe(fichier);
    EXPECT_EQ(apres.st_mode, avant.st_mode);
    EXPECT_EQ(apres.st_uid, avant.st_uid);
    EXPECT_EQ(apres.st_gid, avant.st_gid);
    for (std::size_t i = 0; i < std::size(noms); ++i)
        EXPECT_EQ(attribut(fichier, noms[i]), attributsAvant[i]) << noms[i];
    // Without this check, a setfacl that set nothing would let the comparison above pass with no
    // ACL to keep.
    EXPECT_NE(attributsAvant[2], "<absent>");
}

// Values of every size come across whole: a stream larger than the room first made for a
// value, an empty one. ext4 holds no value over a block; tmpfs holds them up to 64 KiB.
TEST(EcrireFichier, GardeDesAttributsEtendusDeToutesTailles)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // The folder goes under /dev/shm rather than the default place, so that the 20000-byte value
    // can be stored.
    DossierTemporaire dossier("/dev/shm");
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    // Because 7 and 251 share no factor, the bytes run through a 251-long cycle. A truncated or
    // shifted copy would then not compare equal.
    std::string grand(20000, '\0');
    for (std::size_t i = 0; i < grand.size(); ++i)
        grand[i] = char(i * 7 % 251);
    if (::setxattr(fichier.c_str(), "user.DosStream.grand:$DATA", grand.data(), grand.size(), 0) != 0)
        GTEST_SKIP() << "no large user attributes on /dev/shm here: " << std::strerror(errno);
    // A zero-length value must come back as an empty string, not as "<absent>".
    ASSERT_EQ(::setxattr(fichier.c_str(), "user.DosStream.vide:$DATA", "", 0, 0), 0);

    ListeLignes lignes;
    FichierLu lu;
    ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
    ASSERT_TRUE(EcrireFichier(Chemin(fichier), lu, lignes)) << TexteErreurSysteme(DerniereErreur());

    EXPECT_EQ(LireOctets(fichier), Apres);
    EXPECT_EQ(attribut(fichier, "user.DosStream.grand:$DATA"), grand);
    EXPECT_EQ(attribut(fichier, "user.DosStream.vide:$DATA"), "");
}

// A rename over the name would leave the second link on the old inode with the old bytes. The same
// inode, a link count of 2 and Apres under the other name together show the existing file was
// written.
TEST(EcrireFichier, GardeLesLiensDurs)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    fs::create_hard_link(fichier, dossier / "autre-nom.ini");
    const ino_t inode = etatDe(fichier).st_ino;

    ListeLignes lignes;

    FichierLu lu;
    ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
    ASSERT_TRUE(EcrireFichier(Chemin(fichier), lu, lignes)) << TexteErreurSysteme(DerniereErreur());

    EXPECT_EQ(etatDe(fichier).st_ino, inode);
    EXPECT_EQ(etatDe(fichier).st_nlink, 2u);
    EXPECT_EQ(LireOctets(dossier / "autre-nom.ini"), Apres);
    EXPECT_EQ(nomsDans(dossier.chemin()), (std::vector<std::string> {"Modeles.ini", "autre-nom.ini"}));
}

// The test runs once with a relative target and once with an absolute one. The relative target
// resolves from parc, so the link must survive unchanged, and no other name may appear beside the
// target.
TEST(EcrireFichier, UnLienSymboliqueResteUnLienVersLaCibleReecrite)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (bool absolu : {false, true}) {
        DossierTemporaire dossier;
        fs::create_directories(dossier / "parc");
        fs::create_directories(dossier / "cibles/communes");
        const std::string cible = dossier / "cibles/communes/vrai.ini";
        EcrireOctets(cible, Avant);
        const std::string lien = dossier / "parc/Modeles.ini";
        fs::create_symlink(absolu ? cible : "../cibles/communes/vrai.ini", lien);

        ListeLignes lignes;

        FichierLu lu;
        ASSERT_TRUE(lireEtModifier(lien, lignes, lu));
        ASSERT_TRUE(EcrireFichier(Chemin(lien), lu, lignes)) << TexteErreurSysteme(DerniereErreur());

        EXPECT_TRUE(fs::is_symlink(lien)) << (absolu ? "absolute" : "relative");
        EXPECT_EQ(LireOctets(cible), Apres);
        EXPECT_EQ(nomsDans(dossier / "cibles/communes"), std::vector<std::string> {"vrai.ini"});
    }
}

// AutreProcessus holds the file open in another process for as long as it lives. The inner block
// ends the reader before the writer starts. A reader elsewhere does not stop our read, but a
// writer makes it fail with EBUSY and leave no lines.
TEST(LireFichier, RefuseUnFichierOuvertEnEcritureAilleurs)
{
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    ListeLignes lignes;
    FichierLu lu;
    {
        AutreProcessus lecteur(fichier, O_RDONLY);
        EXPECT_TRUE(LireFichier(Chemin(fichier), lignes, lu)) << "others may read while we read";
    }
    AutreProcessus redacteur(fichier, O_WRONLY);
    EXPECT_FALSE(LireFichier(Chemin(fichier), lignes, lu));
    EXPECT_EQ(DerniereErreur(), EBUSY);
    EXPECT_EQ(lignes.size(), 0u);
}

// Unlike the read, the write is refused even when the other process only reads. No temporary name
// is left beside the file.
TEST(EcrireFichier, RefuseUnFichierOuvertAilleursEtLeLaisseIntact)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (int mode : {O_RDONLY, O_WRONLY}) {
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        ListeLignes lignes;
        FichierLu lu;
        ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
        AutreProcessus autre(fichier, mode);
        EXPECT_FALSE(EcrireFichier(Chemin(fichier), lu, lignes));
        EXPECT_EQ(DerniereErreur(), EBUSY);
        EXPECT_EQ(LireOctets(fichier), Avant);
        EXPECT_EQ(nomsDans(dossier.chemin()), std::vector<std::string> {"Modeles.ini"});
    }
}

// Someone changes the file while the operator reads the confirmation: their change wins.
TEST(EcrireFichier, NEcrasePasUnFichierChangeDepuisSaLecture)
{
    struct Cas
    {
        const char *nom;
        std::function<void(const std::string &)> changer;
    };
    // The file is changed in two ways. "rewritten" gives the same inode new bytes. "replaced"
    // renames in a new inode holding exactly Avant's bytes, and the test expects even that to be
    // refused, so equal content does not let the write through.
    const Cas cas[] = {{"rewritten", [](const std::string &f) { EcrireOctets(f, "LocAppData\nautre"); }},
                       {"replaced", [](const std::string &f) {
                            EcrireOctets(f + ".nouveau", Avant);
                            fs::rename(f + ".nouveau", f);
                        }}};
    for (const auto &c : cas) {
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        ListeLignes lignes;
        FichierLu lu;
        ASSERT_TRUE(lireEtModifier(fichier, lignes, lu));
        // The comma operator applies the change first, then reads the bytes it left, which the
        // refused write must keep.
        const std::string change = (c.changer(fichier), LireOctets(fichier));
        EXPECT_FALSE(EcrireFichier(Chemin(fichier), lu, lignes)) << c.nom;
        EXPECT_EQ(DerniereErreur(), ErreurModifieDepuisLecture) << c.nom;
        EXPECT_EQ(LireOctets(fichier), change) << c.nom;
    }
}

// The kernel signals a lease holder (SIGIO, fatal by default) when someone else opens the
// file: holding our guard while that happens must not end the program.
TEST(ModesPartage, UnAutreQuiOuvrePendantLaGardeNeTuePasLeProgramme)
{
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    EcrireOctets(fichier, Avant);
    const int fd = ::open(fichier.c_str(), O_RDONLY);
    // The guard is taken on a read-only descriptor. The child's later open for writing is what
    // makes the kernel send the notice to this process.
    ASSERT_TRUE(InterdireEcritureAutres(fd));
    const pid_t pid = ::fork();
    // With O_NONBLOCK the child's open returns at once instead of waiting for the lease to be
    // given up, so the child exits and waitpid returns.
    if (pid == 0) {
        ::open(fichier.c_str(), O_WRONLY | O_NONBLOCK); // starts breaking our lease
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    ::usleep(100 * 1000);
    // The pause before this lets the notice arrive while the guard is still held. The test passes
    // simply by reaching this point alive.
    LibererPartage(fd);
    ::close(fd);
    SUCCEED() << "still running after the lease break notice";
}

TEST(LireFichier, RefuseCeQuiNEstPasUnFichierOrdinaire)
{
    DossierTemporaire dossier;
    const std::string tube = dossier / "Modeles.ini";
    // A FIFO sits under the usual name; opening a FIFO for reading blocks until a writer appears.
    // The read is expected to refuse it with EINVAL.
    ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0);
    ListeLignes lignes;
    FichierLu lu;
    EXPECT_FALSE(LireFichier(Chemin(tube), lignes, lu));
    EXPECT_EQ(DerniereErreur(), EINVAL);
}

// Permission cases run without root's privileges, which would bypass them.
class Permissions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The root folder is made 0755 so the unprivileged account can reach parc.
        ASSERT_EQ(::chmod(racine.chemin().c_str(), 0755), 0);
        fs::create_directory(parc);
        EcrireOctets(fichier, Avant);
        donnerANobody(parc);
        donnerANobody(fichier);
    }
    static void donnerANobody(const std::string &chemin)
    {
        // Without root nothing changes, since only root may give a file to another owner.
        if (EstRoot()) {
            ASSERT_EQ(::chown(chemin.c_str(), 65534, 65534), 0);
        }
    }
    // Reads, modifies and writes the file without privileges; returns 0 or the error code.
    // As an account that may guard the files (CAP_LEASE, CAP_SYS_PTRACE) but has no other
    // right of root's; without `gardes`, as a plain one.
    int reecrireSansPrivileges(bool gardes = true)
    {
        // Codes are reduced modulo 100 so that a read failure, offset by 100, stays apart from a
        // write failure. For example, EACCES (13) at the read gives 113, and at the write gives
        // 13.
        return SansPrivileges(
            [this] {
                ListeLignes lignes;
                FichierLu lu;
                if (!lireEtModifier(fichier, lignes, lu))
                    return 100 + DerniereErreur() % 100;
                return EcrireFichier(Chemin(fichier), lu, lignes) ? 0 : DerniereErreur() % 100;
            },
            gardes);
    }

    // racine is declared before parc and fichier, which are built from it, so it is constructed
    // first.
    DossierTemporaire racine;
    const std::string parc = racine / "parc";
    const std::string fichier = racine / "parc/Modeles.ini";
};

TEST_F(Permissions, FichierEnLectureSeuleRefuseEtIntact)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // With the file at 0444 the read succeeds but the write fails with EACCES. The bytes stay as
    // they were, and no other name appears in parc.
    ASSERT_EQ(::chmod(fichier.c_str(), 0444), 0);
    EXPECT_EQ(reecrireSansPrivileges(), EACCES);
    EXPECT_EQ(LireOctets(fichier), Avant);
    EXPECT_EQ(nomsDans(parc), std::vector<std::string> {"Modeles.ini"});
}

TEST_F(Permissions, FichierIlisibleEchoueALaLecture)
{
    // At 0200 the owner may write but not read, so the failure comes from the read: 100 + EACCES.
    ASSERT_EQ(::chmod(fichier.c_str(), 0200), 0);
    EXPECT_EQ(reecrireSansPrivileges(false), 100 + EACCES);
}

// Without a lease (we do not own the file, nor have CAP_LEASE), the read's guard still sees
// another process's lock, as smbd takes for a Windows client's byte-range lock.
TEST_F(Permissions, SansBailLeVerrouDUnAutreEstVu)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to make a file we can write but do not own";
    // A root-owned file writable by all: the plain account can open it but, not owning it and
    // running without gardes, takes no lease. The read is still expected to fail with 100 + EBUSY.
    ASSERT_EQ(::chown(fichier.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(fichier.c_str(), 0666), 0);
    AutreProcessus autre(fichier, O_RDWR, true);
    EXPECT_EQ(reecrireSansPrivileges(false), 100 + EBUSY);
    EXPECT_EQ(LireOctets(fichier), Avant);
}

// A folder we may not write rules out the temporary file: the file is rewritten in place.
TEST_F(Permissions, DossierNonInscriptibleReecritSurPlace)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    // At 0555 parc allows no new name. The write still succeeds with the same inode, so the
    // existing file was written in place.
    ASSERT_EQ(::chmod(parc.c_str(), 0555), 0);
    const ino_t inode = etatDe(fichier).st_ino;
    EXPECT_EQ(reecrireSansPrivileges(), 0);
    EXPECT_EQ(LireOctets(fichier), Apres);
    EXPECT_EQ(etatDe(fichier).st_ino, inode);
}

// Without root, the new file cannot be given root's ownership: rewritten in place.
TEST_F(Permissions, ProprietaireQuOnNePeutDonnerReecritSurPlace)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to make a file owned by someone else but writable by us";
    // Root-owned and at 0666, the file can be written by the unprivileged account, but no new file
    // could be given to root. The expected result is the same inode, owner 0 and a single name.
    ASSERT_EQ(::chown(fichier.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(fichier.c_str(), 0666), 0);
    const ino_t inode = etatDe(fichier).st_ino;
    EXPECT_EQ(reecrireSansPrivileges(), 0);
    EXPECT_EQ(LireOctets(fichier), Apres);
    EXPECT_EQ(etatDe(fichier).st_ino, inode);
    EXPECT_EQ(etatDe(fichier).st_uid, 0u);
    EXPECT_EQ(nomsDans(parc), std::vector<std::string> {"Modeles.ini"});
}

} // namespace
