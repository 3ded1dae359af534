/*
 * Runs `TraiteSousParc` once per entry of the `cas` table. Each entry builds a sous-parc folder in
 * a fresh share and scripts the answers to the messages the call raises. It then compares the
 * messages, the result, the three counters and the file against what the entry expects. `SousParc`
 * carries the folder's paths and an optional holder that keeps a fault alive until the call
 * returns. Each `Attendu` says the exact text, kind and buttons of one message, in the order the
 * messages are raised.
 */
#include "AccesTForm1.h"
#include "AttributsDosSamba.h"
#include "AutreProcessus.h"
#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"
#include "RepondeurScripte.h"
#include "TForm1DeTest.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace plateforme;
using namespace std::string_literals;
namespace fs = std::filesystem;
using Reponses = std::deque<RepondeurScripte::Reponse>;

namespace {

// The cases expect this text whenever Bloque.tmp exists, even when Modeles.ini is absent, and
// nothing is then read or counted.
std::string enCours(const std::string &nom)
{
    return "Le fichier Modeles.ini du sous-parc " + nom + " est actuellement utilisé. Il sera ignoré.\nContinuer ?";
}
std::string absent(const std::string &nom)
{
    return "Le fichier Modeles.ini du sous-parc " + nom + " n'existe pas encore.\nContinuer ?";
}
// The system part comes from `TexteErreurSysteme`, so the expectation follows whatever wording the
// platform gives the code.
std::string erreurLecture(const std::string &nom, int code)
{
    return "Erreur en lisant le fichier Modeles.ini du sous-parc " + nom + "\n" + TexteErreurSysteme(code)
        + "\nContinuer ?";
}
std::string confirmation(const std::string &nom)
{
    return "Le fichier \"Modeles.ini\" du sous-parc \"" + nom + "\" va être modifié.\nConfirmer ?";
}
std::string erreurEcriture(const std::string &nom, int code)
{
    return "Erreur en écrivant le fichier Modeles.ini du sous-parc " + nom + "\n" + TexteErreurSysteme(code)
        + "\nContinuer ?";
}

// Errors and warnings offer Oui or Annuler; only the confirmation before a write adds Non.
const Boutons OuiAnnuler = Bouton::Oui | Bouton::Annuler;
const Boutons OuiNonAnnuler = Bouton::Oui | Bouton::Non | Bouton::Annuler;

struct Attendu
{
    std::string texte;
    GenreMessage genre;
    Boutons boutons;
};

// The sous-parc folder as a test leaves it, and what keeps a fault alive during the call.
struct SousParc
{
    std::string dossier;
    std::string modeles() const { return dossier + "/Modeles.ini"; }
    std::string bloque() const { return dossier + "/Bloque.tmp"; }
    // A `shared_ptr<void>` can own any object, here an `AutreProcessus` holding the file open. The
    // test body resets it right after the call so the hold covers the call and nothing after.
    std::shared_ptr<void> enCoursDUtilisation = {};
};

// Of these eleven lines, only the three that are exactly LocAppData in any case count as changes,
// whether they end in CRLF, a lone CR or LF. Lines with a leading space, trailing space, tab,
// "=1", a prefix, a suffix or a letter missing stay as they are. In the rewrite every line ends in
// CRLF, including the last, which had no ending.
constexpr const char *TroisLignes = "[Modeles]\nLocAppData\r\nlocappdata\rLOCAPPDATA\n LocAppData\nLocAppData \n"
                                    "LocAppData=1\n\tLocAppData\nSynLocAppData\nLocAppDat\nLocAppDataX";
constexpr const char *TroisLignesReecrites = "[Modeles]\r\nSynLocAppData\r\nSynLocAppData\r\nSynLocAppData\r\n"
                                             " LocAppData\r\nLocAppData \r\nLocAppData=1\r\n\tLocAppData\r\n"
                                             "SynLocAppData\r\nLocAppDat\r\nLocAppDataX\r\n";

// `lus`, `ecrits` and `changes` are added to the counters, which start at 10, 20 and 30.
// `resultat` is false only where the user answers Annuler.
struct Cas
{
    const char *nom;
    std::string nomSousParc;
    std::function<void(SousParc &)> preparer;
    bool action;
    bool avecConfirmation;
    std::function<Reponses(SousParc &)> reponses;
    std::function<std::vector<Attendu>(const std::string &nom)> messages;
    bool resultat;
    int lus, ecrits, changes;
    // The file's content afterwards; empty: as prepared.
    std::string contenuFinal = {};
};

void modeles(SousParc &p, const std::string &contenu) { EcrireOctets(p.modeles(), contenu); }

const Cas cas[] = {
    {"en_cours_oui", "P1",
     [](SousParc &p) {
         // Bloque.tmp marks the sous-parc as in use, so its Modeles.ini is not read at all.
         modeles(p, "LocAppData");
         EcrireOctets(p.bloque(), "");
     },
     true, true, [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{enCours(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     true, 0, 0, 0},
    {"en_cours_annuler", "P1",
     [](SousParc &p) {
         modeles(p, "LocAppData");
         EcrireOctets(p.bloque(), "");
     },
     true, true, [](SousParc &) { return Reponses {Bouton::Annuler}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{enCours(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     false, 0, 0, 0},
    {"en_cours_sans_modeles", "P1", [](SousParc &p) { EcrireOctets(p.bloque(), ""); }, true, true,
     [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{enCours(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     true, 0, 0, 0},
    {"absent_annuler", "P1", [](SousParc &) {}, true, true, [](SousParc &) { return Reponses {Bouton::Annuler}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{absent(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     false, 0, 0, 0},
    {"dossier_nomme_modeles", "P1", [](SousParc &p) { fs::create_directory(p.modeles()); }, true, true,
     [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         // A directory named Modeles.ini draws the same message as a missing file and counts
         // nothing.
         return std::vector<Attendu> {{absent(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     true, 0, 0, 0},
    {"lecture_impossible", "P1",
     [](SousParc &p) {
         modeles(p, "LocAppData");
         // Another process holding the file open for writing makes the read fail with EBUSY. Oui
         // continues with the result still true and no counter moved.
         p.enCoursDUtilisation = std::make_shared<AutreProcessus>(p.modeles(), O_WRONLY);
     },
     true, true, [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{erreurLecture(n, EBUSY), GenreMessage::Erreur, OuiAnnuler}};
     },
     true, 0, 0, 0},
    {"action_decochee", "P1", [](SousParc &p) { modeles(p, "LocAppData"); }, false, true,
     [](SousParc &) { return Reponses {}; }, [](const std::string &) { return std::vector<Attendu> {}; }, true, 1, 0,
     0},
    {"rien_a_remplacer", "P1", [](SousParc &p) { modeles(p, "SynLocAppData\n LocAppData\nLocAppData=x"); }, true, true,
     [](SousParc &) { return Reponses {}; }, [](const std::string &) { return std::vector<Attendu> {}; }, true, 1, 0,
     0},
    {"fichier_vide", "P1", [](SousParc &p) { modeles(p, ""); }, true, true, [](SousParc &) { return Reponses {}; },
     [](const std::string &) { return std::vector<Attendu> {}; }, true, 1, 0, 0},
    {"confirme_oui", "P1", [](SousParc &p) { modeles(p, TroisLignes); }, true, true,
     [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         // With Oui the file is read, written and its three lines counted. With Non below, the
         // lines are still counted but nothing is written. Annuler also makes the result false.
         return std::vector<Attendu> {{confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler}};
     },
     true, 1, 1, 3, TroisLignesReecrites},
    {"confirme_non", "P1", [](SousParc &p) { modeles(p, TroisLignes); }, true, true,
     [](SousParc &) { return Reponses {Bouton::Non}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler}};
     },
     true, 1, 0, 3},
    {"confirme_annuler", "P1", [](SousParc &p) { modeles(p, TroisLignes); }, true, true,
     [](SousParc &) { return Reponses {Bouton::Annuler}; },
     [](const std::string &n) {
         return std::vector<Attendu> {{confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler}};
     },
     false, 1, 0, 3},
    {"sans_confirmation", "P1", [](SousParc &p) { modeles(p, "texte\nLocAppData"); }, true, false,
     [](SousParc &) { return Reponses {}; }, [](const std::string &) { return std::vector<Attendu> {}; }, true, 1, 1, 1,
     "texte\r\nSynLocAppData\r\n"},
    {"cr_puis_crlf", "P1", [](SousParc &p) { modeles(p, "texte\r\r\nLocAppData"); }, true, false,
     [](SousParc &) { return Reponses {}; }, [](const std::string &) { return std::vector<Attendu> {}; }, true, 1, 1, 1,
     "texte\r\n\r\nSynLocAppData\r\n"},
    // Marked read-only by a Windows client: the bits say writable, so the text says why.
    {"lecture_seule_windows", "P1",
     [](SousParc &p) {
         modeles(p, "LocAppData");
         PoserAttributsDos(p.modeles(), ValeurAttributsDos(0x21));
     },
     true, false, [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         // The mode bits allow writing, so the message names the Windows attribute instead of a
         // system error. The three changes are counted but no write is.
         return std::vector<Attendu> {
             {"Erreur en écrivant le fichier Modeles.ini du sous-parc " + n
                  + "\nLe fichier est en lecture seule pour les clients Windows (attribut lecture seule)\nContinuer ?",
              GenreMessage::Erreur, OuiAnnuler}};
     },
     true, 1, 0, 1},
    {"ecriture_impossible_oui", "P1", [](SousParc &p) { modeles(p, "LocAppData"); }, true, true,
     [](SousParc &p) {
         // The first Oui is paired with an action that opens the file for reading in another
         // process. The write that follows fails with EBUSY while the holder lives.
         return Reponses {
             {Bouton::Oui, [&p] { p.enCoursDUtilisation = std::make_shared<AutreProcessus>(p.modeles(), O_RDONLY); }},
             Bouton::Oui};
     },
     [](const std::string &n) {
         return std::vector<Attendu> {{confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler},
                                      {erreurEcriture(n, EBUSY), GenreMessage::Erreur, OuiAnnuler}};
     },
     true, 1, 0, 1},
    {"ecriture_impossible_annuler", "P1", [](SousParc &p) { modeles(p, "LocAppData"); }, true, true,
     [](SousParc &p) {
         return Reponses {
             {Bouton::Oui, [&p] { p.enCoursDUtilisation = std::make_shared<AutreProcessus>(p.modeles(), O_RDONLY); }},
             Bouton::Annuler};
     },
     [](const std::string &n) {
         return std::vector<Attendu> {{confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler},
                                      {erreurEcriture(n, EBUSY), GenreMessage::Erreur, OuiAnnuler}};
     },
     false, 1, 0, 1},
    // Someone else saves the file while the confirmation waits: their version stays.
    {"change_pendant_confirmation", "P1", [](SousParc &p) { modeles(p, "LocAppData"); }, true, true,
     [](SousParc &p) {
         // The file is rewritten by someone else during the confirmation. The write is refused
         // with `ErreurModifieDepuisLecture`, and their content is the expected final one.
         return Reponses {{Bouton::Oui, [&p] { modeles(p, "LocAppData\nleur ajout"); }}, Bouton::Oui};
     },
     [](const std::string &n) {
         return std::vector<Attendu> {
             {confirmation(n), GenreMessage::Confirmation, OuiNonAnnuler},
             {erreurEcriture(n, ErreurModifieDepuisLecture), GenreMessage::Erreur, OuiAnnuler}};
     },
     true, 1, 0, 1, "LocAppData\nleur ajout"},
    // The same size and the modification time put back: still seen, and said in our words.
    {"change_meme_taille_pendant_confirmation", "P1", [](SousParc &p) { modeles(p, "LocAppData"); }, true, true,
     [](SousParc &p) {
         return Reponses {{Bouton::Oui,
                           [&p] {
                               // Zeroed so that a failed `stat` leaves defined times rather than
                               // garbage.
                               struct stat avant = {};
                               ::stat(p.modeles().c_str(), &avant);
                               // "LocAppDatX" has the same ten bytes as "LocAppData". Once the
                               // times are restored, neither size nor modification time tells the
                               // files apart; only the content does.
                               modeles(p, "LocAppDatX");
                               const timespec temps[2] = {avant.st_atim, avant.st_mtim};
                               ::utimensat(AT_FDCWD, p.modeles().c_str(), temps, 0);
                           }},
                          Bouton::Oui};
     },
     [](const std::string &) {
         // The name and the error text are written out here rather than built by the helpers, so
         // the exact wording is checked.
         return std::vector<Attendu> {{confirmation("P1"), GenreMessage::Confirmation, OuiNonAnnuler},
                                      {"Erreur en écrivant le fichier Modeles.ini du sous-parc P1\n"
                                       "Le fichier a été modifié par un autre programme depuis sa lecture\nContinuer ?",
                                       GenreMessage::Erreur, OuiAnnuler}};
     },
     true, 1, 0, 1, "LocAppDatX"},
    {"nom_avec_balises", "<b>gras<i>", [](SousParc &) {}, true, true, [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &n) {
         // Tags in the name reach the text unchanged rather than being interpreted or stripped.
         return std::vector<Attendu> {{absent(n), GenreMessage::Avertissement, OuiAnnuler}};
     },
     true, 0, 0, 0},
    {"nom_octet_invalide", "caf\xE9", [](SousParc &) {}, true, true, [](SousParc &) { return Reponses {Bouton::Oui}; },
     [](const std::string &) {
         // A name that is not valid UTF-8 is expected in the text with its byte written as a
         // backslash escape.
         return std::vector<Attendu> {{absent("caf\\xE9"), GenreMessage::Avertissement, OuiAnnuler}};
     },
     true, 0, 0, 0},
};

class TraiteSousParc : public ::testing::TestWithParam<Cas>
{
};

TEST_P(TraiteSousParc, MessagesCompteursEtFichier)
{
    // Skipped on hosts where the rights needed to rewrite the files are missing.
    SAUTER_SANS_DROIT_DE_REECRITURE();
    const Cas &c = GetParam();
    DossierTemporaire partage;
    SousParc parc {partage / c.nomSousParc};
    fs::create_directory(parc.dossier);
    c.preparer(parc);
    // Recorded before the call, this is the expected final content when the case gives none. It is
    // empty when no regular file exists.
    const std::string avant = fs::is_regular_file(parc.modeles()) ? LireOctets(parc.modeles()) : "";
    // Compared after the call: the marker must neither appear nor vanish.
    const bool marqueur = fs::exists(parc.bloque());

    TForm1DeTest form;
    form.CheckBoxLocalAppData->setChecked(c.action);
    // Non-zero starting values show that the call adds to the counters rather than resetting them.
    AccesTForm1::DefinirCompteurs(form, 10, 20, 30);
    // `parc` is passed by reference, so actions paired with answers can set its fault holder
    // during the call.
    RepondeurScripte repondeur(c.reponses(parc));

    const bool resultat = AccesTForm1::TraiteSousParc(form, c.nomSousParc, Chemin(parc.modeles()),
                                                      Chemin(parc.bloque()), c.avecConfirmation);
    // Releases any other process's hold before the file is read back.
    parc.enCoursDUtilisation.reset();

    EXPECT_EQ(resultat, c.resultat);
    const std::vector<Attendu> attendus = c.messages(c.nomSousParc);
    // A fatal check here stops the loop below from indexing past the shorter list.
    ASSERT_EQ(repondeur.messages().size(), attendus.size());
    for (std::size_t i = 0; i < attendus.size(); ++i) {
        EXPECT_EQ(repondeur.messages()[i].texte, attendus[i].texte);
        EXPECT_EQ(repondeur.messages()[i].genre, attendus[i].genre) << attendus[i].texte;
        EXPECT_TRUE(repondeur.messages()[i].boutons == attendus[i].boutons) << attendus[i].texte;
    }
    // Each scripted answer must have been asked for; leftover answers mean a message was not
    // raised.
    EXPECT_EQ(repondeur.reponsesRestantes(), 0u);
    EXPECT_EQ(AccesTForm1::NbFichiers(form), 10 + c.lus);
    EXPECT_EQ(AccesTForm1::NbFichiersModifies(form), 20 + c.ecrits);
    EXPECT_EQ(AccesTForm1::NbChangements(form), 30 + c.changes);
    // Skipped when Modeles.ini is absent or a directory.
    if (fs::is_regular_file(parc.modeles())) {
        EXPECT_EQ(LireOctets(parc.modeles()), c.contenuFinal.empty() ? avant : c.contenuFinal);
    }
    EXPECT_EQ(fs::exists(parc.bloque()), marqueur) << "the marker is never created or removed";
    if (marqueur) {
        // An existing marker must also keep its empty content.
        EXPECT_EQ(LireOctets(parc.bloque()), "");
    }
}

// Test names come from `nom`, which is why every name uses only letters and underscores.
INSTANTIATE_TEST_SUITE_P(Cas, TraiteSousParc, ::testing::ValuesIn(cas),
                         [](const auto &info) { return std::string(info.param.nom); });

} // namespace
