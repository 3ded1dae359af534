// Files too large to be held are read as a flow and rewritten from their bytes read again
// under the write's guard: memory stays what a few pieces need, whatever their size, and a
// file that must be rewritten in place (a second hard link) is held for that, checked to
// be still the one read.
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/commun/Empreinte.h"
#include "plateforme/commun/EtapesLecture.h"
#include "plateforme/commun/FluxLignes.h"
#include "plateforme/commun/ListeLignes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SousAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SousAsan = true;
#else
constexpr bool SousAsan = false;
#endif
#else
constexpr bool SousAsan = false;
#endif

const ChoixLignes Choix = [](std::string_view ligne) -> std::optional<TexteFixe> {
    if (ligne == "LocAppData")
        return TexteFixe("SynLocAppData");
    return std::nullopt;
};

// A file of about `octets` bytes, one line in eight to replace, some with LF alone.
void creer(const std::string &chemin, std::size_t octets)
{
    std::ofstream f(chemin, std::ios::binary);
    for (std::size_t i = 0, taille = 0; taille < octets; ++i) {
        const std::string ligne = i % 8 == 0 ? "LocAppData\r\n" : "Cle" + std::to_string(i) + "=valeur\n";
        f << ligne;
        taille += ligne.size();
    }
}

// The SHA-256 of what the rewrite of `chemin` must give, made here by the flow alone.
std::string empreinteAttendue(const std::string &chemin)
{
    Sha256 empreinte;
    const FluxLignes::Ecrire ecrire = [&](std::string_view piece) {
        empreinte.ajouter(piece);
        return true;
    };
    FluxLignes flux(&Choix, 1 << 20, &ecrire);
    std::ifstream f(chemin, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (f.read(piece.data(), std::streamsize(piece.size())) || f.gcount() > 0)
        flux.ajouter(std::string_view(piece.data(), std::size_t(f.gcount())));
    flux.finir();
    return empreinte.hexa();
}

std::string empreinteDe(const std::string &chemin)
{
    Sha256 empreinte;
    std::ifstream f(chemin, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (f.read(piece.data(), std::streamsize(piece.size())) || f.gcount() > 0)
        empreinte.ajouter(std::string_view(piece.data(), std::size_t(f.gcount())));
    return empreinte.hexa();
}

// Reads and rewrites `chemin`; 0, or the error code.
int reecrire(const std::string &chemin)
{
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(chemin), lignes, lu, &Choix))
        return DerniereErreur();
    if (!lignes.enFlux())
        return -1;
    return RemplacerFichier(Chemin(chemin), lu, lignes.contenuOriginal(), ContenuDe(lignes)) ? 0 : DerniereErreur();
}

// A process whose address space leaves 64 MiB above what it uses rewrites a 256 MiB file.
TEST(GrandsFichiers, UnFichierTropGrandPourLaMemoireEstReecrit)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    if (SousAsan)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    creer(fichier, std::size_t(256) << 20);
    const std::string attendue = empreinteAttendue(fichier);

    const pid_t pid = ::fork();
    if (pid == 0) {
        long pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
            ::_exit(125);
        const rlim_t libre = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
        const struct rlimit limite = {libre, libre};
        if (::setrlimit(RLIMIT_AS, &limite) != 0)
            ::_exit(125);
        try {
            ::_exit(reecrire(fichier) % 256);
        } catch (...) {
            ::_exit(124);
        }
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    ASSERT_TRUE(WIFEXITED(statut)) << "ended by signal " << WTERMSIG(statut);
    ASSERT_EQ(WEXITSTATUS(statut), 0) << "255: not read as a flow, 124: an exception came out";
    EXPECT_EQ(empreinteDe(fichier), attendue);
    EXPECT_EQ(std::distance(fs::directory_iterator(dossier.chemin()), fs::directory_iterator()), 1);
}

// A file with a second hard link is rewritten in place: the new content cannot be made
// from the bytes being overwritten, so the file is held for it; both names see it.
TEST(GrandsFichiers, UnFichierLieEstTenuPourEtreReecritSurPlace)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    DossierTemporaire dossier;
    const std::string fichier = dossier / "Modeles.ini";
    creer(fichier, std::size_t(24) << 20);
    fs::create_hard_link(fichier, dossier / "autre.ini");
    const std::string attendue = empreinteAttendue(fichier);
    ASSERT_GT(fs::file_size(fichier), TailleEnMemoire);

    EXPECT_EQ(reecrire(fichier), 0) << TexteErreurSysteme(DerniereErreur());
    EXPECT_EQ(empreinteDe(fichier), attendue);
    EXPECT_EQ(fs::hard_link_count(fichier), 2u);
    EXPECT_EQ(empreinteDe(dossier / "autre.ini"), attendue);
    EXPECT_EQ(std::distance(fs::directory_iterator(dossier.chemin()), fs::directory_iterator()), 2);
}

// Changed between its read and its write, the same size kept: its hash tells, nothing is
// written, by either way of writing.
TEST(GrandsFichiers, UnChangementDeMemeTailleEstVu)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    for (const bool lie : {false, true}) {
        SCOPED_TRACE(lie ? "in place" : "by rename");
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        creer(fichier, std::size_t(20) << 20);
        if (lie)
            fs::create_hard_link(fichier, dossier / "autre.ini");
        ListeLignes lignes;
        FichierLu lu;
        ASSERT_TRUE(LireFichier(Chemin(fichier), lignes, lu, &Choix));
        ASSERT_TRUE(lignes.enFlux());
        {
            std::fstream f(fichier, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(10) << 20);
            f.put('#');
        }
        const std::string change = empreinteDe(fichier);
        EXPECT_FALSE(RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), ContenuDe(lignes)));
        EXPECT_EQ(DerniereErreur(), ErreurModifieDepuisLecture);
        EXPECT_EQ(empreinteDe(fichier), change);
        EXPECT_EQ(std::distance(fs::directory_iterator(dossier.chemin()), fs::directory_iterator()), lie ? 2 : 1);
    }
}

} // namespace
