#include "AutreProcessus.h"
#include "ExecutionsEcrites.h"
#include "JournalPrive.h"
#include "Partage.h"
#include "PartagesDeTest.h"
#include "Programme.h"
#include "ServeurSambaPrive.h"

#include "plateforme/Erreurs.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/TexteAffichable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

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

// The private smbd publishes `chemin` as TALVINOR: the restore takes the share folder from
// it, as the window does.
void Publier(const std::string &chemin) { ServeurSambaPrive::publier(Section("TALVINOR", chemin)); }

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
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    Publier(p.partage.chemin());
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
    EXPECT_NE(liste.sortie.find("  7 fichiers  non restaurée  partage "), std::string::npos) << liste.sortie;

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
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.front(),
              "Dernière exécution ayant sauvegardé des fichiers : " + execution + " ("
                  + lignes.front().substr(lignes.front().find('(') + 1));
    EXPECT_EQ(lignes.back(), "2 fichiers restaurés, 0 déjà dans son état d'origine, 5 non restaurés.");
    const Sortie apres = Lancer({"--lister-executions"});
    EXPECT_NE(apres.sortie.find("  7 fichiers  2 sur 7 restaurés  partage "), std::string::npos) << apres.sortie;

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
    EXPECT_NE(Lancer({"--lister-executions"}).sortie.find("  7 fichiers  3 sur 7 restaurés  "), std::string::npos);
}

TEST(Restauration, la_derniere_execution_ou_celle_nommee)
{
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    DossierTemporaire second;
    p.sousParc("A", "LocAppData");
    fs::create_directory(second / "B");
    EcrireOctets(second / "B/Modeles.ini", "LocAppData");

    Executer(p.partage.chemin());
    Executer(second.chemin());
    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 2u);

    Publier(second.chemin());
    const Sortie derniere = Lancer({"--restaurer"});
    EXPECT_EQ(derniere.statut, 0) << derniere.sortie;
    EXPECT_EQ(LireOctets(second / "B/Modeles.ini"), "LocAppData");
    EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");

    // The first run's file is not beneath the share as it is published now: refused.
    const Sortie ailleurs = Lancer({"--restaurer=" + executions[0]});
    EXPECT_EQ(ailleurs.statut, 1);
    EXPECT_TRUE(Contient(Lignes(ailleurs.sortie),
                         "Non restauré : " + Quoi(p, "A") + " : hors du dossier du partage TALVINOR ("
                             + TexteAffichable(second.chemin()) + ")"))
        << ailleurs.sortie;
    EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");

    Publier(p.partage.chemin());
    const Sortie premiere = Lancer({"--restaurer=" + executions[0]});
    EXPECT_EQ(premiere.statut, 0) << premiere.sortie;
    EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData");
    ASSERT_FALSE(Lignes(premiere.sortie).empty());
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

// A run that saved nothing, later than the one that did, does not take its place: the
// restore takes the last run holding files, and says which.
TEST(Restauration, une_execution_sans_fichier_ne_cache_pas_la_derniere)
{
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    p.sousParc("A", "SynLocAppData\r\n");
    Publier(p.partage.chemin());
    const std::string partage = p.partage.chemin();
    const std::string avecFichiers = NomIlYA(120);
    EcrireExecution(p.executions(), avecFichiers, {{"A", p.modeles("A"), "LocAppData\n", "SynLocAppData\r\n"}},
                    nullptr);
    // Left by a run whose only rewrite failed: a manifest with no entry, of each version.
    EcrireExecution(p.executions(), NomIlYA(60), {}, nullptr);
    EcrireExecution(p.executions(), NomIlYA(30), {}, &partage);

    const Sortie s = Lancer({"--restaurer"});
    EXPECT_EQ(s.statut, 0) << s.sortie << s.erreurs;
    const std::vector<std::string> lignes = Lignes(s.sortie);
    ASSERT_FALSE(lignes.empty()) << s.erreurs;
    EXPECT_TRUE(lignes.front().starts_with("Dernière exécution ayant sauvegardé des fichiers : " + avecFichiers))
        << s.sortie;
    EXPECT_TRUE(Contient(lignes, "Restauré : " + Quoi(p, "A"))) << s.sortie;
    EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData\n");
}

const std::string Refus = "modeles-ini : refus : ";
const std::string PasLu = " ; seules les exécutions sauvegardées par l'utilisateur qui lance la commande";

// Root restoring from a state folder that another user could have written (sudo -E, a
// service, a shared folder): nothing in it is read, nothing is written anywhere.
TEST(Restauration, un_dossier_d_etat_qu_un_autre_peut_ecrire_n_est_pas_lu)
{
    EXIGER_SMBD_PRIVE();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to another user";
    const uid_t autre = 65534; // nobody
    struct Cas
    {
        const char *nom;
        // Gives the run's store (`executions`, run `nom`) to the other user, some way.
        std::function<void(const std::string &executions, const std::string &nom)> ceder;
        std::function<std::string(const std::string &executions, const std::string &nom)> erreur;
        std::string raisonCopie; // refused file by file instead: the legitimate file's reason (empty: restored)
        bool avecPartage = false; // a manifest of version 2
    };
    auto chown = [autre](const std::string &chemin) { ASSERT_EQ(::lchown(chemin.c_str(), autre, autre), 0) << chemin; };
    const Cas cas[] = {
        {"magasin_a_un_autre",
         [&](const std::string &x, const std::string &nom) {
             for (const auto &e : fs::recursive_directory_iterator(x))
                 chown(e.path());
             chown(x);
             (void)nom;
         },
         [](const std::string &x, const std::string &) {
             return Refus + "le dossier " + x + " appartient à l'utilisateur nobody et non à root" + PasLu;
         },
         ""},
        {"magasin_ouvert_a_tous", [](const std::string &x, const std::string &) { ::chmod(x.c_str(), 0777); },
         [](const std::string &x, const std::string &) {
             return Refus + "le dossier " + x + " peut être modifié par d'autres utilisateurs que le sien (droits 0777)"
                 + PasLu;
         },
         ""},
        {"magasin_lien",
         [&](const std::string &x, const std::string &) {
             fs::rename(x, x + ".vrai");
             fs::create_directory_symlink(x + ".vrai", x);
         },
         [](const std::string &x, const std::string &) {
             return Refus + "le dossier " + x + " est un lien symbolique" + PasLu;
         },
         ""},
        {"execution_a_un_autre", [&](const std::string &x, const std::string &nom) { chown(x + "/" + nom); },
         [](const std::string &x, const std::string &nom) {
             return Refus + "le dossier " + x + "/" + nom + " appartient à l'utilisateur nobody et non à root";
         },
         ""},
        {"manifeste_a_un_autre",
         [&](const std::string &x, const std::string &nom) { chown(x + "/" + nom + "/manifeste"); },
         [](const std::string &x, const std::string &nom) {
             return Refus + "le manifeste " + x + "/" + nom
                 + "/manifeste appartient à l'utilisateur nobody et non à root";
         },
         ""},
        {"manifeste_inscriptible_par_le_groupe",
         [&](const std::string &x, const std::string &nom) { ::chmod((x + "/" + nom + "/manifeste").c_str(), 0620); },
         [](const std::string &x, const std::string &nom) {
             return Refus + "le manifeste " + x + "/" + nom
                 + "/manifeste peut être modifié par d'autres utilisateurs que le sien (droits 0620)";
         },
         ""},
        {"manifeste_lien",
         [&](const std::string &x, const std::string &nom) {
             const std::string m = x + "/" + nom + "/manifeste";
             fs::rename(m, x + "/ailleurs");
             chown(x + "/ailleurs");
             fs::create_symlink(x + "/ailleurs", m);
         },
         [](const std::string &x, const std::string &nom) {
             return Refus + "le manifeste " + x + "/" + nom + "/manifeste est un lien symbolique";
         },
         ""},
        {"copie_a_un_autre",
         [&](const std::string &x, const std::string &nom) { chown(x + "/" + nom + "/2.original"); }, nullptr,
         "copie d'origine refusée : 2.original appartient à l'utilisateur nobody et non à root", true},
        // The first version kept the old file itself, with its owner, as its copy: one name,
        // in the user's private folder, its bytes checked by their hash.
        {"ancienne_copie_a_son_proprietaire",
         [&](const std::string &x, const std::string &nom) {
             chown(x + "/" + nom + "/2.original");
             ::chmod((x + "/" + nom + "/2.original").c_str(), 0664);
         },
         nullptr, ""},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        PartageEtEtat p;
        DossierTemporaire dehors;
        const std::string victime = dehors / "victime";
        EcrireOctets(victime, "root:x:0:0:root:/root:/bin/bash\n");
        p.sousParc("A", "SynLocAppData\r\n");
        Publier(p.partage.chemin());
        const std::string partage = p.partage.chemin();
        // What another user wrote: a file outside the share to be "restored" with its bytes,
        // and a genuine-looking entry of the share.
        const std::string nom = NomIlYA(60);
        EcrireExecution(p.executions(), nom,
                        {{"A", victime, "toor::0:0::/:/bin/sh\n", "root:x:0:0:root:/root:/bin/bash\n"},
                         {"A", p.modeles("A"), "LocAppData\n", "SynLocAppData\r\n"}},
                        c.avecPartage ? &partage : nullptr);
        c.ceder(p.executions(), nom);

        const Sortie s = Lancer({"--restaurer"});
        EXPECT_EQ(s.statut, 1) << s.sortie << s.erreurs;
        EXPECT_EQ(LireOctets(victime), "root:x:0:0:root:/root:/bin/bash\n");
        if (c.erreur) {
            EXPECT_TRUE(s.erreurs.starts_with(c.erreur(p.executions(), nom))) << s.erreurs;
            EXPECT_EQ(s.sortie, "");
            EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");
        } else {
            const std::vector<std::string> lignes = Lignes(s.sortie);
            EXPECT_TRUE(Contient(lignes,
                                 "Non restauré : sous-parc A (" + victime + ") : hors du dossier du partage TALVINOR ("
                                     + p.partage.chemin() + ")"))
                << s.sortie;
            if (c.raisonCopie.empty()) {
                EXPECT_TRUE(Contient(lignes, "Restauré : " + Quoi(p, "A"))) << s.sortie;
                EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData\n");
            } else {
                EXPECT_TRUE(Contient(lignes, "Non restauré : " + Quoi(p, "A") + " : " + c.raisonCopie)) << s.sortie;
                EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");
            }
        }
    }
}

// Whatever the manifest names, only a sous-parc's Modeles.ini beneath the share as it is
// published now is written, looked up as a run looks it up.
TEST(Restauration, seul_le_modeles_ini_d_un_sous_parc_du_partage_est_remis)
{
    EXIGER_SMBD_PRIVE();
    // Manifests of both versions: the first as today's runs write it, the second with its share's line.
    for (const bool avecPartage : {false, true}) {
        SCOPED_TRACE(avecPartage ? "version 2" : "version 1");
        PartageEtEtat p;
        DossierTemporaire dehors;
        const std::string partage = p.partage.chemin();
        const std::string nouveau = "SynLocAppData\r\n";
        fs::create_directories(dehors / "sousparc");
        fs::create_directories(p.partage / "A/B");
        fs::create_directories(p.partage / "M");
        const std::string lienHors = (dehors / "cible");
        struct Cas
        {
            std::string sousParc;
            std::string chemin; // where the entry says, holding what the run wrote
            std::string raison; // empty: restored
        };
        const std::string pasCeluiDeA = "ce n'est pas le Modeles.ini du sous-parc A";
        const Cas cas[] = {
            {"A", dehors / "victime", "hors du dossier du partage TALVINOR (" + partage + ")"},
            {"A", partage + "/../" + fs::path(dehors.chemin()).filename().string() + "/Modeles.ini", pasCeluiDeA},
            {"A", partage + "/A/B/Modeles.ini", pasCeluiDeA},
            {"A", partage + "/A/autre.ini", pasCeluiDeA},
            {"B", partage + "/A/Modeles.ini", "ce n'est pas le Modeles.ini du sous-parc B"},
            {"..", partage + "/../Modeles.ini", "ce n'est pas le Modeles.ini d'un sous-parc du partage"},
            {"L", partage + "/L/Modeles.ini", "le sous-parc est un lien symbolique : il n'est pas suivi"},
            {"M", partage + "/M/Modeles.ini", "le fichier est un lien qui mène hors du partage : il n'est pas suivi"},
            {"Bon", partage + "/Bon/Modeles.ini", ""},
        };
        fs::create_directory_symlink(dehors / "sousparc", p.partage / "L");
        fs::create_symlink(lienHors, p.partage / "M/Modeles.ini");
        fs::create_directory(p.partage / "Bon");
        std::vector<EntreeEcrite> entrees;
        for (const Cas &c : cas) {
            std::string cible = c.chemin;
            if (c.sousParc == "L")
                cible = dehors / "sousparc/Modeles.ini";
            else if (c.sousParc == "M")
                cible = lienHors;
            else if (c.sousParc == "..")
                cible.clear(); // /tmp/Modeles.ini: never made, never looked at
            if (!cible.empty())
                EcrireOctets(cible, nouveau);
            entrees.push_back({c.sousParc, c.chemin, "LocAppData\n", nouveau});
        }
        Publier(partage);
        EcrireExecution(p.executions(), NomIlYA(60), entrees, avecPartage ? &partage : nullptr);

        const Sortie s = Lancer({"--restaurer"});
        EXPECT_EQ(s.statut, 1) << s.sortie << s.erreurs;
        const std::vector<std::string> lignes = Lignes(s.sortie);
        for (const Cas &c : cas) {
            SCOPED_TRACE(c.chemin);
            const std::string quoi = "sous-parc " + c.sousParc + " (" + TexteAffichable(c.chemin) + ")";
            if (c.raison.empty()) {
                EXPECT_TRUE(Contient(lignes, "Restauré : " + quoi)) << s.sortie;
                EXPECT_EQ(LireOctets(c.chemin), "LocAppData\n");
            } else {
                EXPECT_TRUE(Contient(lignes, "Non restauré : " + quoi + " : " + c.raison)) << s.sortie;
            }
        }
        for (const std::string &intact :
             {dehors / "victime", dehors / "Modeles.ini", partage + "/A/B/Modeles.ini", partage + "/A/autre.ini",
              partage + "/A/Modeles.ini", dehors / "sousparc/Modeles.ini", lienHors})
            EXPECT_EQ(LireOctets(intact), nouveau) << intact;
        EXPECT_FALSE(fs::exists(p.partage / "../Modeles.ini"));
        EXPECT_TRUE(fs::is_symlink(p.partage / "M/Modeles.ini"));
        ASSERT_FALSE(lignes.empty()) << s.erreurs;
        EXPECT_EQ(lignes.back(), "1 fichier restauré, 0 déjà dans son état d'origine, 8 non restaurés.");
    }
}

// --simuler says what the restore would do, file by file, and changes nothing: neither the
// files nor the record of what was restored.
TEST(Restauration, la_simulation_dit_ce_qui_serait_fait_sans_rien_changer)
{
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    p.sousParc("A", "LocAppData\n");
    p.sousParc("B", "LocAppData\n");
    Executer(p.partage.chemin());
    EcrireOctets(p.modeles("B"), "changé depuis\r\n");
    Publier(p.partage.chemin());
    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 1u);
    const std::string manifeste = p.executions() + "/" + executions[0] + "/manifeste";
    const std::string avant = LireOctets(manifeste);

    for (const std::vector<std::string> &arguments : {std::vector<std::string> {"--restaurer", "--simuler"},
                                                      {"--restaurer", "--simuler", executions[0]},
                                                      {"--restaurer", executions[0], "--simuler"}}) {
        const Sortie s = Lancer(arguments);
        EXPECT_EQ(s.statut, 1) << s.sortie << s.erreurs;
        const std::vector<std::string> lignes = Lignes(s.sortie);
        EXPECT_TRUE(Contient(lignes, "Simulation de la restauration de l'exécution " + executions[0] + " :"))
            << s.sortie;
        EXPECT_TRUE(Contient(lignes, "Serait restauré : " + Quoi(p, "A"))) << s.sortie;
        EXPECT_TRUE(Contient(
            lignes, "Ne serait pas restauré : " + Quoi(p, "B") + " : le fichier a été modifié depuis l'exécution"))
            << s.sortie;
        ASSERT_FALSE(lignes.empty());
        EXPECT_EQ(lignes.back(),
                  "Simulation : 1 fichier serait restauré, 0 déjà dans son état d'origine, 1 ne le "
                  "serait pas ; rien n'a été changé.");
        EXPECT_EQ(LireOctets(p.modeles("A")), "SynLocAppData\r\n");
        EXPECT_EQ(LireOctets(manifeste), avant);
    }
    EXPECT_NE(Lancer({"--lister-executions"}).sortie.find("  2 fichiers  non restaurée  "), std::string::npos);

    const Sortie s = Lancer({"--restaurer"});
    EXPECT_EQ(s.statut, 1);
    EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData\n");
    EXPECT_NE(Lancer({"--lister-executions"}).sortie.find("  2 fichiers  1 sur 2 restauré  "), std::string::npos);
}

// A real run of the share, under strace, killed on entering the first call `appel` whose
// line holds `contient`, as a power cut at that point would leave it. The call's rank, which
// strace's `when=` counts in the program's main thread, is found first on a run of a copy of
// the same share, with the same empty store.
struct ArretReel
{
    std::string appel;
    std::string contient;
};

// Its rank in the main thread's trace `trace` (traced without -f), or 0.
int Rang(const std::string &trace, const ArretReel &arret)
{
    int rang = 0;
    for (const std::string &ligne : Lignes(trace)) {
        if (!ligne.starts_with(arret.appel + "("))
            continue;
        ++rang;
        if (ligne.find(arret.contient) != std::string::npos)
            return rang;
    }
    return 0;
}

const std::vector<std::string> Ecrire = {"--remplacer", "--sans-confirmation", "--oui"};
// Under strace, a sanitizer build's leak check, which needs ptrace for itself, is left out.
const std::vector<std::string> SousStrace = {"ASAN_OPTIONS=detect_leaks=0"};

// `preparer` makes the share in `p`, which the private server then publishes.
void ExecuterEtArreter(const ArretReel &arret, const std::function<void(PartageEtEtat &)> &preparer, PartageEtEtat &p)
{
    int rang = 0;
    {
        PartageEtEtat essai;
        preparer(essai);
        Publier(essai.partage.chemin());
        const std::string trace = essai.etat / "trace";
        const Sortie s = Lancer(Ecrire, SousStrace, {"strace", "-y", "-o", trace, "-e", "trace=" + arret.appel});
        ASSERT_EQ(s.statut, 0) << s.sortie << s.erreurs;
        rang = Rang(LireOctets(trace), arret);
        ASSERT_GT(rang, 0) << arret.appel << " " << arret.contient << "\n" << LireOctets(trace);
    }
    ::setenv("XDG_STATE_HOME", p.etat.chemin().c_str(), 1);
    preparer(p);
    Publier(p.partage.chemin());
    const Sortie s = Lancer(Ecrire, SousStrace,
                            {"strace", "-o", "/dev/null", "-e", "trace=" + arret.appel, "-e",
                             "inject=" + arret.appel + ":signal=KILL:when=" + std::to_string(rang)});
    ASSERT_EQ(s.statut, 128 + SIGKILL) << s.sortie << s.erreurs;
}

// The calls of trace `trace` (strace -f -y) that change something beneath one of `chemins`:
// a write, a size or name or attribute changed, an open for writing.
std::vector<std::string> Ecritures(const std::string &trace, const std::vector<std::string> &chemins)
{
    static const std::set<std::string> changent
        = {"write",     "pwrite64",        "writev",      "pwritev",      "pwritev2",     "ftruncate", "truncate",
           "fallocate", "unlink",          "unlinkat",    "rmdir",        "rename",       "renameat",  "renameat2",
           "mkdir",     "mkdirat",         "link",        "linkat",       "symlink",      "symlinkat", "chmod",
           "fchmod",    "fchmodat",        "chown",       "fchown",       "fchownat",     "lchown",    "setxattr",
           "lsetxattr", "fsetxattr",       "removexattr", "lremovexattr", "fremovexattr", "utimensat", "utimes",
           "futimesat", "copy_file_range", "sendfile",    "mknod",        "mknodat",      "creat"};
    static const std::set<std::string> ouvrent = {"open", "openat", "openat2"};
    std::vector<std::string> trouvees;
    for (const std::string &ligne : Lignes(trace)) {
        // "PID name(...": resumed halves were seen with their beginning.
        const std::size_t debut = ligne.find(' ') + 1;
        const std::size_t parenthese = ligne.find('(', debut);
        if (parenthese == std::string::npos)
            continue;
        const std::string appel = ligne.substr(debut, parenthese - debut);
        static const char *const pourEcrire[] = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"};
        const bool ecrit = changent.contains(appel)
            || (ouvrent.contains(appel)
                && std::any_of(std::begin(pourEcrire), std::end(pourEcrire),
                               [&](const char *d) { return ligne.find(d) != std::string::npos; }));
        if (ecrit && std::any_of(chemins.begin(), chemins.end(), [&](const std::string &c) {
                return ligne.find(c) != std::string::npos;
            }))
            trouvees.push_back(ligne);
    }
    return trouvees;
}

// A run killed inside the in-place rewrite of a file with two names: the file holds what
// the run wrote, its journal of the original bytes is beside it, its entry unconfirmed. The
// simulation writes nothing, to the share or to the store, and tells of the run the restore
// takes and of what the restore's read would do with the journal; then the restore does it.
// Killed before the file's bytes changed, the run holds nothing to restore, which both say.
TEST(Restauration, une_simulation_apres_un_arret_dans_une_reecriture_n_ecrit_rien)
{
    EXIGER_SMBD_PRIVE();
    const auto preparer = [](PartageEtEtat &p) {
        p.sousParc("A", "LocAppData\n");
        fs::create_hard_link(p.modeles("A"), p.partage / "A/autre-nom.ini");
    };
    struct Cas
    {
        const char *nom;
        ArretReel arret;
        std::string ecrit; // what the file holds after the kill
        bool garde; // whether the run is left holding its file
    };
    const Cas cas[] = {
        {"avant le retrait du journal", {"unlinkat", ".~Modeles.ini.modeles-ini"}, "SynLocAppData\r\n", true},
        {"avant la réécriture", {"pwrite64", "/Modeles.ini>"}, "LocAppData\n", false},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        PartageEtEtat p;
        ExecuterEtArreter(c.arret, preparer, p);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::vector<std::string> executions = NomsDesExecutions(p.executions());
        ASSERT_EQ(executions.size(), 1u);
        const std::string nom = executions[0];
        const std::string journal = p.partage / "A/.~Modeles.ini.modeles-ini";
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_EQ(LireOctets(p.modeles("A")), c.ecrit);
        const std::string manifeste = LireOctets(p.executions() + "/" + nom + "/manifeste");
        ASSERT_EQ(manifeste.find("fait\t"), std::string::npos) << manifeste;
        const std::string journalAvant = LireOctets(journal);

        const std::string aucune = "modeles-ini : aucune exécution sauvegardée dans " + p.executions() + ".\n";
        const std::vector<std::string> lignesRun
            = {"Simulation de la restauration de l'exécution " + nom + " :",
               "Écriture interrompue du Modeles.ini du sous-parc A : son journal serait d'abord appliqué, remettant "
               "le fichier dans son état d'avant cette écriture",
               "Déjà dans son état d'origine : " + Quoi(p, "A"),
               "Simulation : 0 fichier serait restauré, 1 déjà dans son état d'origine, 0 ne le serait pas ; rien "
               "n'a été changé."};
        for (const bool nommee : {false, true}) {
            SCOPED_TRACE(nommee ? "nommée" : "la dernière");
            const std::string trace = p.etat / "trace-simulation";
            std::vector<std::string> arguments = {"--restaurer", "--simuler"};
            if (nommee)
                arguments.push_back(nom);
            const Sortie s
                = Lancer(arguments, SousStrace, {"strace", "-f", "-y", "-o", trace, "-e", "trace=%file,%desc"});
            EXPECT_EQ(Ecritures(LireOctets(trace), {p.partage.chemin(), p.etat.chemin()}), std::vector<std::string> {});
            EXPECT_EQ(LireOctets(p.modeles("A")), c.ecrit);
            EXPECT_EQ(LireOctets(journal), journalAvant);
            EXPECT_EQ(LireOctets(p.executions() + "/" + nom + "/manifeste"), manifeste);
            std::vector<std::string> lignes = Lignes(s.sortie);
            if (!c.garde) {
                EXPECT_EQ(s.statut, 1);
                EXPECT_EQ(s.sortie, "");
                EXPECT_EQ(s.erreurs,
                          nommee ? "modeles-ini : l'exécution " + nom
                                  + " n'a laissé aucun fichier à restaurer (arrêtée avant d'en avoir réécrit un) : la "
                                    "restauration la retirerait.\n"
                                 : aucune);
                continue;
            }
            EXPECT_EQ(s.statut, 0) << s.sortie << s.erreurs;
            if (!nommee && !lignes.empty()) {
                EXPECT_TRUE(lignes.front().starts_with("Dernière exécution ayant sauvegardé des fichiers : " + nom))
                    << s.sortie << s.erreurs;
                lignes.erase(lignes.begin());
            }
            EXPECT_EQ(lignes, lignesRun) << s.erreurs;
        }

        // The restore takes the same run, and does what the simulation said.
        const Sortie s = Lancer({"--restaurer"});
        if (c.garde) {
            EXPECT_EQ(s.statut, 0) << s.sortie << s.erreurs;
            EXPECT_EQ(Lignes(s.sortie),
                      (std::vector<std::string> {
                          Lignes(s.sortie).empty() ? "" : Lignes(s.sortie)[0],
                          "Restauration de l'exécution " + nom + " :", "Déjà dans son état d'origine : " + Quoi(p, "A"),
                          "0 fichier restauré, 1 déjà dans son état d'origine, 0 non restauré."}));
            EXPECT_TRUE(s.sortie.starts_with("Dernière exécution ayant sauvegardé des fichiers : " + nom)) << s.sortie;
            EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData\n");
            EXPECT_FALSE(fs::exists(journal));
        } else {
            EXPECT_EQ(s.statut, 1);
            EXPECT_EQ(s.erreurs, aucune);
            EXPECT_EQ(NomsDesExecutions(p.executions()), std::vector<std::string> {});
        }
    }
}

// A run killed on entering the write of its manifest's first line leaves its folder with an
// empty manifest: the restore names it as a run that saved nothing, and the store's tidying
// removes it once it cannot be a run just beginning.
TEST(Restauration, un_arret_avant_la_premiere_ligne_du_manifeste_ne_laisse_rien)
{
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    ExecuterEtArreter(
        {"write", "/manifeste>"}, [](PartageEtEtat &q) { q.sousParc("A", "LocAppData\n"); }, p);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(LireOctets(p.modeles("A")), "LocAppData\n");
    const std::vector<std::string> executions = NomsDesExecutions(p.executions());
    ASSERT_EQ(executions.size(), 1u);
    const std::string nom = executions[0], dossier = p.executions() + "/" + executions[0];
    ASSERT_EQ(LireOctets(dossier + "/manifeste"), "");

    const std::string rien = "modeles-ini : l'exécution " + nom
        + " n'a sauvegardé aucun fichier (arrêtée avant sa première copie) : rien à restaurer.\n";
    for (const bool simuler : {true, false}) {
        const Sortie s = Lancer(simuler ? std::vector<std::string> {"--restaurer", "--simuler", nom}
                                        : std::vector<std::string> {"--restaurer", nom});
        EXPECT_EQ(s.statut, 1);
        EXPECT_EQ(s.sortie, "");
        EXPECT_EQ(s.erreurs, rien);
    }
    EXPECT_TRUE(fs::exists(dossier)); // it could be a run that has just made its folder

    Vieillir(dossier + "/manifeste", 120);
    Vieillir(dossier, 120);
    const Sortie s = Lancer({"--restaurer", nom});
    EXPECT_EQ(s.statut, 1);
    EXPECT_EQ(s.erreurs,
              "modeles-ini : l'exécution " + nom
                  + " n'a laissé aucun fichier à restaurer (arrêtée avant d'en avoir réécrit un) : elle a été "
                    "retirée.\n");
    EXPECT_FALSE(fs::exists(dossier));

    // The next run's start tidies such a folder the same way, and its run keeps its own.
    PartageEtEtat q;
    ExecuterEtArreter(
        {"write", "/manifeste>"}, [](PartageEtEtat &r) { r.sousParc("A", "LocAppData\n"); }, q);
    if (::testing::Test::HasFatalFailure())
        return;
    const std::vector<std::string> laissees = NomsDesExecutions(q.executions());
    ASSERT_EQ(laissees.size(), 1u);
    Vieillir(q.executions() + "/" + laissees[0] + "/manifeste", 120);
    Vieillir(q.executions() + "/" + laissees[0], 120);
    const Sortie suivante = Lancer(Ecrire);
    EXPECT_EQ(suivante.statut, 0) << suivante.sortie << suivante.erreurs;
    const std::vector<std::string> apres = NomsDesExecutions(q.executions());
    ASSERT_EQ(apres.size(), 1u);
    EXPECT_NE(apres[0], laissees[0]);
    EXPECT_EQ(LireOctets(q.modeles("A")), "SynLocAppData\r\n");
}

// Twenty runs, then two made by the real program with its clock set back 26 years (as an
// operator or a failing time source may): the second one's pruning removes the oldest run,
// not the one made just before it, and the restore takes the last run made.
TEST(Restauration, l_horloge_reculee_ne_change_pas_l_ordre_des_executions)
{
    EXIGER_SMBD_PRIVE();
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    ASSERT_TRUE(fs::exists(faketime)) << "faketime (scripts/install-deps) is needed";
    PartageEtEtat p;
    p.sousParc("A", "");
    Publier(p.partage.chemin());
    const auto contenu = [](int i) { return "LocAppData\n; exécution " + std::to_string(i) + "\n"; };
    // The first ones as a run leaves them, the last two of those made by a run.
    const std::string partage = p.partage.chemin();
    for (int i = 1; i <= 18; ++i)
        EcrireExecution(
            p.executions(), NomIlYA(3600L * (30 - i)),
            {{"A", p.modeles("A"), contenu(i), "SynLocAppData\r\n; exécution " + std::to_string(i) + "\r\n"}}, &partage,
            std::uint64_t(i));
    for (int i = 19; i <= 20; ++i) {
        EcrireOctets(p.modeles("A"), contenu(i));
        Executer(p.partage.chemin());
    }
    ASSERT_EQ(NomsDesExecutions(p.executions()).size(), 20u);
    const std::vector<std::string> avant = NomsDesExecutions(p.executions());
    for (int i = 21; i <= 22; ++i) {
        EcrireOctets(p.modeles("A"), contenu(i));
        const Sortie s = Lancer(Ecrire,
                                {"LD_PRELOAD=" + faketime, "FAKETIME=@2001-02-03 04:05:06", "DONT_FAKE_MONOTONIC=1",
                                 // preloaded before a sanitizer build's runtime
                                 "ASAN_OPTIONS=verify_asan_link_order=0"});
        ASSERT_EQ(s.statut, 0) << s.sortie << s.erreurs;
    }
    const std::vector<std::string> apres = NomsDesExecutions(p.executions());
    std::vector<std::string> attendues(avant.begin() + 1, avant.end());
    std::vector<std::string> reculees;
    std::copy_if(apres.begin(), apres.end(), std::back_inserter(reculees),
                 [](const std::string &nom) { return nom.starts_with("2001"); });
    ASSERT_EQ(reculees.size(), 2u) << ::testing::PrintToString(apres);
    attendues.insert(attendues.begin(), reculees.begin(), reculees.end());
    EXPECT_EQ(apres, attendues);

    const Sortie s = Lancer({"--restaurer"});
    EXPECT_EQ(s.statut, 0) << s.sortie << s.erreurs;
    EXPECT_EQ(LireOctets(p.modeles("A")), contenu(22));
    const std::string manifeste = LireOctets(p.executions() + "/" + reculees[0] + "/manifeste")
        + LireOctets(p.executions() + "/" + reculees[1] + "/manifeste");
    EXPECT_NE(manifeste.find("\nordre\t22\n"), std::string::npos) << manifeste;
}

} // namespace
