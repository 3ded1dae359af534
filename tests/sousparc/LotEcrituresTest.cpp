// The rewrites of a run are made ready as the sous-parcs are read and put in place a few
// at a time. Whatever waits, the run must look as if each file were written when it was
// read: messages in order, a stop that leaves every later file alone and uncounted, no
// guard held while the operator reads a message, and a file met again by another name
// written before it is read again.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "RepondeurScripte.h"
#include "TmpfsPrive.h"

#include "app/TForm1.h"
#include "plateforme/EcritureCommune.h"
#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

constexpr const char *Ancien = "LocAppData";
constexpr const char *Nouveau = "SynLocAppData\r\n";

std::string resume(int lus, int ecrits, int changes)
{
    return "Nombre total de fichiers Modeles.ini : " + std::to_string(lus)
        + "\nNombre de fichiers Modeles.ini modifiés : " + std::to_string(ecrits)
        + "\nNombre total de changements : " + std::to_string(changes);
}

std::string erreurEcriture(const std::string &sousParc, int code)
{
    return "Erreur en écrivant le fichier Modeles.ini du sous-parc " + sousParc + "\n" + TexteErreurSysteme(code)
        + "\nContinuer ?";
}

ino_t inode(const std::string &chemin)
{
    struct stat etat = {};
    EXPECT_EQ(::stat(chemin.c_str(), &etat), 0) << chemin;
    return etat.st_ino;
}

// The write's seam: the rewrite of the file with inode `cible` fails with `code` as it is
// put in place.
ino_t cibleEchec = 0;
int codeEchec = 0;
int echouerPourLaCible(ecriture::EtapeRemplacement etape, int original)
{
    struct stat etat;
    if (etape == ecriture::EtapeRemplacement::TemporaireEcrit && ::fstat(original, &etat) == 0
        && etat.st_ino == cibleEchec)
        return codeEchec;
    return 0;
}

class LotEcritures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
        AccesTForm1::CheminPartage(form) = partage.chemin();
        form.CheckBoxLocalAppData->setChecked(true);
        form.CheckBoxConfirme->setChecked(false);
    }
    void TearDown() override { ecriture::crochetRemplacement = nullptr; }

    // `n` sous-parcs holding a line to replace, in the order the run lists them.
    std::vector<std::string> sousParcs(int n)
    {
        for (int i = 0; i < n; ++i) {
            fs::create_directory(partage / ("SP" + std::to_string(i)));
            EcrireOctets(modeles("SP" + std::to_string(i)), Ancien);
        }
        std::vector<std::string> ordre;
        for (const auto &e : fs::directory_iterator(partage.chemin()))
            ordre.push_back(e.path().filename().string());
        return ordre;
    }
    std::string modeles(const std::string &sousParc) const { return partage / (sousParc + "/Modeles.ini"); }
    void echouerA(const std::string &sousParc, int code)
    {
        cibleEchec = inode(modeles(sousParc));
        codeEchec = code;
        ecriture::crochetRemplacement = echouerPourLaCible;
    }
    // The sous-parcs whose originals the run kept.
    std::vector<std::string> sauves() const
    {
        std::vector<Execution> executions;
        EXPECT_TRUE(ListerExecutions(executions, etat / "modeles-ini"));
        std::vector<std::string> noms;
        for (const Execution &e : executions) {
            std::vector<FichierSauvegarde> fichiers;
            EXPECT_TRUE(LireExecution(e.nom, fichiers, etat / "modeles-ini"));
            for (const FichierSauvegarde &f : fichiers)
                noms.push_back(f.sousParc);
        }
        return noms;
    }

    DossierTemporaire partage;
    DossierTemporaire etat;
    TForm1 form;
};

// Annuler at a failed rewrite: what came before it is written, what came after it is
// neither written nor counted, though it was read and made ready meanwhile.
TEST_F(LotEcritures, AnnulerAUneEcritureRateeLaisseLesSuivantes)
{
    const std::vector<std::string> ordre = sousParcs(4);
    echouerA(ordre[1], EIO);
    RepondeurScripte repondeur({Bouton::Annuler, Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[1], EIO));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(2, 1, 2));
    EXPECT_EQ(LireOctets(modeles(ordre[0])), Nouveau);
    for (std::size_t i = 1; i < ordre.size(); ++i)
        EXPECT_EQ(LireOctets(modeles(ordre[i])), Ancien) << ordre[i];
    EXPECT_EQ(sauves(), std::vector<std::string> {ordre[0]});
    for (const std::string &nom : ordre)
        EXPECT_EQ(fs::directory_iterator(partage / nom)->path().filename(), "Modeles.ini") << "left behind in " << nom;
}

// While a failure is shown, the files still waiting are not held: others may open them.
// One changed meanwhile is not overwritten; the others are checked again and written.
TEST_F(LotEcritures, PendantUnMessageLesSuivantsNeSontPasRetenus)
{
    const std::vector<std::string> ordre = sousParcs(3);
    echouerA(ordre[0], EIO);
    int ouvert = -2;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        // A write lease would refuse this open at once (O_NONBLOCK).
        ouvert = ::open(modeles(ordre[1]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (ouvert >= 0)
            ::close(ouvert);
        EcrireOctets(modeles(ordre[2]), "LocAppData\nchangé pendant le message\n");
    });
    repondeur.ajouter(Bouton::Oui);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    EXPECT_GE(ouvert, 0) << "held under the guard of a rewrite: " << TexteErreurSysteme(errno);
    ASSERT_EQ(repondeur.messages().size(), 3u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[0], EIO));
    EXPECT_EQ(repondeur.messages()[1].texte, erreurEcriture(ordre[2], ErreurModifieDepuisLecture));
    EXPECT_EQ(repondeur.messages()[2].texte, resume(3, 1, 3));
    EXPECT_EQ(LireOctets(modeles(ordre[0])), Ancien);
    EXPECT_EQ(LireOctets(modeles(ordre[1])), Nouveau);
    EXPECT_EQ(LireOctets(modeles(ordre[2])), "LocAppData\nchangé pendant le message\n");
    EXPECT_EQ(sauves(), std::vector<std::string> {ordre[1]});
}

// A message comes once the sous-parcs read before it are done with: their files are
// written when it is shown, the later ones not yet.
TEST_F(LotEcritures, UnMessageVientApresLesEcrituresDAvant)
{
    const std::vector<std::string> ordre = sousParcs(4);
    EcrireOctets(partage / (ordre[2] + "/Bloque.tmp"), "");
    std::vector<std::string> pendant;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        for (const std::string &nom : ordre)
            pendant.push_back(LireOctets(modeles(nom)));
    });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].genre, GenreMessage::Avertissement);
    EXPECT_EQ(repondeur.messages()[1].texte, resume(3, 3, 3));
    EXPECT_EQ(pendant, (std::vector<std::string> {Nouveau, Nouveau, Ancien, Ancien}));
    EXPECT_EQ(LireOctets(modeles(ordre[3])), Nouveau);
}

// Two sous-parcs share one file through a link: whichever comes second meets the file
// whose rewrite waits, which is written first and then read as it now is.
TEST_F(LotEcritures, UnFichierEnAttenteRetrouveParUnLienEstEcritAvant)
{
    fs::create_directory(partage / "Commun");
    EcrireOctets(modeles("Commun"), Ancien);
    fs::create_directory(partage / "Lien");
    fs::create_symlink("../Commun/Modeles.ini", modeles("Lien"));
    RepondeurScripte repondeur({Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 1u) << repondeur.messages()[0].texte;
    EXPECT_EQ(repondeur.messages()[0].texte, resume(2, 1, 1));
    EXPECT_EQ(LireOctets(modeles("Commun")), Nouveau);
    EXPECT_TRUE(fs::is_symlink(modeles("Lien")));
}

// The old file is kept as the run's saved copy: itself, moved there by the exchange of
// the two names, when the run's folder is on its mount; otherwise a copy of its bytes.
TEST_F(LotEcritures, LAncienFichierDevientLaCopieSurLeMemeMontage)
{
    struct Cas
    {
        const char *nom;
        bool memeFichier; // the saved copy is the old file itself
        std::function<std::string(const std::string &etat)> monter; // empty when done
    };
    DossierTemporaire ailleurs;
    const Cas cas[] = {
        {"meme_montage", true, {}},
        {"autre_montage", false, [&](const std::string &etat) { return MonterLiaisonPrivee(ailleurs.chemin(), etat); }},
        {"autre_systeme", false, [](const std::string &etat) { return MonterTmpfsPrive(etat, "size=1m"); }},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire etatCas;
        if (c.monter) {
            const std::string echec = EstRoot() ? c.monter(etatCas.chemin()) : "needs root";
            if (!echec.empty()) {
                std::printf("[  SKIPPED ] %s: %s\n", c.nom, echec.c_str());
                continue;
            }
        }
        ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
        const std::string nom = std::string("P_") + c.nom;
        fs::create_directory(partage / nom);
        EcrireOctets(modeles(nom), Ancien);
        ASSERT_EQ(::chmod(modeles(nom).c_str(), 0640), 0);
        const ino_t avant = inode(modeles(nom));
        RepondeurScripte repondeur({Bouton::Ok});
        form.ButtonOkClick();
        fs::remove_all(partage / nom);

        std::vector<Execution> executions;
        ASSERT_TRUE(ListerExecutions(executions, etatCas / "modeles-ini"));
        ASSERT_EQ(executions.size(), 1u);
        std::vector<FichierSauvegarde> fichiers;
        ASSERT_TRUE(LireExecution(executions[0].nom, fichiers, etatCas / "modeles-ini"));
        ASSERT_EQ(fichiers.size(), 1u);
        const std::string copie = etatCas / ("modeles-ini/" + executions[0].nom + "/" + fichiers[0].copie);
        EXPECT_EQ(LireOctets(copie), Ancien);
        struct stat etat = {};
        ASSERT_EQ(::stat(copie.c_str(), &etat), 0);
        EXPECT_EQ(etat.st_ino == avant, c.memeFichier);
        EXPECT_EQ(etat.st_mode & 07777, c.memeFichier ? 0640u : 0600u);
        EXPECT_EQ(etat.st_nlink, 1u);
        ::umount2(etatCas.chemin().c_str(), MNT_DETACH);
    }
}

} // namespace
