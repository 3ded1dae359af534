// The rewrites of a run are made ready as the sous-parcs are read and put in place a few
// at a time. Whatever waits, the run must look as if each file were written when it was
// read: messages in order, a stop that leaves every later file alone and uncounted, no
// guard held while the operator reads a message, and a file met again by another name
// written before it is read again.
#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"
#include "TmpfsPrive.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <spawn.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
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

bool EgalSansCasse(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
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
    // The sous-parcs whose originals the run kept (in the state folder `ailleurs`, when
    // given).
    std::vector<std::string> sauves(const std::string &ailleurs = {}) const
    {
        const std::string racine = (ailleurs.empty() ? etat.chemin() : ailleurs) + "/modeles-ini";
        std::vector<Execution> executions;
        EXPECT_TRUE(ListerExecutions(executions, racine));
        std::vector<std::string> noms;
        for (const Execution &e : executions) {
            std::vector<FichierSauvegarde> fichiers;
            EXPECT_TRUE(LireExecution(e.nom, fichiers, racine));
            for (const FichierSauvegarde &f : fichiers)
                noms.push_back(f.sousParc);
        }
        return noms;
    }

    DossierTemporaire partage;
    DossierTemporaire etat;
    TForm1DeTest form;
};

// Annuler at a failed rewrite: what came before it is written, what came after it is
// neither written nor counted, though it was read and made ready meanwhile.
TEST_F(LotEcritures, AnnulerAUneEcritureRateeLaisseLesSuivantes)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(4);
    echouerA(ordre[1], EIO);
    RepondeurScripte repondeur({Bouton::Annuler, Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[1], EIO));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(2, 1, 2));
    // The failure is told about its own sous-parc, while the listing is already past it.
    EXPECT_EQ(repondeur.messages()[0].sousParc, ordre[1]);
    EXPECT_EQ(form.controles().sousParcs.back(), ordre[3]);
    EXPECT_EQ(repondeur.messages()[1].sousParc, "");
    EXPECT_EQ(LireOctets(modeles(ordre[0])), Nouveau);
    for (std::size_t i = 1; i < ordre.size(); ++i)
        EXPECT_EQ(LireOctets(modeles(ordre[i])), Ancien) << ordre[i];
    EXPECT_EQ(sauves(), std::vector<std::string> {ordre[0]});
    for (const std::string &nom : ordre)
        EXPECT_EQ(fs::directory_iterator(partage / nom)->path().filename(), "Modeles.ini") << "left behind in " << nom;
}

// While a failure is shown, the files still waiting are not held: others may open them.
// One changed meanwhile is not overwritten: it is read again and rewritten from what the
// other program left, its line kept; the others are checked again and written.
TEST_F(LotEcritures, PendantUnMessageLesSuivantsNeSontPasRetenus)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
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
    ASSERT_EQ(repondeur.messages().size(), 2u) << repondeur.messages()[1].texte;
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[0], EIO));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(3, 2, 3));
    EXPECT_EQ(LireOctets(modeles(ordre[0])), Ancien);
    EXPECT_EQ(LireOctets(modeles(ordre[1])), Nouveau);
    EXPECT_EQ(LireOctets(modeles(ordre[2])), "SynLocAppData\r\nchangé pendant le message\r\n");
    EXPECT_EQ(sauves(), (std::vector<std::string> {ordre[1], ordre[2]}));
}

// A message comes once the sous-parcs read before it are done with: their files are
// written when it is shown, the later ones not yet.
TEST_F(LotEcritures, UnMessageVientApresLesEcrituresDAvant)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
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

// A message whose answer is known beforehand to be Oui (a run nobody is asked in) waits
// behind the rewrites read before it instead of putting them in place at once, so that
// those read after it share their flush. The run shows the same either way: each message
// at its turn, once the files read before it are in place and while the later ones are
// not; the same files written and counted; a stop there leaves every later file alone.
class MessagesSansDemander : public LotEcritures, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        LotEcritures::SetUp();
        if (GetParam())
            form.controles().sansDemander = Bouton::Oui;
    }
    // Whether the run's manifest names `sousParc` yet: its rewrite was made ready.
    bool pret(const std::string &sousParc) const
    {
        if (!fs::exists(etat / "modeles-ini"))
            return false;
        for (const auto &execution : fs::directory_iterator(etat / "modeles-ini"))
            if (("\n" + LireOctets(execution.path() / "manifeste")).find("\n" + sousParc + "\t") != std::string::npos)
                return true;
        return false;
    }
    std::string occupe(const std::string &sousParc) const
    {
        return "Le fichier Modeles.ini du sous-parc " + sousParc
            + " est actuellement utilisé. Il sera ignoré.\nContinuer ?";
    }
};

TEST_P(MessagesSansDemander, ChaqueMessageVientASonTour)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(5);
    EcrireOctets(modeles(ordre[1]), "Rien à changer\n");
    EcrireOctets(partage / (ordre[2] + "/Bloque.tmp"), "");
    fs::remove(modeles(ordre[3]));
    std::vector<std::string> pendant;
    bool suivantPret = false;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        for (const std::string &nom : ordre)
            pendant.push_back(fs::exists(modeles(nom)) ? LireOctets(modeles(nom)) : "absent");
        suivantPret = pret(ordre[4]);
    });
    repondeur.ajouter(Bouton::Oui);
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 3u);
    EXPECT_EQ(repondeur.messages()[0].texte, occupe(ordre[2]));
    EXPECT_EQ(repondeur.messages()[1].texte,
              "Le fichier Modeles.ini du sous-parc " + ordre[3] + " n'existe pas encore.\nContinuer ?");
    EXPECT_EQ(repondeur.messages()[1].sousParc, ordre[3]);
    EXPECT_EQ(repondeur.messages()[2].texte, resume(3, 2, 2));
    EXPECT_EQ(pendant, (std::vector<std::string> {Nouveau, "Rien à changer\n", Ancien, "absent", Ancien}));
    // Only a message nobody is asked lets the next rewrite be made ready before it.
    EXPECT_EQ(suivantPret, GetParam());
    EXPECT_EQ(LireOctets(modeles(ordre[4])), Nouveau);
    EXPECT_EQ(sauves(), (std::vector<std::string> {ordre[0], ordre[4]}));
}

TEST_P(MessagesSansDemander, UneEcritureRateeVientAvantLeMessageQuiLaSuit)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(4);
    echouerA(ordre[1], EIO);
    EcrireOctets(partage / (ordre[2] + "/Bloque.tmp"), "");
    RepondeurScripte repondeur({Bouton::Oui, Bouton::Oui, Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 3u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[1], EIO));
    EXPECT_EQ(repondeur.messages()[1].texte, occupe(ordre[2]));
    EXPECT_EQ(repondeur.messages()[2].texte, resume(3, 2, 3));
    EXPECT_EQ(LireOctets(modeles(ordre[0])), Nouveau);
    EXPECT_EQ(LireOctets(modeles(ordre[1])), Ancien);
    EXPECT_EQ(LireOctets(modeles(ordre[3])), Nouveau);
    EXPECT_EQ(sauves(), (std::vector<std::string> {ordre[0], ordre[3]}));
}

// Answered otherwise than it was said it would be, a waiting message still stops the run
// at its turn: what came after it, though made ready, is neither written nor counted.
TEST_P(MessagesSansDemander, UnArretAuMessageLaisseLesSuivants)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(4);
    EcrireOctets(partage / (ordre[2] + "/Bloque.tmp"), "");
    RepondeurScripte repondeur({Bouton::Annuler, Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].texte, occupe(ordre[2]));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(2, 2, 2));
    EXPECT_EQ(LireOctets(modeles(ordre[1])), Nouveau);
    EXPECT_EQ(LireOctets(modeles(ordre[3])), Ancien);
    EXPECT_EQ(sauves(), (std::vector<std::string> {ordre[0], ordre[1]}));
    EXPECT_EQ(fs::directory_iterator(partage / ordre[3])->path().filename(), "Modeles.ini");
}

// Each confirmation the same way, answered Oui: shown once the files before it are in
// place, its own not yet.
TEST_P(MessagesSansDemander, ChaqueConfirmationVientASonTour)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(3);
    form.CheckBoxConfirme->setChecked(true);
    std::vector<std::vector<std::string>> pendant;
    std::vector<bool> dejaPret;
    RepondeurScripte repondeur;
    for (std::size_t i = 0; i < ordre.size(); ++i)
        repondeur.ajouter(Bouton::Oui, [&, i] {
            dejaPret.push_back(pret(ordre[i]));
            pendant.emplace_back();
            for (const std::string &nom : ordre)
                pendant.back().push_back(LireOctets(modeles(nom)));
        });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 4u);
    for (std::size_t i = 0; i < ordre.size(); ++i) {
        EXPECT_EQ(repondeur.messages()[i].genre, GenreMessage::Confirmation);
        EXPECT_EQ(repondeur.messages()[i].sousParc, ordre[i]);
    }
    EXPECT_EQ(repondeur.messages()[3].texte, resume(3, 3, 3));
    EXPECT_EQ(pendant,
              (std::vector<std::vector<std::string>> {
                  {Ancien, Ancien, Ancien}, {Nouveau, Ancien, Ancien}, {Nouveau, Nouveau, Ancien}}));
    // Known to be Oui, a confirmation lets its file be made ready before it is shown.
    EXPECT_EQ(dejaPret, (std::vector<bool> {false, GetParam(), GetParam()}));
    EXPECT_EQ(sauves(), ordre);
}

INSTANTIATE_TEST_SUITE_P(, MessagesSansDemander, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ReponseConnue" : "Demandee"; });

// Two sous-parcs share one file through a link: whichever comes second meets the file
// whose rewrite waits, which is written first and then read as it now is.
TEST_F(LotEcritures, UnFichierEnAttenteRetrouveParUnLienEstEcritAvant)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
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

// One run's manifest as its writer left it: the share's line and, per entry, its fields
// and whether a "fait" line confirms that its file took its place.
struct Manifeste
{
    std::string enTete, partage, ordre;
    std::vector<std::vector<std::string>> entrees;
    std::vector<std::string> faits;
    bool fait(const std::string &copie) const { return std::count(faits.begin(), faits.end(), copie) == 1; }
};

Manifeste lireManifeste(const std::string &dossier)
{
    Manifeste m;
    std::istringstream texte(LireOctets(dossier + "/manifeste"));
    std::getline(texte, m.enTete);
    for (std::string ligne; std::getline(texte, ligne);) {
        std::vector<std::string> champs;
        std::istringstream decoupe(ligne);
        for (std::string champ; std::getline(decoupe, champ, '\t');)
            champs.push_back(champ);
        if (champs.size() == 2 && champs[0] == "partage")
            m.partage = champs[1];
        else if (champs.size() == 2 && champs[0] == "ordre")
            m.ordre = champs[1];
        else if (champs.size() == 2 && champs[0] == "fait")
            m.faits.push_back(champs[1]);
        else
            m.entrees.push_back(champs);
    }
    return m;
}

// The run folders under the state folder `etat`.
std::vector<std::string> dossiersExecutions(const std::string &etat)
{
    std::vector<std::string> dossiers;
    std::error_code erreur;
    for (const auto &e : fs::directory_iterator(etat + "/modeles-ini", erreur))
        dossiers.push_back(e.path());
    return dossiers;
}

// More sous-parcs than one batch holds: the flush of a batch goes on while the next is
// read, and its files are put in place later. A failure in a later batch is still shown
// at its turn, with every file read before it in place and counted, and Annuler there
// leaves every later one alone, whichever batch it was in; Oui goes on to the end.
TEST_F(LotEcritures, UneEcritureRateeDansUnLotSuivant)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    struct Cas
    {
        const char *nom;
        std::size_t rate; // its place in the run
        Bouton reponse;
    };
    for (const Cas c : {Cas {"second_lot_annuler", 70, Bouton::Annuler}, Cas {"troisieme_lot_oui", 150, Bouton::Oui},
                        Cas {"fin_du_premier_lot_annuler", 63, Bouton::Annuler}}) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire etatCas;
        ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
        fs::remove_all(partage.chemin());
        fs::create_directory(partage.chemin());
        const std::vector<std::string> ordre = sousParcs(200);
        echouerA(ordre[c.rate], EIO);
        std::vector<std::string> pendant;
        RepondeurScripte repondeur;
        repondeur.ajouter(c.reponse, [&] {
            for (const std::string &nom : ordre)
                pendant.push_back(LireOctets(modeles(nom)));
        });
        repondeur.ajouter(Bouton::Ok);
        form.ButtonOkClick();
        ecriture::crochetRemplacement = nullptr;

        const int n = int(ordre.size());
        const int rate = int(c.rate);
        ASSERT_EQ(repondeur.messages().size(), 2u) << repondeur.messages()[0].texte;
        EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[c.rate], EIO));
        ASSERT_EQ(pendant.size(), ordre.size());
        std::vector<std::string> attendus;
        for (std::size_t i = 0; i < ordre.size(); ++i) {
            EXPECT_EQ(pendant[i], i < c.rate ? Nouveau : Ancien) << "while the message is shown: " << ordre[i];
            const bool ecrit = i != c.rate && (i < c.rate || c.reponse == Bouton::Oui);
            EXPECT_EQ(LireOctets(modeles(ordre[i])), ecrit ? Nouveau : Ancien) << ordre[i];
            if (ecrit)
                attendus.push_back(ordre[i]);
        }
        if (c.reponse == Bouton::Oui)
            EXPECT_EQ(repondeur.messages()[1].texte, resume(n, n - 1, n));
        else
            EXPECT_EQ(repondeur.messages()[1].texte, resume(rate + 1, rate, rate + 1));
        EXPECT_EQ(sauves(etatCas.chemin()), attendus);
    }
}

// A file met again through a link after its own batch was handed to the flush, while
// that flush may still go on: it is put in place first, then read as it now is, and not
// taken for a file changed by another program.
TEST_F(LotEcritures, UnFichierDontLeLotSeFlusheRetrouveParUnLien)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(100);
    const std::string cible = ordre[10];
    const std::string lien = ordre[80];
    fs::remove(modeles(lien));
    fs::create_symlink("../" + cible + "/Modeles.ini", modeles(lien));
    RepondeurScripte repondeur({Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 1u) << repondeur.messages()[0].texte;
    EXPECT_EQ(repondeur.messages()[0].texte, resume(100, 99, 99));
    EXPECT_EQ(LireOctets(modeles(cible)), Nouveau);
    EXPECT_TRUE(fs::is_symlink(modeles(lien)));
}

// A file changed between its read and each of its rewrites being made ready (here just
// before each new content is begun) fails as changed once the tries are over, and nothing
// of it is kept: no saved copy, when its failure is shown or after, while the next file is
// saved and written as usual.
TEST_F(LotEcritures, UnFichierChangeAvantSaPreparationNeLaisseAucuneCopie)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(2);
    static std::string chemin;
    static bool ecrirePendant;
    static off_t suivante;
    chemin = modeles(ordre[0]);
    ecrirePendant = true;
    suivante = 0;
    ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int) {
        // The same size, other bytes each time (the case of one more letter, the line still
        // to be replaced): only their comparison tells.
        if (etape == ecriture::EtapeRemplacement::CreationTemporaire && ecrirePendant) {
            const int fd = ::open(chemin.c_str(), O_RDWR | O_CLOEXEC);
            char lettre = 0;
            const off_t position = suivante++ % off_t(std::strlen(Ancien));
            if (fd >= 0 && ::pread(fd, &lettre, 1, position) == 1) {
                lettre = char(lettre ^ 0x20);
                (void)!::pwrite(fd, &lettre, 1, position);
            }
            if (fd >= 0)
                ::close(fd);
        }
        return 0;
    };
    // What the run folders hold beyond their manifest and the copies their entries name.
    const auto enTrop = [&] {
        std::vector<std::string> noms;
        for (const std::string &dossier : dossiersExecutions(etat.chemin())) {
            const Manifeste m = lireManifeste(dossier);
            for (const auto &e : fs::directory_iterator(dossier)) {
                const std::string nom = e.path().filename();
                if (nom != "manifeste"
                    && std::none_of(m.entrees.begin(), m.entrees.end(),
                                    [&](const std::vector<std::string> &entree) { return entree.back() == nom; }))
                    noms.push_back(nom);
            }
        }
        return noms;
    };
    std::vector<std::string> pendant {"not shown"};
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        ecrirePendant = false;
        pendant = enTrop();
    });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();
    ecriture::crochetRemplacement = nullptr;

    ASSERT_EQ(repondeur.messages().size(), 2u) << repondeur.messages()[0].texte;
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[0], ErreurModifieDepuisLecture));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(2, 1, 2));
    EXPECT_EQ(pendant, std::vector<std::string> {});
    EXPECT_EQ(enTrop(), std::vector<std::string> {});
    const std::string reste = LireOctets(modeles(ordre[0]));
    EXPECT_TRUE(reste != Ancien && EgalSansCasse(reste, Ancien)) << reste;
    EXPECT_EQ(LireOctets(modeles(ordre[1])), Nouveau);
    EXPECT_EQ(sauves(), std::vector<std::string> {ordre[1]});
}

// A check after the exchange fails and the exchange back fails too: the new content is
// at the name, so the file is written, counted, confirmed in the manifest, and its saved
// copy, which holds the old bytes, stays. With a check failing alone, the old file is
// back and nothing of it is kept.
TEST_F(LotEcritures, UnEchangeQuiNePeutEtreDefaitCompteCommeEcrit)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    struct Cas
    {
        const char *nom;
        bool retourEchoue;
    };
    for (const Cas c : {Cas {"retour_echoue", true}, Cas {"retour_fait", false}}) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire etatCas;
        ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
        fs::remove_all(partage.chemin());
        fs::create_directory(partage.chemin());
        const std::vector<std::string> ordre = sousParcs(3);
        static ino_t cible;
        static bool retourEchoue;
        cible = inode(modeles(ordre[1]));
        retourEchoue = c.retourEchoue;
        ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int original) {
            struct stat etat;
            if (::fstat(original, &etat) != 0 || etat.st_ino != cible)
                return 0;
            if (etape == ecriture::EtapeRemplacement::ApresEchange)
                return EIO;
            return etape == ecriture::EtapeRemplacement::RetourEchange && retourEchoue ? EIO : 0;
        };
        RepondeurScripte repondeur({Bouton::Oui, Bouton::Ok});
        form.ButtonOkClick();
        ecriture::crochetRemplacement = nullptr;

        const std::vector<std::string> dossiers = dossiersExecutions(etatCas.chemin());
        ASSERT_EQ(dossiers.size(), 1u);
        const Manifeste m = lireManifeste(dossiers[0]);
        EXPECT_EQ(m.enTete, "modeles-ini\tsauvegarde\t3");
        EXPECT_EQ(m.ordre, "1");
        EXPECT_EQ(m.partage, partage.chemin());
        std::vector<std::string> confirmes;
        for (const auto &entree : m.entrees) {
            ASSERT_EQ(entree.size(), 6u);
            EXPECT_TRUE(m.fait(entree[5])) << entree[0] << " has no line saying it took its place";
            EXPECT_EQ(LireOctets(dossiers[0] + "/" + entree[5]), Ancien) << entree[0];
            confirmes.push_back(entree[0]);
        }
        if (c.retourEchoue) {
            ASSERT_EQ(repondeur.messages().size(), 1u) << repondeur.messages()[0].texte;
            EXPECT_EQ(repondeur.messages()[0].texte, resume(3, 3, 3));
            for (const std::string &nom : ordre)
                EXPECT_EQ(LireOctets(modeles(nom)), Nouveau) << nom;
            EXPECT_EQ(confirmes, ordre);
        } else {
            ASSERT_EQ(repondeur.messages().size(), 2u);
            EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[1], EIO));
            EXPECT_EQ(repondeur.messages()[1].texte, resume(3, 2, 3));
            EXPECT_EQ(LireOctets(modeles(ordre[1])), Ancien);
            EXPECT_EQ(confirmes, (std::vector<std::string> {ordre[0], ordre[2]}));
        }
    }
}

// A run whose only rewrite fails while it is made ready (its copy does not fit in the
// state folder's full disk) leaves no run folder behind, and the file as it was.
TEST_F(LotEcritures, UneExecutionQuiNEcritRienNeLaissePasDeDossier)
{
    if (!EstRoot())
        GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
    DossierTemporaire etatCas;
    const std::string echec = MonterTmpfsPrive(etatCas.chemin(), "size=64k");
    ASSERT_TRUE(echec.empty()) << echec;
    ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
    fs::create_directory(partage / "Gros");
    std::string contenu = "LocAppData\n";
    while (contenu.size() < 200000)
        contenu += "Cle=valeur de la ligne\n";
    EcrireOctets(modeles("Gros"), contenu);
    RepondeurScripte repondeur({Bouton::Oui, Bouton::Ok});
    form.ButtonOkClick();

    ASSERT_EQ(repondeur.messages().size(), 2u);
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture("Gros", ENOSPC));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(1, 0, 1));
    EXPECT_EQ(LireOctets(modeles("Gros")), contenu);
    EXPECT_EQ(dossiersExecutions(etatCas.chemin()), std::vector<std::string> {});
    ::umount2(etatCas.chemin().c_str(), MNT_DETACH);
}

// While the run goes on, its manifest is write-locked (an open-file-description lock),
// so that whoever tidies the saved runs leaves it alone; the lock goes with the run.
TEST_F(LotEcritures, LeManifesteEstVerrouillePendantLExecution)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const std::vector<std::string> ordre = sousParcs(2);
    EcrireOctets(partage / (ordre[1] + "/Bloque.tmp"), "");
    int pendant = -1;
    RepondeurScripte repondeur;
    repondeur.ajouter(Bouton::Oui, [&] {
        const std::vector<std::string> dossiers = dossiersExecutions(etat.chemin());
        if (dossiers.size() != 1)
            return;
        const int fd = ::open((dossiers[0] + "/manifeste").c_str(), O_RDWR | O_CLOEXEC);
        struct flock verrou = {};
        verrou.l_type = F_WRLCK;
        verrou.l_whence = SEEK_SET;
        pendant = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &verrou) != 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
    });
    repondeur.ajouter(Bouton::Ok);
    form.ButtonOkClick();

    EXPECT_EQ(pendant, EAGAIN) << "the manifest of the live run was not locked";
    const std::vector<std::string> dossiers = dossiersExecutions(etat.chemin());
    ASSERT_EQ(dossiers.size(), 1u);
    const int fd = ::open((dossiers[0] + "/manifeste").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &verrou), 0) << "still locked after the run";
    ::close(fd);
    const Manifeste m = lireManifeste(dossiers[0]);
    ASSERT_EQ(m.entrees.size(), 1u);
    EXPECT_TRUE(m.fait(m.entrees[0][5]));
}

// Where the state folder is on the file's file system but another mount of it, another
// btrfs subvolume or outside the file's XFS project tree, no name can be moved between
// them (EXDEV): the old bytes are always saved as a copy, private to the user, and the
// file is rewritten.
TEST_F(LotEcritures, LOriginalEstToujoursSauveParUneCopie)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    struct Cas
    {
        const char *nom;
        // Makes the share and state folders under `racine`; empty when done, else why not.
        std::function<std::string(const std::string &racine, std::string &partageCas, std::string &etatCas)> monter;
    };
    auto image = [](const std::string &racine, const std::string &mkfs) {
        const std::string img = racine + "/image", point = racine + "/fs";
        fs::create_directory(point);
        const std::string commande = "truncate -s 320M " + img + " && " + mkfs + " " + img
            + " >/dev/null 2>&1 && mount -o loop " + img + " " + point;
        return std::system(commande.c_str()) == 0 ? std::string() : "cannot make and mount: " + commande;
    };
    const Cas cas[] = {
        {"meme_montage",
         [](const std::string &racine, std::string &p, std::string &e) {
             p = racine + "/partage";
             e = racine + "/etat";
             return std::string();
         }},
        {"liaison",
         [](const std::string &racine, std::string &p, std::string &e) {
             fs::create_directory(racine + "/source");
             p = racine + "/partage";
             e = racine + "/etat";
             fs::create_directory(p);
             return MonterLiaisonPrivee(racine + "/source", p);
         }},
        {"autre_systeme",
         [](const std::string &racine, std::string &p, std::string &e) {
             p = racine + "/partage";
             e = racine + "/etat";
             fs::create_directory(e);
             return MonterTmpfsPrive(e, "size=1m");
         }},
        {"sous_volume_btrfs",
         [&](const std::string &racine, std::string &p, std::string &e) {
             std::string echec = image(racine, "mkfs.btrfs -q");
             if (!echec.empty())
                 return echec;
             p = racine + "/fs/partage";
             e = racine + "/fs/etat";
             if (std::system(("btrfs -q subvolume create " + p + " && btrfs -q subvolume create " + e).c_str()) != 0)
                 return std::string("btrfs subvolume create");
             return std::string();
         }},
        {"projet_xfs",
         [&](const std::string &racine, std::string &p, std::string &e) {
             std::string echec = image(racine, "mkfs.xfs -q");
             if (!echec.empty())
                 return echec;
             p = racine + "/fs/partage";
             e = racine + "/fs/etat";
             fs::create_directory(p);
             // A project tree: what is under it keeps its project, and nothing moves out.
             const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             struct fsxattr attributs = {};
             const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &attributs) == 0
                 && (attributs.fsx_projid = 42, attributs.fsx_xflags |= FS_XFLAG_PROJINHERIT,
                     ::ioctl(fd, FS_IOC_FSSETXATTR, &attributs) == 0);
             if (fd >= 0)
                 ::close(fd);
             return ok ? std::string() : std::string("FS_IOC_FSSETXATTR: ") + std::strerror(errno);
         }},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire racine;
        std::string partageCas, etatCas;
        if (std::string(c.nom) != "meme_montage" && !EstRoot()) {
            std::printf("[  SKIPPED ] %s: needs root to mount in a private mount namespace\n", c.nom);
            continue;
        }
        const std::string echec = c.monter(racine.chemin(), partageCas, etatCas);
        if (!echec.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.nom, echec.c_str());
            ::umount2((racine / "fs").c_str(), MNT_DETACH);
            continue;
        }
        fs::create_directories(partageCas + "/P");
        fs::create_directories(etatCas);
        EcrireOctets(partageCas + "/P/Modeles.ini", Ancien);
        ASSERT_EQ(::chmod((partageCas + "/P/Modeles.ini").c_str(), 0640), 0);
        ::setenv("XDG_STATE_HOME", etatCas.c_str(), 1);
        AccesTForm1::CheminPartage(form) = partageCas;
        RepondeurScripte repondeur({Bouton::Oui, Bouton::Ok});
        form.ButtonOkClick();

        ASSERT_EQ(repondeur.messages().size(), 1u) << repondeur.messages()[0].texte;
        EXPECT_EQ(repondeur.messages()[0].texte, resume(1, 1, 1));
        EXPECT_EQ(LireOctets(partageCas + "/P/Modeles.ini"), Nouveau);
        const std::vector<std::string> dossiers = dossiersExecutions(etatCas);
        ASSERT_EQ(dossiers.size(), 1u);
        const Manifeste m = lireManifeste(dossiers[0]);
        ASSERT_EQ(m.entrees.size(), 1u);
        EXPECT_TRUE(m.fait(m.entrees[0][5]));
        const std::string copie = dossiers[0] + "/" + m.entrees[0][5];
        EXPECT_EQ(LireOctets(copie), Ancien);
        struct stat etat = {};
        ASSERT_EQ(::stat(copie.c_str(), &etat), 0);
        EXPECT_EQ(etat.st_mode & 07777, 0600u);
        EXPECT_EQ(etat.st_nlink, 1u);
        ::umount2(partageCas.c_str(), MNT_DETACH);
        ::umount2(etatCas.c_str(), MNT_DETACH);
        ::umount2((racine / "fs").c_str(), MNT_DETACH);
    }
}

// A rewrite that waited behind others (in a batch, behind another sous-parc's message) is
// not put in place once its sous-parc was marked in use meanwhile: its marker is looked at
// again just before the exchange, under the guard. What a file on its own would have done
// is kept for its own question: a marker put while that is on screen does not stop it.
TEST_F(LotEcritures, UnMarqueurPoseApresLaLectureEmpecheLEcriture)
{
    struct Contexte
    {
        std::string racine; // the share's folder
        std::vector<std::string> ordre;
        RepondeurScripte &repondeur;
        std::function<void(const std::string &sousParc, int code)> echouerA;
        std::string bloque(std::size_t i) const { return racine + "/" + ordre[i] + "/Bloque.tmp"; }
        std::function<void()> marquer(std::size_t i) const
        {
            return [chemin = bloque(i)] { EcrireOctets(chemin, ""); };
        }
    };
    struct Cas
    {
        const char *nom;
        int n;
        bool confirmation;
        bool sansDemander;
        std::function<void(Contexte &)> preparer;
        std::function<std::vector<std::string>(const std::vector<std::string> &)> messages;
        std::vector<bool> ecrits;
        int lus, changes;
    };
    static std::string aMarquer;
    static ecriture::EtapeRemplacement etapeMarquee;
    const auto marquerA = [](ecriture::EtapeRemplacement etape) {
        return [etape](Contexte &c) {
            cibleEchec = inode(c.racine + "/" + c.ordre[1] + "/Modeles.ini");
            aMarquer = c.bloque(1);
            etapeMarquee = etape;
            ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement e, int original) {
                struct stat etat;
                if (e == etapeMarquee && ::fstat(original, &etat) == 0 && etat.st_ino == cibleEchec)
                    EcrireOctets(aMarquer, "");
                return 0;
            };
            c.repondeur.ajouter(Bouton::Oui);
        };
    };
    const auto marque = [](const std::string &sousParc) { return erreurEcriture(sousParc, ErreurSousParcMarque); };
    const auto confirmation = [](const std::string &sousParc) {
        return "Le fichier \"Modeles.ini\" du sous-parc \"" + sousParc + "\" va être modifié.\nConfirmer ?";
    };
    const Cas cas[] = {
        // Its rewrite waits in the batch while an earlier one's failure is on screen.
        {"pendant_l_erreur_d_un_autre",
         4,
         false,
         false,
         [](Contexte &c) {
             c.echouerA(c.ordre[0], EIO);
             c.repondeur.ajouter(Bouton::Oui, c.marquer(2));
             c.repondeur.ajouter(Bouton::Oui);
         },
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {erreurEcriture(o[0], EIO), marque(o[2]), resume(4, 2, 4)};
         },
         {false, true, false, true},
         4,
         4},
        // Read after a warning nobody is asked, and made ready before it is shown.
        {"pendant_un_message_differe",
         4,
         false,
         true,
         [](Contexte &c) {
             c.marquer(1)();
             c.repondeur.ajouter(Bouton::Oui, c.marquer(2));
             c.repondeur.ajouter(Bouton::Oui);
         },
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {"Le fichier Modeles.ini du sous-parc " + o[1]
                                                  + " est actuellement utilisé. Il sera ignoré.\nContinuer ?",
                                              marque(o[2]), resume(3, 2, 3)};
         },
         {true, false, false, true},
         3,
         3},
        // Between its batch's flush and its exchange: once guarded, and at the last step.
        {"garde_prise",
         3,
         false,
         false,
         marquerA(ecriture::EtapeRemplacement::OriginalOuvert),
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {marque(o[1]), resume(3, 2, 3)};
         },
         {true, false, true},
         3,
         3},
        {"avant_l_echange",
         3,
         false,
         false,
         marquerA(ecriture::EtapeRemplacement::AvantEchange),
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {marque(o[1]), resume(3, 2, 3)};
         },
         {true, false, true},
         3,
         3},
        // Marked while the failure of the one before it is shown, before its own question:
        // it is not asked about.
        {"avant_sa_question",
         2,
         true,
         false,
         [](Contexte &c) {
             c.echouerA(c.ordre[0], EIO);
             c.repondeur.ajouter(Bouton::Oui);
             c.repondeur.ajouter(Bouton::Oui, c.marquer(1));
             c.repondeur.ajouter(Bouton::Oui);
         },
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {confirmation(o[0]), erreurEcriture(o[0], EIO), marque(o[1]),
                                              resume(2, 0, 2)};
         },
         {false, false},
         2,
         2},
        // Marked while its own question is on screen: written, as a file on its own.
        {"pendant_sa_propre_question",
         2,
         true,
         false,
         [](Contexte &c) {
             c.repondeur.ajouter(Bouton::Oui, c.marquer(0));
             c.repondeur.ajouter(Bouton::Oui);
         },
         [&](const std::vector<std::string> &o) {
             return std::vector<std::string> {confirmation(o[0]), confirmation(o[1]), resume(2, 2, 2)};
         },
         {true, true},
         2,
         2},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire etatCas;
        ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
        fs::remove_all(partage.chemin());
        fs::create_directory(partage.chemin());
        form.CheckBoxConfirme->setChecked(c.confirmation);
        form.controles().sansDemander = c.sansDemander ? std::optional(Bouton::Oui) : std::nullopt;
        RepondeurScripte repondeur;
        Contexte contexte {partage.chemin(), sousParcs(c.n), repondeur,
                           [this](const std::string &sousParc, int code) { echouerA(sousParc, code); }};
        c.preparer(contexte);
        repondeur.ajouter(Bouton::Ok);
        form.ButtonOkClick();
        ecriture::crochetRemplacement = nullptr;

        const std::vector<std::string> &ordre = contexte.ordre;
        std::vector<std::string> textes;
        for (const auto &m : repondeur.messages())
            textes.push_back(m.texte);
        EXPECT_EQ(textes, c.messages(ordre));
        EXPECT_EQ(repondeur.reponsesRestantes(), 0u);
        std::vector<std::string> attendus;
        for (std::size_t i = 0; i < ordre.size(); ++i) {
            EXPECT_EQ(LireOctets(modeles(ordre[i])), c.ecrits[i] ? Nouveau : Ancien) << ordre[i];
            if (c.ecrits[i])
                attendus.push_back(ordre[i]);
        }
        EXPECT_EQ(sauves(etatCas.chemin()), attendus);
        for (const std::string &nom : ordre)
            for (const auto &e : fs::directory_iterator(partage / nom))
                EXPECT_TRUE(e.path().filename() == "Modeles.ini" || e.path().filename() == "Bloque.tmp")
                    << "left behind: " << e.path();
    }
}

// Another program that saves a new version of a file (its content and one more line, as
// an editor does) without pause: each try of its rewrite finds it changed, and after the
// last one the write error is shown; the file holds all the other program wrote. A file
// changed once between its read and its write is read again and written with the other
// program's line kept. Each is counted once, as read the last time.
TEST_F(LotEcritures, UnFichierChangeParUnAutreProgrammeEstReluEtReecrit)
{
    const std::vector<std::string> ordre = sousParcs(3);
    EcrireOctets(modeles(ordre[1]), "LocAppData\n");
    static std::string uneFois, sansCesse;
    static int appels;
    uneFois = modeles(ordre[0]);
    sansCesse = modeles(ordre[1]);
    appels = 0;

    // The other program, a process of its own: it saves again and again, its version with
    // one more line each time, until told to end. It never opens the file itself, so that
    // only its changes meet our rewrites.
    const std::string fin = etat / "fin";
    const std::string dossierAutre = partage / ordre[1];
    const char *const argv[] = {"sh",
                                "-c",
                                "cd \"$1\" || exit 1; c=LocAppData; i=0; while [ ! -e \"$2\" ]; do "
                                "c=\"$c\najout $i\"; printf '%s\\n' \"$c\" > .ajout && mv -f .ajout Modeles.ini "
                                "|| exit 1; i=$((i+1)); done",
                                "sh",
                                dossierAutre.c_str(),
                                fin.c_str(),
                                nullptr};
    pid_t autre = -1;
    ASSERT_EQ(::posix_spawnp(&autre, "sh", nullptr, nullptr, const_cast<char *const *>(argv), environ), 0);

    ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int) {
        if (etape != ecriture::EtapeRemplacement::CreationTemporaire)
            return 0;
        // Between the read of the first file and its write, once.
        if (appels++ == 0) {
            const int fd = ::open(uneFois.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, "\nligne d'un autre programme\n", 28);
                ::close(fd);
            }
        }
        // Whichever file is being rewritten, the other program saves its own at least once
        // more meanwhile: seen, not waited for a given time.
        struct stat avant = {}, apres = {};
        ::stat(sansCesse.c_str(), &avant);
        for (long i = 0; i < 100000000; ++i) {
            if (::stat(sansCesse.c_str(), &apres) == 0 && apres.st_ino != avant.st_ino)
                break;
            ::sched_yield();
        }
        return 0;
    };
    RepondeurScripte repondeur({Bouton::Oui, Bouton::Ok});
    form.ButtonOkClick();
    ecriture::crochetRemplacement = nullptr;
    EcrireOctets(fin, "");
    int statut = -1;
    ASSERT_EQ(::waitpid(autre, &statut, 0), autre);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut;

    ASSERT_EQ(repondeur.messages().size(), 2u) << repondeur.messages()[0].texte;
    EXPECT_EQ(repondeur.messages()[0].texte, erreurEcriture(ordre[1], ErreurModifieDepuisLecture));
    EXPECT_EQ(repondeur.messages()[1].texte, resume(3, 2, 3));
    EXPECT_EQ(LireOctets(modeles(ordre[0])), "SynLocAppData\r\nligne d'un autre programme\r\n");
    const std::string leur = LireOctets(modeles(ordre[1]));
    EXPECT_EQ(leur.rfind("LocAppData\najout 0\najout 1\n", 0), 0u) << leur;
    EXPECT_EQ(leur.find("Syn"), std::string::npos) << leur;
    EXPECT_EQ(LireOctets(modeles(ordre[2])), Nouveau);
    // Saved again with its new read: after the files made ready meanwhile, if any.
    std::vector<std::string> sauvesTries = sauves();
    std::sort(sauvesTries.begin(), sauvesTries.end());
    std::vector<std::string> ecrits {ordre[0], ordre[2]};
    std::sort(ecrits.begin(), ecrits.end());
    EXPECT_EQ(sauvesTries, ecrits);
    for (const std::string &nom : ordre)
        EXPECT_EQ(fs::directory_iterator(partage / nom)->path().filename(), "Modeles.ini") << "left behind in " << nom;
}

// A file confirmed by the operator and changed by another program after the answer: the
// Oui covers its new read when the same lines are replaced (the other program's change
// lies elsewhere); otherwise the question is asked again. Changed while the question was
// on screen, it is not written, as before: the operator judged the file as it was read.
TEST_F(LotEcritures, UneConfirmationNeCouvreQueLaMemeModification)
{
    // A file read as a flow keeps no line numbers: any change is asked about again.
    const char *variable = std::getenv("MODELES_TESTS_EN_FLUX");
    const bool enFlux = variable && std::string(variable) == "1";
    struct Cas
    {
        const char *nom;
        const char *ajout;
        bool pendantLaQuestion; // added while the question is on screen, else after the answer
        std::vector<Bouton> reponses; // to each confirmation
        int confirmations;
        int ecrits, changes;
        std::string contenu;
    };
    const Cas cas[] = {
        {"ajout_ailleurs",
         "Cle=valeur\n",
         false,
         {Bouton::Oui, Bouton::Oui},
         enFlux ? 2 : 1,
         1,
         1,
         "SynLocAppData\r\nCle=valeur\r\n"},
        {"autre_ligne_oui",
         "locappdata\n",
         false,
         {Bouton::Oui, Bouton::Oui},
         2,
         1,
         2,
         "SynLocAppData\r\nSynLocAppData\r\n"},
        {"autre_ligne_non", "locappdata\n", false, {Bouton::Oui, Bouton::Non}, 2, 0, 2, "LocAppData\nlocappdata\n"},
        {"pendant_la_question", "Cle=valeur\n", true, {Bouton::Oui}, 1, 0, 1, "LocAppData\nCle=valeur\n"},
    };
    static std::string chemin, ajout;
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire etatCas;
        ::setenv("XDG_STATE_HOME", etatCas.chemin().c_str(), 1);
        fs::remove_all(partage.chemin());
        fs::create_directory(partage.chemin());
        const std::vector<std::string> ordre = sousParcs(1);
        EcrireOctets(modeles(ordre[0]), "LocAppData\n");
        form.CheckBoxConfirme->setChecked(true);
        chemin = modeles(ordre[0]);
        ajout = c.ajout;
        const auto ajouter = [] {
            if (ajout.empty())
                return;
            const int fd = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, ajout.data(), ajout.size());
                ::close(fd);
            }
            ajout.clear();
        };
        if (!c.pendantLaQuestion)
            ecriture::crochetRemplacement = [](ecriture::EtapeRemplacement etape, int) {
                if (etape == ecriture::EtapeRemplacement::CreationTemporaire && !ajout.empty()) {
                    const int fd = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (fd >= 0) {
                        (void)!::write(fd, ajout.data(), ajout.size());
                        ::close(fd);
                    }
                    ajout.clear();
                }
                return 0;
            };
        RepondeurScripte repondeur;
        for (std::size_t i = 0; i < std::size_t(c.confirmations); ++i)
            repondeur.ajouter(c.reponses[i],
                              i == 0 && c.pendantLaQuestion ? std::function<void()>(ajouter) : std::function<void()>());
        if (c.pendantLaQuestion)
            repondeur.ajouter(Bouton::Oui);
        repondeur.ajouter(Bouton::Ok);
        form.ButtonOkClick();
        ecriture::crochetRemplacement = nullptr;

        const std::string question
            = "Le fichier \"Modeles.ini\" du sous-parc \"" + ordre[0] + "\" va être modifié.\nConfirmer ?";
        std::vector<std::string> attendus(std::size_t(c.confirmations), question);
        if (c.pendantLaQuestion)
            attendus.push_back(erreurEcriture(ordre[0], ErreurModifieDepuisLecture));
        attendus.push_back(resume(1, c.ecrits, c.changes));
        std::vector<std::string> textes;
        for (const auto &m : repondeur.messages())
            textes.push_back(m.texte);
        EXPECT_EQ(textes, attendus);
        EXPECT_EQ(LireOctets(modeles(ordre[0])), c.contenu);
        EXPECT_EQ(sauves(etatCas.chemin()),
                  c.ecrits ? std::vector<std::string> {ordre[0]} : std::vector<std::string> {});
    }
}

} // namespace
