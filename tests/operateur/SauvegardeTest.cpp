/*
 * Tests the backup runs that Executer or the window's OK button leave under the share. One test
 * checks that the manifest keeps odd names and bytes exactly and that hashes match an outside
 * sha256sum. Another checks that a write fault where the originals go is shown, logged and leaves
 * no partial copy. A third checks that runs are listed in order and that foreign entries are
 * ignored. Each test builds its own PartageEtEtat, so nothing carries over between tests.
 */
#include "AccesTForm1.h"
#include "DroitsDeReecriture.h"

#include "JournalPrive.h"
#include "Partage.h"
#include "app/qt/Fenetre.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/TexteAffichable.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

// The hash as another program computes it.
std::string Sha256sum(const std::string &chemin)
{
    // sha256sum prints 64 hex digits followed by a file marker; reading exactly 64 bytes keeps
    // only the hash. When popen fails, n is 0 and the result is empty.
    std::string commande = "sha256sum < '" + chemin + "'";
    FILE *tube = ::popen(commande.c_str(), "r");
    char tampon[65] = {};
    const std::size_t n = tube ? std::fread(tampon, 1, 64, tube) : 0;
    if (tube)
        ::pclose(tube);
    return std::string(tampon, n);
}

// Names and paths are any bytes: tabs, line feeds, percent signs and bytes above 127 too.
TEST(Sauvegarde, le_manifeste_garde_chaque_fichier_tel_qu_il_etait)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    PartageEtEtat p;
    const std::string noms[] = {"Réception", "a\tb", "ligne\nsuite", "100%", "\x01\x7F\xFF"};
    // A length of 27 keeps every byte past the embedded NUL, which a plain C-string constructor
    // would drop at "\n".
    const std::string contenu = std::string("[Modeles]\r\nLocAppData\n\0fin", 27);
    for (const std::string &nom : noms)
        p.sousParc(nom, contenu + nom);

    // One run over five sub-parks must give exactly one run folder with five manifest entries.
    Executer(p.partage.chemin());

    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 1u);
    std::vector<FichierSauvegarde> fichiers;
    ASSERT_TRUE(LireExecution(executions[0], fichiers, p.executions())) << DerniereErreur();
    ASSERT_EQ(fichiers.size(), std::size(noms));
    for (const std::string &nom : noms) {
        SCOPED_TRACE(nom);
        const auto f = std::find_if(fichiers.begin(), fichiers.end(),
                                    [&](const FichierSauvegarde &f) { return f.sousParc == nom; });
        ASSERT_NE(f, fichiers.end());
        EXPECT_EQ(f->chemin, p.modeles(nom));
        EXPECT_EQ(f->tailleOriginale, contenu.size() + nom.size());
        // f->copie is relative to the run folder, so it is joined under executions()/run name.
        const std::string copie = p.executions() + "/" + executions[0] + "/" + f->copie;
        EXPECT_EQ(LireOctets(copie), contenu + nom);
        // The original hash is checked against the copy because that copy holds the bytes before
        // the run rewrote the file.
        EXPECT_EQ(f->empreinteOriginale, Sha256sum(copie));
        EXPECT_EQ(f->empreinteNouvelle, Sha256sum(p.modeles(nom)));
        std::string octets;
        ASSERT_TRUE(LireCopie(executions[0], *f, octets, p.executions()));
        EXPECT_EQ(octets, contenu + nom);
    }

    // A line cut short by a crash is not a file; a damaged line is a damaged manifest.
    const std::string manifeste = p.executions() + "/" + executions[0] + "/manifeste";
    const std::string entier = LireOctets(manifeste);
    // A trailing fragment with no line feed stands for a write cut off by a crash. LireExecution
    // must skip it and still return the five complete files.
    EcrireOctets(manifeste, entier + "Coupé\t/srv/parc/Coup");
    ASSERT_TRUE(LireExecution(executions[0], fichiers, p.executions()));
    EXPECT_EQ(fichiers.size(), std::size(noms));
    // A full line that ends in a line feed but does not parse must fail the whole read with
    // EBADMSG.
    EcrireOctets(manifeste, entier + "Abîmé\t/srv/parc/Abîmé/Modeles.ini\t12\n");
    EXPECT_FALSE(LireExecution(executions[0], fichiers, p.executions()));
    EXPECT_EQ(DerniereErreur(), EBADMSG);
}

// A real fault where the originals go: the file is not written, the write error is shown
// with the fault's own text, and no copy is left half made.
TEST(Sauvegarde, une_sauvegarde_impossible_est_une_erreur_d_ecriture)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    struct Cas
    {
        const char *nom;
        // Cases with racine set are skipped when JournalPriveIndisponible reports a reason,
        // because they mount filesystems or change ownership.
        bool racine; // needs root and the private mount namespace
        int code;
        std::function<void(const std::string &etat)> preparer;
    };
    const Cas cas[] = {
        {"etat_sous_un_fichier", false, ENOTDIR,
         [](const std::string &etat) { EcrireOctets(etat + "/modeles-ini", "x"); }},
        {"etat_plein", true, ENOSPC,
         [](const std::string &etat) { ASSERT_EQ(::mount("tmpfs", etat.c_str(), "tmpfs", 0, "size=16k"), 0); }},
        {"etat_en_lecture_seule", true, EROFS,
         [](const std::string &etat) { ASSERT_EQ(::mount("tmpfs", etat.c_str(), "tmpfs", MS_RDONLY, nullptr), 0); }},
        // Another user's folder (root run with sudo -E): what is kept there could be changed
        // behind the run's back.
        {"etat_d_un_autre", true, EPERM,
         [](const std::string &etat) {
             const std::string dossier = etat + "/modeles-ini";
             ASSERT_EQ(::mkdir(dossier.c_str(), 0700), 0);
             ASSERT_EQ(::chown(dossier.c_str(), 65534, 65534), 0);
         }},
    };
    // The 256 KiB body is far larger than the 16k tmpfs, so the ENOSPC case cannot fit a copy.
    const std::string grand = "LocAppData\n" + std::string(256 * 1024, 'x');
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        if (c.racine && !JournalPriveIndisponible().empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.nom, JournalPriveIndisponible().c_str());
            continue;
        }
        PartageEtEtat p;
        p.sousParc("P1", grand);
        c.preparer(p.etat.chemin());
        // Drains earlier log messages, so the later LireJournal sees only what this click logged.
        LireJournal();

        Fenetre fenetre;
        AccesTForm1::CheminPartage(fenetre) = p.partage.chemin();
        fenetre.CheckBoxLocalAppData->setChecked(true);
        fenetre.CheckBoxConfirme->setChecked(false);
        // The scripted answers are Yes to the "Continuer ?" error and Ok to the second message, so
        // exactly two boxes are expected.
        RepondeurScripte repondeur({Bouton::Oui, Bouton::Ok});
        fenetre.ButtonOkClick();

        ASSERT_EQ(repondeur.messages().size(), 2u);
        EXPECT_EQ(repondeur.messages()[0].texte,
                  "Erreur en écrivant le fichier Modeles.ini du sous-parc P1\n" + TexteErreurSysteme(c.code)
                      + "\nContinuer ?");
        EXPECT_EQ(repondeur.messages()[0].genre, GenreMessage::Erreur);
        // The original must be untouched, so a failed backup never lets the rewrite go ahead.
        EXPECT_EQ(LireOctets(p.modeles("P1")), grand);
        EXPECT_EQ(AccesTForm1::NbFichiersModifies(fenetre), 0);
        std::error_code ignore;
        // Errors from the iterator are ignored, because a run folder may never have been created
        // in these cases.
        for (const auto &e : fs::recursive_directory_iterator(p.executions(), ignore))
            EXPECT_NE(e.path().extension(), ".original") << "a partial copy is left: " << e.path();
        if (JournalPriveIndisponible().empty()) {
            const std::vector<MessageJournal> messages = LireJournal();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const MessageJournal &m) {
                return m.niveau == LOG_ERR && m.texte.find(TexteErreurSysteme(c.code)) != std::string::npos;
            }));
        }
        // Only the mounted cases are detached. The EPERM case made a plain directory, so it has
        // nothing to unmount.
        if (c.racine && c.code != EPERM)
            ::umount2(p.etat.chemin().c_str(), MNT_DETACH);
    }
}

TEST(Sauvegarde, les_executions_listees_dans_l_ordre_sans_dossier_etranger)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    PartageEtEtat p;
    std::vector<Execution> executions;
    // When the runs folder does not exist yet, listing succeeds with an empty list rather than
    // failing.
    ASSERT_TRUE(ListerExecutions(executions, p.executions())) << "no folder yet is no run";
    EXPECT_TRUE(executions.empty());

    p.sousParc("A", "LocAppData");
    p.sousParc("B", "LocAppData");
    Executer(p.partage.chemin());
    p.sousParc("C", "LocAppData");
    Executer(p.partage.chemin());
    // A directory whose name is not a run name, and a loose file, must both be left out of the
    // listing.
    fs::create_directory(p.executions() + "/pas-une-execution");
    EcrireOctets(p.executions() + "/notes.txt", "");

    ASSERT_TRUE(ListerExecutions(executions, p.executions()));
    ASSERT_EQ(executions.size(), 2u);
    // Runs come back sorted by name, so the first Executer's run comes first. That run counted A
    // and B, and the second counted only C.
    EXPECT_LT(executions[0].nom, executions[1].nom);
    EXPECT_EQ(executions[0].nombreFichiers, 2u);
    EXPECT_EQ(executions[1].nombreFichiers, 1u);
    const std::time_t maintenant = std::time(nullptr);
    EXPECT_LE(std::abs(maintenant - executions[1].date), 60) << "the date is read from the name, in UTC";
}

} // namespace
