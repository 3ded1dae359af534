// The window's run when the system gives no thread at all: a child of the test in a pids
// cgroup of its own with pids.max 1, as under a service's TasksMax used up. The run works
// on the window's thread, and the old file of each rewrite is settled there too: the file
// is rewritten, its original saved, and the run ends as any other.

#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "RepondeurScripte.h"

#include "app/qt/Fenetre.h"

#include <QCheckBox>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using plateforme::Bouton;

namespace {

std::vector<std::vector<std::string>> Champs(const char *fichier, char separateur)
{
    std::vector<std::vector<std::string>> lignes;
    std::ifstream entree(fichier);
    for (std::string ligne; std::getline(entree, ligne);) {
        std::vector<std::string> champs;
        std::istringstream flux(ligne);
        for (std::string champ; std::getline(flux, champ, separateur);)
            champs.push_back(champ);
        lignes.push_back(champs);
    }
    return lignes;
}

bool Ecrire(const std::string &chemin, const std::string &texte)
{
    std::ofstream sortie(chemin);
    sortie << texte;
    sortie.flush();
    return bool(sortie);
}

// A child cgroup of this process's own that limits its tasks: under cgroup v2 where its
// hierarchy has the pids controller, else under v1's. Its folder, or empty and why not.
std::string CreerGroupePids(std::string &raison)
{
    namespace fs = std::filesystem;
    const auto miens = Champs("/proc/self/cgroup", ':');
    for (const auto &montage : Champs("/proc/self/mounts", ' ')) {
        if (montage.size() < 4)
            continue;
        const bool v2 = montage[2] == "cgroup2";
        if (!v2 && !(montage[2] == "cgroup" && ("," + montage[3] + ",").find(",pids,") != std::string::npos))
            continue;
        std::string propre;
        for (const auto &c : miens)
            if (c.size() == 3
                && (v2 ? c[0] == "0" && c[1].empty() : ("," + c[1] + ",").find(",pids,") != std::string::npos))
                propre = c[2];
        if (propre.empty())
            continue;
        const fs::path parent = fs::path(montage[1]) / fs::path(propre).relative_path();
        const fs::path dossier = parent / ("modeles-ini-sans-fil-" + std::to_string(::getpid()));
        std::error_code erreur;
        if (!fs::create_directory(dossier, erreur)) {
            raison += dossier.string() + ": " + erreur.message() + "; ";
            continue;
        }
        if (v2 && !fs::exists(dossier / "pids.max"))
            (void)Ecrire(parent / "cgroup.subtree_control", "+pids");
        if (fs::exists(dossier / "pids.max"))
            return dossier;
        raison += dossier.string() + ": no pids controller; ";
        fs::remove(dossier, erreur);
    }
    if (raison.empty())
        raison = "no cgroup hierarchy with the pids controller";
    return {};
}

void RetirerGroupe(const std::string &dossier)
{
    for (int essai = 0; essai < 100 && ::rmdir(dossier.c_str()) != 0; ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // its task still ending
}

TEST(SansFil, LExecutionSeFaitSurLeFilDeLaFenetreEtGardeLOriginal)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a cgroup of its own";
    std::string raison;
    const std::string groupe = CreerGroupePids(raison);
    if (groupe.empty())
        GTEST_SKIP() << raison;
    ASSERT_TRUE(Ecrire(groupe + "/pids.max", "1"));

    DossierTemporaire partage, etat;
    const std::string original = "[Modeles]\r\nLocAppData\r\nfin\r\n";
    std::filesystem::create_directory(partage / "Compta");
    EcrireOctets(partage / "Compta/Modeles.ini", original);
    ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
    Fenetre fenetre;
    AccesTForm1::CheminPartage(fenetre) = partage.chemin();
    fenetre.CheckBoxLocalAppData->setChecked(true);
    fenetre.CheckBoxConfirme->setChecked(false);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Alone in the group, the only task it allows: no thread can be made from here on.
        if (!Ecrire(groupe + "/cgroup.procs", std::to_string(::getpid())))
            ::_exit(10);
        RepondeurScripte repondeur({Bouton::Ok});
        try {
            fenetre.ButtonOkClick();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "thrown by the run: %s\n", e.what());
            ::_exit(11);
        }
        const auto &vus = repondeur.messages();
        for (const auto &m : vus)
            std::fprintf(stderr, "message: %s\n", m.texte.c_str());
        if (vus.size() != 1 || vus[0].texte.find("Nombre de fichiers Modeles.ini modifiés : 1\n") == std::string::npos)
            ::_exit(12);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    ::unsetenv("XDG_STATE_HOME");
    std::string evenements;
    {
        std::ifstream entree(groupe + "/pids.events");
        std::getline(entree, evenements);
    }
    RetirerGroupe(groupe);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0)
        << (WIFEXITED(statut) ? "exit " + std::to_string(WEXITSTATUS(statut))
                              : "signal " + std::to_string(WTERMSIG(statut)));
    EXPECT_NE(evenements, "max 0") << "the group refused no task: nothing was tested";
    EXPECT_EQ(LireOctets(partage / "Compta/Modeles.ini"), "[Modeles]\r\nSynLocAppData\r\nfin\r\n");
    // Its original bytes in the run's saved copy, and nothing left beside the file.
    bool sauve = false;
    if (std::filesystem::exists(etat / "modeles-ini"))
        for (const auto &entree : std::filesystem::recursive_directory_iterator(etat / "modeles-ini"))
            sauve = sauve || (entree.is_regular_file() && LireOctets(entree.path().string()) == original);
    EXPECT_TRUE(sauve) << "the original is not in the saved run";
    EXPECT_FALSE(std::filesystem::exists(partage / "Compta/.~Modeles.ini.modeles-ini"));
}

} // namespace
