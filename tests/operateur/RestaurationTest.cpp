#include "AutreProcessus.h"
#include "JournalPrive.h"
#include "Partage.h"
#include "Programme.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/TexteAffichable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lignes(const std::string &texte)
{
    std::vector<std::string> lignes;
    std::size_t debut = 0;
    for (std::size_t fin; (fin = texte.find('\n', debut)) != std::string::npos; debut = fin + 1)
        lignes.push_back(texte.substr(debut, fin - debut));
    return lignes;
}

bool Contient(const std::vector<std::string> &lignes, const std::string &ligne)
{
    return std::find(lignes.begin(), lignes.end(), ligne) != lignes.end();
}

mode_t Permissions(const std::string &chemin)
{
    struct stat etat
    {
    };
    ::stat(chemin.c_str(), &etat);
    return etat.st_mode & 07777;
}

// How the restore names a sous-parc's file, in the same locale as the executable.
std::string Quoi(const PartageEtEtat &p, const std::string &sousParc)
{
    return "sous-parc " + TexteAffichable(sousParc) + " (" + TexteAffichable(p.modeles(sousParc)) + ")";
}

// What happens to one sous-parc after the run, and what --restaurer must then do.
struct Cas
{
    std::string sousParc;
    std::string original;
    std::function<void(const PartageEtEtat &, const std::string &execution, std::shared_ptr<void> &)> apres;
    std::string raison; // why it is not restored; empty: restored to the original bytes
};

// The real run, then the real executable's --lister-executions and --restaurer on it.
TEST(Restauration, remet_les_originaux_sous_les_gardes_d_une_ecriture)
{
    PartageEtEtat p;
    auto rien = [](const PartageEtEtat &, const std::string &, std::shared_ptr<void> &) {};
    const Cas cas[] = {
        {"Réception", "[Modeles]\nLocAppData\nfin", rien, ""},
        {"Nul", std::string("a\0b\rLOCAPPDATA\r\n\xE9t\xE9", 19), rien, ""},
        {"Changé", "LocAppData\n",
         [](const PartageEtEtat &p, const std::string &, std::shared_ptr<void> &) {
             EcrireOctets(p.modeles("Changé"), "SynLocAppData\r\najouté depuis\r\n");
         },
         "le fichier a été modifié depuis l'exécution"},
        {"Bloqué", "LocAppData\n",
         [](const PartageEtEtat &p, const std::string &, std::shared_ptr<void> &) {
             EcrireOctets(p.partage / "Bloqué/Bloque.tmp", "");
         },
         "le sous-parc est actuellement utilisé"},
        {"Supprimé", "LocAppData\n",
         [](const PartageEtEtat &p, const std::string &, std::shared_ptr<void> &) {
             fs::remove(p.modeles("Supprimé"));
         },
         "erreur en lisant le fichier : " + TexteErreurSysteme(ENOENT)},
        {"Ouvert", "LocAppData\n",
         [](const PartageEtEtat &p, const std::string &, std::shared_ptr<void> &garde) {
             garde = std::make_shared<AutreProcessus>(p.modeles("Ouvert"), O_WRONLY);
         },
         "erreur en lisant le fichier : " + TexteErreurSysteme(EBUSY)},
        {"Altéré", "LocAppData\naltéré\n",
         [](const PartageEtEtat &p, const std::string &execution, std::shared_ptr<void> &) {
             for (const auto &e : fs::directory_iterator(p.executions() + "/" + execution)) {
                 if (e.path().extension() == ".original" && LireOctets(e.path()) == "LocAppData\naltéré\n")
                     EcrireOctets(e.path(), "LocAppData\naltérée\n");
             }
         },
         "copie d'origine altérée"},
    };
    for (const Cas &c : cas)
        p.sousParc(c.sousParc, c.original);
    fs::permissions(p.modeles("Réception"), fs::perms(0640));
    p.sousParc("Intact", "SynLocAppData\r\n");
    std::map<std::string, mode_t> modes;
    for (const Cas &c : cas)
        modes[p.modeles(c.sousParc)] = Permissions(p.modeles(c.sousParc));
    LireJournal();

    Executer(p.partage.chemin());

    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 1u);
    const std::string &execution = executions[0];
    EXPECT_EQ(Permissions(p.executions()), 0700u);
    EXPECT_EQ(Permissions(p.executions() + "/" + execution), 0700u);
    EXPECT_EQ(Permissions(p.executions() + "/" + execution + "/manifeste"), 0600u);
    // Each original is a private copy, or the replaced file itself with its own permissions
    // and no other name: the run's folder is what keeps it private.
    std::vector<FichierSauvegarde> sauves;
    ASSERT_TRUE(LireExecution(execution, sauves, p.executions()));
    ASSERT_EQ(sauves.size(), 7u);
    for (const FichierSauvegarde &f : sauves) {
        const std::string copie = p.executions() + "/" + execution + "/" + f.copie;
        struct stat etat = {};
        ASSERT_EQ(::stat(copie.c_str(), &etat), 0) << copie;
        EXPECT_EQ(etat.st_nlink, 1u) << copie;
        EXPECT_TRUE((etat.st_mode & 07777) == 0600u || (etat.st_mode & 07777) == modes[f.chemin])
            << copie << ": " << std::oct << (etat.st_mode & 07777);
    }

    const Sortie liste = Lancer({"--lister-executions"});
    EXPECT_EQ(liste.statut, 0);
    ASSERT_EQ(Lignes(liste.sortie).size(), 1u) << liste.sortie;
    EXPECT_TRUE(liste.sortie.starts_with(execution + "  ")) << liste.sortie;
    EXPECT_TRUE(liste.sortie.ends_with("  7 fichiers\n")) << liste.sortie;

    std::vector<std::shared_ptr<void>> gardes(std::size(cas));
    std::vector<std::string> avant;
    for (std::size_t i = 0; i < std::size(cas); ++i) {
        cas[i].apres(p, execution, gardes[i]);
        avant.push_back(LireOctets(p.modeles(cas[i].sousParc)));
    }

    const Sortie restauration = Lancer({"--restaurer"});
    EXPECT_EQ(restauration.statut, 1) << restauration.sortie << restauration.erreurs;
    EXPECT_EQ(restauration.erreurs, "");
    const std::vector<std::string> lignes = Lignes(restauration.sortie);
    for (std::size_t i = 0; i < std::size(cas); ++i) {
        const Cas &c = cas[i];
        SCOPED_TRACE(c.sousParc);
        const std::string quoi = Quoi(p, c.sousParc);
        if (c.raison.empty()) {
            EXPECT_TRUE(Contient(lignes, "Restauré : " + quoi)) << restauration.sortie;
            EXPECT_EQ(LireOctets(p.modeles(c.sousParc)), c.original);
        } else {
            EXPECT_TRUE(Contient(lignes, "Non restauré : " + quoi + " : " + c.raison)) << restauration.sortie;
            EXPECT_EQ(LireOctets(p.modeles(c.sousParc)), avant[i]);
        }
    }
    EXPECT_EQ(Permissions(p.modeles("Réception")), 0640u);
    EXPECT_EQ(LireOctets(p.modeles("Intact")), "SynLocAppData\r\n");
    EXPECT_EQ(restauration.sortie.find("Intact"), std::string::npos);
    EXPECT_EQ(lignes.back(), "2 fichiers restaurés, 0 déjà dans son état d'origine, 5 non restaurés.");

    if (JournalPriveIndisponible().empty()) {
        const std::vector<MessageJournal> messages = LireJournal();
        const std::string restaure = "Modeles.ini restauré : " + Quoi(p, "Réception") + ", exécution " + execution;
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const MessageJournal &m) {
            return m.texte == restaure && m.niveau == LOG_INFO && m.identifiant == "modeles-ini" && m.pid != ::getpid();
        })) << "the executable's restore is not in the log";
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const MessageJournal &m) {
            return m.niveau == LOG_ERR && m.texte.starts_with("Modeles.ini non restauré : " + Quoi(p, "Changé"));
        }));
    }

    // Once the sous-parc is free again, the same run by its name: what was restored is
    // left alone, the freed file comes back.
    fs::remove(p.partage / "Bloqué/Bloque.tmp");
    const Sortie encore = Lancer({"--restaurer", execution});
    const std::vector<std::string> lignesEncore = Lignes(encore.sortie);
    EXPECT_EQ(encore.statut, 1);
    EXPECT_TRUE(Contient(lignesEncore, "Déjà dans son état d'origine : " + Quoi(p, "Réception"))) << encore.sortie;
    EXPECT_TRUE(Contient(lignesEncore, "Restauré : " + Quoi(p, "Bloqué")));
    EXPECT_EQ(LireOctets(p.modeles("Bloqué")), "LocAppData\n");
    EXPECT_EQ(LireOctets(p.modeles("Réception")), cas[0].original);
}

TEST(Restauration, la_derniere_execution_ou_celle_nommee)
{
    PartageEtEtat p;
    DossierTemporaire second;
    p.sousParc("A", "LocAppData");
    fs::create_directory(second / "B");
    EcrireOctets(second / "B/Modeles.ini", "LocAppData");

    Executer(p.partage.chemin());
    Executer(second.chemin());
    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 2u);

    const Sortie derniere = Lancer({"--restaurer"});
    EXPECT_EQ(derniere.statut, 0) << derniere.sortie;
    EXPECT_EQ(LireOctets(second / "B/Modeles.ini"), "LocAppData");
    EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");

    const Sortie premiere = Lancer({"--restaurer=" + executions[0]});
    EXPECT_EQ(premiere.statut, 0) << premiere.sortie;
    EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData");
    EXPECT_EQ(Lignes(premiere.sortie).back(), "1 fichier restauré, 0 déjà dans son état d'origine, 0 non restauré.");

    struct Inconnue
    {
        std::string nom;
        std::string erreur;
    };
    const Inconnue inconnues[] = {
        {"20000101T000000.000000Z", "modeles-ini : exécution inconnue : 20000101T000000.000000Z\n"},
        {"../" + fs::path(p.executions()).filename().string() + "/" + executions[0],
         "modeles-ini : exécution inconnue : ../modeles-ini/" + executions[0] + "\n"},
    };
    for (const Inconnue &i : inconnues) {
        const Sortie s = Lancer({"--restaurer", i.nom});
        EXPECT_EQ(s.statut, 1);
        EXPECT_EQ(s.erreurs, i.erreur);
        EXPECT_EQ(s.sortie, "");
    }

    const Sortie vide = Lancer({"--restaurer"}, {"XDG_STATE_HOME=" + (second / "aucun")});
    EXPECT_EQ(vide.statut, 1);
    EXPECT_EQ(vide.erreurs, "modeles-ini : aucune exécution sauvegardée dans " + (second / "aucun/modeles-ini.\n"));
}

} // namespace
