// A whole run over a share whose sous-parcs hold what a hostile or careless user can put
// there: links that lead out of the share, device nodes, a pipe, a file too large to
// load. Each is refused as a read error, nothing outside the share and no special file
// is opened, and the run goes on to the end.

#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "OuverturesObservees.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"

#include "plateforme/Erreurs.h"
#include "plateforme/commun/EtapesLecture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

std::string erreurLecture(const std::string &nom, int code)
{
    return "Erreur en lisant le fichier Modeles.ini du sous-parc " + nom + "\n" + TexteErreurSysteme(code)
        + "\nContinuer ?";
}
std::string absent(const std::string &nom)
{
    return "Le fichier Modeles.ini du sous-parc " + nom + " n'existe pas encore.\nContinuer ?";
}
std::string resume(int lus, int ecrits, int changes)
{
    return "Nombre total de fichiers Modeles.ini : " + std::to_string(lus)
        + "\nNombre de fichiers Modeles.ini modifiés : " + std::to_string(ecrits)
        + "\nNombre total de changements : " + std::to_string(changes);
}

constexpr const char *Contenu = "[Modeles]\nLocAppData\n";
constexpr const char *Reecrit = "[Modeles]\r\nSynLocAppData\r\n";

// A share `partage` next to a folder `dehors` that is not part of it, both in `racine`.
struct Lieux
{
    DossierTemporaire racine;
    const std::string partage = racine / "partage";
    const std::string dehors = racine / "dehors";
    std::string modeles(const std::string &sousParc) const { return partage + "/" + sousParc + "/Modeles.ini"; }
};

struct Cas
{
    const char *sousParc;
    bool root; // needs root (device nodes)
    std::function<void(const Lieux &)> preparer;
    int erreurLecture; // 0: read and rewritten
};

void peripherique(const std::string &chemin)
{
    // The null device's numbers: harmless should it ever be opened, and the watch sees it.
    ASSERT_EQ(::mknod(chemin.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << chemin;
}

const Cas cas[] = {
    {"LienAbsoluDehors", false,
     [](const Lieux &l) { fs::create_symlink(l.dehors + "/secret.ini", l.modeles("LienAbsoluDehors")); }, EACCES},
    {"LienRelatifDehors", false,
     [](const Lieux &l) { fs::create_symlink("../../dehors/secret.ini", l.modeles("LienRelatifDehors")); }, EACCES},
    {"LienDossierDehors", false,
     [](const Lieux &l) { fs::create_symlink("../../dehors", l.modeles("LienDossierDehors")); }, EACCES},
    {"LienPeripheriqueDehors", true,
     [](const Lieux &l) { fs::create_symlink(l.dehors + "/nul", l.modeles("LienPeripheriqueDehors")); }, EACCES},
    {"Peripherique", true, [](const Lieux &l) { peripherique(l.modeles("Peripherique")); }, EINVAL},
    {"LienPeripheriqueDedans", true,
     [](const Lieux &l) { fs::create_symlink("../Commun/nul", l.modeles("LienPeripheriqueDedans")); }, EINVAL},
    {"Tube", false, [](const Lieux &l) { ASSERT_EQ(::mkfifo(l.modeles("Tube").c_str(), 0600), 0); }, EINVAL},
    {"Enorme", false,
     [](const Lieux &l) {
         // Sparse: costs no space, but a read that loads it whole would need 1 TiB of memory.
         EcrireOctets(l.modeles("Enorme"), Contenu);
         fs::resize_file(l.modeles("Enorme"), std::uintmax_t(1) << 40);
     },
     EFBIG},
    {"LienCommun", false, [](const Lieux &l) { fs::create_symlink("../Commun/Partage.ini", l.modeles("LienCommun")); },
     0},
    {"Normal", false, [](const Lieux &l) { EcrireOctets(l.modeles("Normal"), Contenu); }, 0},
};

TEST(FichiersHostiles, RefusesEnLectureSansRienOuvrirEtLeParcoursVaJusquAuBout)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    Lieux l;
    fs::create_directories(l.dehors);
    fs::create_directories(l.partage + "/Commun");
    EcrireOctets(l.dehors + "/secret.ini", Contenu);
    ASSERT_EQ(::chmod((l.dehors + "/secret.ini").c_str(), 0600), 0);
    EcrireOctets(l.partage + "/Commun/Partage.ini", Contenu);
    if (EstRoot()) {
        peripherique(l.dehors + "/nul");
        peripherique(l.partage + "/Commun/nul");
    }

    std::vector<std::string> attendus {absent("Commun")};
    OuverturesObservees ouvertures;
    ouvertures.surveiller(l.dehors);
    for (const Cas &c : cas) {
        if (c.root && !EstRoot())
            continue; // device nodes need root; the other cases still run
        fs::create_directory(l.partage + "/" + c.sousParc);
        c.preparer(l);
        if (c.erreurLecture != 0) {
            attendus.push_back(erreurLecture(c.sousParc, c.erreurLecture));
            std::error_code ignore;
            if (!fs::is_symlink(l.modeles(c.sousParc), ignore) && c.erreurLecture == EINVAL)
                ouvertures.surveiller(l.modeles(c.sousParc));
        }
    }
    if (EstRoot())
        ouvertures.surveiller(l.partage + "/Commun/nul");
    ouvertures.ouverts(); // what preparing opened

    TForm1DeTest form;
    AccesTForm1::CheminPartage(form) = l.partage;
    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);
    RepondeurScripte repondeur;
    for (std::size_t i = 0; i < attendus.size(); ++i)
        repondeur.ajouter(Bouton::Oui);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    EXPECT_EQ(ouvertures.ouverts(), std::vector<std::string> {}) << "opened outside the share or a special file";
    std::vector<std::string> vus;
    for (const auto &m : repondeur.messages())
        vus.push_back(m.texte);
    ASSERT_FALSE(vus.empty());
    EXPECT_EQ(vus.back(), resume(2, 2, 2)) << "the run ends with its summary";
    vus.pop_back();
    std::sort(vus.begin(), vus.end());
    std::sort(attendus.begin(), attendus.end());
    EXPECT_EQ(vus, attendus);

    EXPECT_EQ(LireOctets(l.dehors + "/secret.ini"), Contenu);
    EXPECT_EQ(LireOctets(l.partage + "/Commun/Partage.ini"), Reecrit);
    EXPECT_TRUE(fs::is_symlink(l.modeles("LienCommun"))) << "a link within the share stays a link";
    EXPECT_EQ(LireOctets(l.modeles("Normal")), Reecrit);
    EXPECT_EQ(fs::file_size(l.modeles("Enorme")), std::uintmax_t(1) << 40);
}

// Whatever a step of the rewrite throws (here running out of memory in the middle of the
// read) is that step's failure, reported as such, and the run goes on.
TEST(FichiersHostiles, UneExceptionPendantLaLectureEstUneErreurDeLecture)
{
    DossierTemporaire partage;
    fs::create_directory(partage / "P1");
    EcrireOctets(partage / "P1/Modeles.ini", Contenu);
    TForm1DeTest form;
    form.CheckBoxLocalAppData->setChecked(true);
    RepondeurScripte repondeur({Bouton::Oui});
    CrochetLecture = [](EtapeLecture e) {
        if (e == EtapeLecture::Garde)
            throw std::bad_alloc();
    };
    const bool continuer = AccesTForm1::TraiteSousParc(form, "P1", Chemin(partage / "P1/Modeles.ini"),
                                                       Chemin(partage / "P1/Bloque.tmp"), false);
    CrochetLecture = nullptr;
    EXPECT_TRUE(continuer);
    ASSERT_EQ(repondeur.messages().size(), 1u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurLecture("P1", ENOMEM));
    EXPECT_EQ(AccesTForm1::NbFichiers(form), 0);
    EXPECT_EQ(LireOctets(partage / "P1/Modeles.ini"), Contenu);
}

} // namespace
