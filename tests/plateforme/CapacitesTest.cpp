// What root sees of other processes depends on where it runs: in a pid namespace of its
// own it sees only that namespace's processes, whichever /proc it looks at; without /proc
// it sees none. There, no file is rewritten (ErreurSansVue) and the start says why. A
// /proc mounted with hidepid hides nothing from root.

#include "DossierTemporaire.h"
#include "DroitsDeReecriture.h"

#include "plateforme/Capacites.h"
#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/commun/ListeLignes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace plateforme;

namespace {

constexpr const char *Avant = "[x]\r\nLocAppData\r\n";
constexpr const char *Apres = "[x]\r\nSynLocAppData\r\n";

struct Cas
{
    const char *nom;
    int espaces; // unshare() flags
    // Run in the namespaces' first process, before anything is looked at; false on failure.
    std::function<bool()> preparer;
    VueAutres vue;
    const char *debutManque; // empty: nothing lacks
};

bool monterProc(const char *options)
{
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) == 0;
}

const Cas Tableau[] = {
    {"espace_pid_et_son_proc", CLONE_NEWPID | CLONE_NEWNS, [] { return monterProc(nullptr); }, VueAutres::EspacePid,
     "Aucun fichier Modeles.ini ne sera réécrit : ce compte est dans un espace de noms de processus autre"},
    {"espace_pid_et_le_proc_de_la_machine", CLONE_NEWPID, [] { return true; }, VueAutres::EspacePid,
     "Aucun fichier Modeles.ini ne sera réécrit : ce compte est dans un espace de noms de processus autre"},
    {"sans_proc", CLONE_NEWNS,
     [] {
         return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
             && ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") == 0;
     },
     VueAutres::SansProc, "Aucun fichier Modeles.ini ne sera réécrit : /proc n'est pas monté"},
    {"hidepid", CLONE_NEWNS, [] { return monterProc("hidepid=2"); }, VueAutres::Complete, ""},
};

// Codes of the child's failures, for the parent to tell.
enum Echec { Preparation = 10, Vue, Manque, Lecture, Ecriture, Contenu };

int dansLesEspaces(const Cas &c, const std::string &fichier)
{
    if (!c.preparer())
        return Preparation;
    const CapacitesCompte capacites = ReleverCapacites();
    if (capacites.vue != c.vue)
        return Vue;
    const std::string manque = ManqueDuCompte(capacites);
    if (!manque.starts_with(c.debutManque) || manque.empty() != (*c.debutManque == 0))
        return Manque;
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(fichier), lignes, lu))
        return Lecture;
    lignes.remplacer(1, "SynLocAppData");
    const bool ecrit = EcrireFichier(Chemin(fichier), lu, lignes);
    if (ecrit != (c.vue == VueAutres::Complete) || (!ecrit && DerniereErreur() != ErreurSansVue))
        return Ecriture;
    return 0;
}

TEST(Capacites, CeQueRootVoitSelonSesEspacesDeNoms)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make namespaces and mount /proc";
    SAUTER_SANS_DROIT_DE_REECRITURE(); // root in a container, say: it sees less from the start
    for (const Cas &c : Tableau) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire dossier;
        const std::string fichier = dossier / "Modeles.ini";
        EcrireOctets(fichier, Avant);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(c.espaces) != 0)
                ::_exit(Preparation);
            // A new pid namespace takes effect in the children: the first is its process 1.
            const pid_t premier = ::fork();
            if (premier == 0)
                ::_exit(dansLesEspaces(c, fichier));
            int statut = 0;
            ::waitpid(premier, &statut, 0);
            ::_exit(WIFEXITED(statut) ? WEXITSTATUS(statut) : 126);
        }
        int statut = 0;
        ::waitpid(pid, &statut, 0);
        ASSERT_TRUE(WIFEXITED(statut));
        EXPECT_EQ(WEXITSTATUS(statut), 0) << "failed at step " << WEXITSTATUS(statut) << " (10: preparation, "
                                          << "11: view, 12: text, 13: read, 14: write)";
        EXPECT_EQ(LireOctets(fichier), c.vue == VueAutres::Complete ? Apres : Avant);
    }
}

} // namespace
