#include "ExecutionsEcrites.h"
#include "JournalPrive.h"
#include "Partage.h"
#include "Programme.h"

#include "plateforme/Descripteur.h"
#include "plateforme/Executions.h"
#include "plateforme/Sauvegarde.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace plateforme;
namespace fs = std::filesystem;

namespace {

// What a run going on does to its manifest: an OFD write lock, held while it runs.
Descripteur Tenir(const std::string &manifeste)
{
    Descripteur fd(::open(manifeste.c_str(), O_RDWR | O_CLOEXEC));
    struct flock verrou = {};
    verrou.l_type = F_WRLCK;
    verrou.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &verrou), 0) << manifeste;
    return fd;
}

std::vector<std::string> Contenu(const std::string &dossier)
{
    std::vector<std::string> noms;
    std::error_code ignore;
    for (const auto &e : fs::directory_iterator(dossier, ignore))
        noms.push_back(e.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

std::string Date(const std::string &nom)
{
    std::tm utc {};
    ::strptime(nom.substr(0, 15).c_str(), "%Y%m%dT%H%M%S", &utc);
    const std::time_t t = ::timegm(&utc);
    std::tm locale {};
    ::localtime_r(&t, &locale);
    char texte[64];
    std::strftime(texte, sizeof texte, "%Y-%m-%d %H:%M:%S %Z", &locale);
    return texte;
}

// After a kill, what the store holds is settled by the next run or listing: each entry whose
// file holds what the run wrote is kept as written, the others and whatever no entry names
// go, and a run left with nothing goes; a run another process holds is not touched.
TEST(Executions, apres_un_arret_il_ne_reste_que_ce_qui_a_ete_sauvegarde)
{
    struct Rangement
    {
        const char *nom;
        bool liste; // by --lister-executions, whose output is checked; otherwise by a run's start
    };
    const Rangement rangements[] = {{"lister", true}, {"execution", false}};
    for (const Rangement &r : rangements) {
        SCOPED_TRACE(r.nom);
        PartageEtEtat p;
        const std::string partage = p.partage.chemin();
        const std::string ancien = "LocAppData\n", nouveau = "SynLocAppData\r\n";
        p.sousParc("A", nouveau);
        p.sousParc("B", nouveau); // written, not yet confirmed when the run was killed
        p.sousParc("C", ancien); // killed before its exchange
        const std::string x = p.executions();

        const std::string r1 = NomIlYA(500), r2 = NomIlYA(400), r3 = NomIlYA(300), r4 = NomIlYA(200), r5 = NomIlYA(100);
        EcrireExecution(x, r1,
                        {{"A", p.modeles("A"), ancien, nouveau, true},
                         {"B", p.modeles("B"), ancien, nouveau, false},
                         {"C", p.modeles("C"), ancien, nouveau, false},
                         {"D", p.partage / "D/Modeles.ini", ancien, nouveau, false}},
                        &partage);
        EcrireOctets(x + "/" + r1 + "/9.original", "a copy whose entry was never written");
        EcrireOctets(x + "/" + r1 + "/notes.txt", "not ours");
        EcrireOctets(x + "/" + r1 + "/manifeste.nouveau", "left by a tidying killed in its turn");
        EcrireExecution(x, r2, {{"C", p.modeles("C"), ancien, nouveau, false}}, &partage);
        fs::create_directories(x + "/" + r3);
        EcrireOctets(x + "/" + r3 + "/1.original", ancien); // killed before its manifest
        EcrireExecution(x, r4, {}, &partage);
        EcrireExecution(x, r5, {{"A", p.modeles("A"), ancien, nouveau, false}}, &partage);
        for (const std::string &nom : {r1, r2, r3, r4, r5}) {
            for (const std::string &f : Contenu(x + "/" + nom))
                Vieillir(x + "/" + nom + "/" + f, 3600);
            Vieillir(x + "/" + nom, 3600);
        }
        const std::string enCours = LireOctets(x + "/" + r5 + "/manifeste");
        const Descripteur tenu = Tenir(x + "/" + r5 + "/manifeste");
        fs::create_directory(x + "/pas-une-execution");

        if (r.liste) {
            const Sortie liste = Lancer({"--lister-executions"});
            EXPECT_EQ(liste.statut, 0);
            EXPECT_EQ(liste.sortie,
                      r1 + "  " + Date(r1) + "  2 fichiers  non restaurée  partage " + partage + "\n" + r5 + "  "
                          + Date(r5) + "  0 fichier  en cours  partage " + partage + "\n");
        } else {
            DossierTemporaire rienAFaire;
            Executer(rienAFaire.chemin());
        }
        EXPECT_EQ(Contenu(x), (std::vector<std::string> {r1, r5, "pas-une-execution"}));
        EXPECT_EQ(Contenu(x + "/" + r1),
                  (std::vector<std::string> {"1.original", "2.original", "manifeste", "notes.txt"}));
        std::vector<FichierSauvegarde> fichiers;
        ASSERT_TRUE(LireExecution(r1, fichiers, x));
        ASSERT_EQ(fichiers.size(), 2u);
        EXPECT_EQ(fichiers[0].sousParc, "A");
        EXPECT_EQ(fichiers[1].sousParc, "B");
        EXPECT_TRUE(fichiers[0].fait && fichiers[1].fait);
        EXPECT_EQ(LireOctets(x + "/" + r1 + "/2.original"), ancien);
        EXPECT_EQ(LireOctets(x + "/" + r5 + "/manifeste"), enCours) << "a run going on is left alone";
        EXPECT_EQ(Contenu(x + "/" + r5), (std::vector<std::string> {"1.original", "manifeste"}));
        for (const char *s : {"A", "B", "C"})
            EXPECT_EQ(LireOctets(p.modeles(s)), std::string(s) == "C" ? ancien : nouveau) << "tidying writes no file";
    }
}

// A run with nothing saved may be one that has just begun: left for a while.
TEST(Executions, une_execution_qui_commence_n_est_pas_rangee)
{
    PartageEtEtat p;
    const std::string partage = p.partage.chemin();
    const std::string vide = NomIlYA(5), sansManifeste = NomIlYA(4), v1 = NomIlYA(3);
    EcrireExecution(p.executions(), vide, {}, &partage);
    fs::create_directories(p.executions() + "/" + sansManifeste);
    EcrireExecution(p.executions(), v1, {}, nullptr);
    EXPECT_EQ(Lancer({"--lister-executions"}).statut, 0);
    EXPECT_EQ(Contenu(p.executions()), (std::vector<std::string> {vide, sansManifeste, v1}));
}

// Saved runs are not kept for ever: when a run starts, those older than 90 days and those
// beyond the newest 20 go, each named in the log.
TEST(Executions, les_anciennes_executions_sont_retirees_au_debut_d_une_execution)
{
    PartageEtEtat p;
    const std::string partage = p.partage.chemin();
    p.sousParc("A", "rien à changer\n");
    std::vector<std::string> noms;
    noms.push_back(NomIlYA(100L * 24 * 3600));
    for (int i = 0; i < 22; ++i)
        noms.push_back(NomIlYA(3600L * (22 - i)));
    for (const std::string &nom : noms)
        EcrireExecution(p.executions(), nom, {{"A", p.modeles("A"), "LocAppData\n", "SynLocAppData\r\n"}}, &partage);
    LireJournal();

    Executer(p.partage.chemin());

    std::vector<std::string> gardees(noms.begin() + 3, noms.end());
    EXPECT_EQ(Contenu(p.executions()), gardees);
    if (JournalPriveIndisponible().empty()) {
        const std::vector<MessageJournal> messages = LireJournal();
        for (const auto &[nom, pourquoi] : {std::pair {noms[0], "plus de 90 jours"},
                                            {noms[1], "au-delà des 20 dernières"},
                                            {noms[2], "au-delà des 20 dernières"}}) {
            const std::string texte = "Exécution sauvegardée " + nom + " retirée : " + pourquoi;
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const MessageJournal &m) {
                return m.texte == texte && m.niveau == LOG_NOTICE;
            })) << texte;
        }
    }
}

// Pruning follows the order the runs were made in, whatever the clock said as each was made
// or says now: a clock set back never makes the newest runs the first to go, a clock ahead
// never makes every run too old. A run is too old once the clock says so and a run made
// after it is dated that much later too.
TEST(Executions, l_elagage_suit_l_ordre_des_executions_quelle_que_soit_l_horloge)
{
    constexpr long Heure = 3600, Jour = 24 * Heure, An = 365 * Jour;
    const auto normales = [](int n) {
        std::vector<long> ilYA;
        for (int i = 0; i < n; ++i)
            ilYA.push_back((n + 2 - i) * Heure);
        return ilYA;
    };
    const auto avec = [](std::vector<long> ilYA, std::initializer_list<long> ensuite) {
        ilYA.insert(ilYA.end(), ensuite);
        return ilYA;
    };
    struct Cas
    {
        const char *nom;
        std::vector<long> ilYA; // each run's date, seconds before now, in the order they were made
        long avance; // the clock now, ahead of the real one by that much
        std::vector<std::pair<std::size_t, std::string>> retirees; // by rank (from 0), with why
    };
    const std::string auDela = "au-delà des 20 dernières", tropVieille = "plus de 90 jours";
    const Cas cas[] = {
        {"deux exécutions faites avec l'horloge reculée de 26 ans",
         avec(normales(20), {26 * An, 26 * An - 1}),
         0,
         {{0, auDela}, {1, auDela}}},
        {"l'horloge encore reculée", avec(normales(20), {26 * An}), -26 * An, {{0, auDela}}},
        {"l'horloge avancée de 91 jours", normales(20), 91 * Jour, {}},
        {"une exécution faite avec l'horloge avancée, revenue depuis", avec(normales(5), {-91 * Jour}), 0, {}},
        {"une exécution faite avec l'horloge avancée, encore avancée",
         avec(normales(5), {-91 * Jour}),
         91 * Jour + Heure,
         {{0, tropVieille}, {1, tropVieille}, {2, tropVieille}, {3, tropVieille}, {4, tropVieille}}},
        {"de vraiment anciennes",
         {200 * Jour, 150 * Jour, 100 * Jour, Heure},
         0,
         {{0, tropVieille}, {1, tropVieille}, {2, tropVieille}}},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        PartageEtEtat p;
        const std::string partage = p.partage.chemin();
        std::vector<std::string> noms;
        for (std::size_t i = 0; i < c.ilYA.size(); ++i) {
            noms.push_back(NomIlYA(c.ilYA[i], int(i)));
            EcrireExecution(p.executions(), noms.back(), {{"A", p.modeles("A"), "LocAppData\n", "SynLocAppData\r\n"}},
                            &partage, i + 1);
        }
        MagasinExecutions magasin;
        ASSERT_TRUE(magasin.ouvrir());
        std::vector<std::pair<std::string, std::string>> retirees;
        magasin.elaguer(
            Retention {}, ::time(nullptr) + c.avance,
            [&](const std::string &nom, const std::string &pourquoi) { retirees.emplace_back(nom, pourquoi); });
        std::vector<std::pair<std::string, std::string>> attendues;
        std::vector<std::string> gardees = noms;
        for (const auto &[rang, pourquoi] : c.retirees) {
            attendues.emplace_back(noms[rang], pourquoi);
            std::erase(gardees, noms[rang]);
        }
        EXPECT_EQ(retirees, attendues);
        std::sort(gardees.begin(), gardees.end());
        EXPECT_EQ(Contenu(p.executions()), gardees);
        // The restore's "last run" is the last made.
        std::vector<Execution> executions;
        ASSERT_TRUE(magasin.lister(executions));
        ASSERT_FALSE(executions.empty());
        EXPECT_EQ(executions.back().nom, noms.back());
    }
}

// --oublier removes one run, and only a run that nobody holds.
TEST(Executions, oublier_une_execution)
{
    PartageEtEtat p;
    const std::string partage = p.partage.chemin();
    const std::string libre = NomIlYA(300), tenue = NomIlYA(200), absente = NomIlYA(100);
    for (const std::string &nom : {libre, tenue})
        EcrireExecution(p.executions(), nom, {{"A", p.modeles("A"), "LocAppData\n", "SynLocAppData\r\n"}}, &partage);
    fs::create_directory(p.executions() + "/pas-une-execution");
    const Descripteur tenu = Tenir(p.executions() + "/" + tenue + "/manifeste");

    struct Cas
    {
        std::vector<std::string> arguments;
        int statut;
        std::string sortie;
        std::string erreurs; // what standard error starts with
    };
    const Cas cas[] = {
        {{"--oublier", libre}, 0, "Exécution " + libre + " retirée, avec ses copies d'origine.\n", ""},
        {{"--oublier=" + libre}, 1, "", "modeles-ini : exécution inconnue : " + libre + "\n"},
        {{"--oublier", tenue}, 1, "", "modeles-ini : l'exécution " + tenue + " est tenue par un autre processus"},
        {{"--oublier", "pas-une-execution"}, 1, "", "modeles-ini : exécution inconnue : pas-une-execution\n"},
        {{"--oublier", "../modeles-ini/" + tenue}, 1, "", "modeles-ini : exécution inconnue : ../modeles-ini/"},
        {{"--oublier", absente}, 1, "", "modeles-ini : exécution inconnue : " + absente + "\n"},
        {{"--oublier"}, 2, "", "modeles-ini : --oublier sans nom d'exécution\n"},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.arguments.back());
        const Sortie s = Lancer(c.arguments);
        EXPECT_EQ(s.statut, c.statut);
        EXPECT_EQ(s.sortie, c.sortie);
        EXPECT_TRUE(s.erreurs.starts_with(c.erreurs)) << s.erreurs;
    }
    EXPECT_EQ(Contenu(p.executions()), (std::vector<std::string> {tenue, "pas-une-execution"}));
    EXPECT_EQ(Contenu(p.executions() + "/" + tenue), (std::vector<std::string> {"1.original", "manifeste"}));
}

} // namespace
