// Prints what the tool costs against the least any program doing its job must do (floors,
// plain loops of system calls in Planchers.cpp) and against a common peer (sed -i), all
// measured in this one run on fresh copies of the same generated shares, and says for
// each target whether it is met. Figures are medians over several runs; the machine is
// shared, so read the ratios, not the absolute times.
//
//   parcours [--rapide] [--ecritures | --grand-seul] [--grand-mio N] [--max N] [dossier-de-travail [dossier-tmpfs]]
//   parcours [--rapide] --a-cote-de-sale [--sale-mio N] [--programme PATH]... [dossier-de-travail]
//
// Each measured run is a child process of its own (this program again, with an internal
// mode), so that its peak memory and its system calls are its own; as root, the write
// runs and the large file are the real program's, under a private Samba server.
#include "AccesTForm1.h"
#include "Affichage.h"
#include "Arbres.h"
#include "Planchers.h"
#include "ServeurPrive.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"
#include "app/qt/Progression.h"
#include "plateforme/Message.h"
#include "plateforme/NombreDossiers.h"
#include "sousparc/TForm1.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

namespace {

double secondesDepuis(Horloge::time_point debut)
{
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

long memoireMaxKio()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---- Child modes: what is measured ----

// One run of the tool over `partage`: every question answered Oui, the summary OK. With
// `sansHorloge`, the progress is never refreshed on a timer: counted by callgrind, which
// slows the run down many times, the refreshes would follow the machine's load.
int executerTool(const char *partage, bool action, bool sansHorloge)
{
    int argc = 1;
    char nom[] = "parcours";
    char *argv[] = {nom, nullptr};
    QApplication application(argc, argv);
    plateforme::RemplacerAfficheur([](std::string_view, plateforme::GenreMessage, plateforme::Boutons boutons) {
        return boutons.contient(plateforme::Bouton::Oui) ? plateforme::Bouton::Oui : plateforme::Bouton::Ok;
    });
    if (sansHorloge)
        Progression::intervalle() = std::chrono::hours(1);
    Fenetre form;
    form.CheckBoxLocalAppData->setChecked(action);
    form.CheckBoxConfirme->setChecked(false);
    AccesTForm1::CheminPartage(form) = partage;
    const long repos = memoireMaxKio();
    const auto debut = Horloge::now();
    form.ButtonOkClick();
    std::printf("secondes=%.6f repos=%ld fichiers=%d\n", secondesDepuis(debut), repos, AccesTForm1::NbFichiers(form));
    return 0;
}

int executerPlancher(const std::string &quoi, const char *partage)
{
    const auto debut = Horloge::now();
    planchers::Compte compte;
    if (quoi == "lecture")
        compte = planchers::lecture(partage, false);
    else if (quoi == "lecture-bail")
        compte = planchers::lecture(partage, true);
    else if (quoi == "balayage")
        compte = planchers::balayage(partage);
    else if (quoi == "ecriture")
        compte = planchers::ecritureDurable(partage);
    else if (quoi == "ecriture-lots")
        compte = planchers::ecritureDurableParLots(partage);
    else
        return 2;
    std::printf("secondes=%.6f repos=%ld fichiers=%zu lignes=%zu\n", secondesDepuis(debut), memoireMaxKio(),
                compte.fichiers, compte.lignes);
    return 0;
}

double mediane(std::vector<double> valeurs);
extern std::string cheminProgramme;

// The start-up floor with a server: a Qt-only window shown once a bare libnetapi query,
// started as early on a thread of its own, has answered; then it waits to be ended.
int executerPlancherDemarrage()
{
    auto recherche
        = std::async(std::launch::async, [] { return ReponsePartage {planchers::cheminSelonNetapi("TALVINOR")}; });
    int argc = 1;
    char nom[] = "parcours";
    char *argv[] = {nom, nullptr};
    QApplication application(argc, argv);
    QDialog fenetre;
    fenetre.resize(550, 186);
    (void)recherche.get();
    fenetre.show();
    return application.exec();
}

// Start-up as a user sees it, on the X display of DISPLAY: the real executable, the
// least Qt Widgets program and, when asked, the floor with a server, each started from
// its exec to its window's first paint as the server reports it, then ended. Two runs of
// each warm the caches (and start whatever a desktop session starts on demand), then
// they take turns `fois` times; medians. The tool's memory is read at its first paint.
// `programmes`, when given, stand for the real executable: several builds of the tool
// (an older one against this one) measured in the same turns on the same display.
int executerDemarragesX(int fois, bool avecPlancher, std::vector<std::string> programmes)
{
    affichage::Observateur ecran;
    if (programmes.empty())
        programmes.push_back(MODELES_INI);
    std::vector<std::vector<std::string>> modes;
    for (const std::string &p : programmes)
        modes.push_back({p});
    const std::size_t qt = modes.size();
    modes.push_back({FENETRE_QT});
    if (avecPlancher)
        modes.push_back({cheminProgramme, "--demarrage-plancher"});
    std::vector<std::vector<long>> rss(programmes.size()), hwm(programmes.size());
    auto une = [&](std::size_t k) {
        const affichage::Lance lance = ecran.lancer(modes[k], std::chrono::seconds(30));
        if (k < programmes.size()) {
            const affichage::Memoire m = affichage::memoireDe(lance.pid);
            rss[k].push_back(m.vmRssKio);
            hwm[k].push_back(m.vmHwmKio);
        }
        affichage::Observateur::terminer(lance.pid);
        return lance.secondes;
    };
    for (int i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < modes.size(); ++k)
            (void)une(k);
    for (std::size_t k = 0; k < programmes.size(); ++k) {
        rss[k].clear();
        hwm[k].clear();
    }
    std::vector<std::vector<double>> temps(modes.size());
    for (int i = 0; i < fois; ++i) {
        for (std::size_t j = 0; j < modes.size(); ++j) {
            const std::size_t k = (j + std::size_t(i)) % modes.size();
            temps[k].push_back(une(k));
        }
    }
    auto medianeKio = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("outil=%.6f\nqt=%.6f\nplancher=%.6f\nrss=%ld\nhwm=%ld\n", mediane(temps[0]), mediane(temps[qt]),
                avecPlancher ? mediane(temps[qt + 1]) : 0.0, medianeKio(rss[0]), medianeKio(hwm[0]));
    if (programmes.size() > 1 || programmes[0] != MODELES_INI)
        for (std::size_t k = 0; k < programmes.size(); ++k)
            std::printf("programme=%s secondes=%.6f rss=%ld hwm=%ld\n", programmes[k].c_str(), mediane(temps[k]),
                        medianeKio(rss[k]), medianeKio(hwm[k]));
    // What the tool's own lookup finds here, so that a start without an answer is not
    // taken for one with a server.
    std::printf("partage=%s\n", Fenetre::LancerRecherchePartage().get().chemin.c_str());
    return 0;
}

// ---- The parent: runs children and reads their figures ----

struct Mesure
{
    double secondes = 0; // as the child measured its own work
    double mur = 0; // wall time of the whole child, start-up included
    long memoireMaxKio = 0; // the child's peak
    long memoireReposKio = 0; // the child before its work
    long hwmKio = 0; // with `suivreMemoire`: the child's own peak (VmHWM), without its helpers'
    int statut = 0; // as waitpid gives it
    std::string sortie; // its standard output and, with 2>&1 in a shell, error
};

struct Lancement
{
    bool avecErreur = false; // its standard error too
    int espaceReseau = -1; // a network namespace the child enters before its exec
    bool tolerer = false; // a failure is the caller's to judge, not the end of the bench
    bool suivreMemoire = false; // read the child's VmHWM as it runs
};

// The VmHWM of process `pid` from /proc, in KiB; 0 when it is gone.
long hwmDe(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string ligne;
    while (std::getline(f, ligne))
        if (ligne.starts_with("VmHWM:"))
            return std::atol(ligne.c_str() + 6);
    return 0;
}

std::string cheminProgramme;

Mesure lancer(const std::vector<std::string> &arguments, const Lancement &comment)
{
    int tube[2];
    if (::pipe(tube) != 0)
        std::exit(1);
    const auto debut = Horloge::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (comment.espaceReseau >= 0 && ::setns(comment.espaceReseau, CLONE_NEWNET) != 0)
            ::_exit(126);
        if (comment.espaceReseau >= 0) {
            // Nobody answers the real program: no terminal it could take for a user's.
            const int nul = ::open("/dev/null", O_RDONLY);
            ::dup2(nul, 0);
            ::close(nul);
        }
        ::dup2(tube[1], 1);
        if (comment.avecErreur)
            ::dup2(tube[1], 2);
        ::close(tube[0]);
        ::close(tube[1]);
        std::vector<char *> argv;
        for (const auto &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(tube[1]);
    Mesure mesure;
    char tampon[4096];
    for (;;) {
        // VmHWM only grows: its last reading before the end, every 5 ms, is the peak
        // but for what the last few milliseconds added.
        if (comment.suivreMemoire) {
            pollfd attente {tube[0], POLLIN, 0};
            if (::poll(&attente, 1, 5) == 0) {
                if (const long hwm = hwmDe(pid))
                    mesure.hwmKio = hwm;
                continue;
            }
        }
        const ssize_t n = ::read(tube[0], tampon, sizeof tampon);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        mesure.sortie.append(tampon, std::size_t(n));
    }
    ::close(tube[0]);
    int statut = 0;
    rusage usage {};
    ::wait4(pid, &statut, 0, &usage);
    mesure.mur = secondesDepuis(debut);
    mesure.memoireMaxKio = usage.ru_maxrss;
    if (const char *s = std::strstr(mesure.sortie.c_str(), "secondes="))
        mesure.secondes = std::atof(s + 9);
    else
        mesure.secondes = mesure.mur;
    if (const char *s = std::strstr(mesure.sortie.c_str(), "repos="))
        mesure.memoireReposKio = std::atol(s + 6);
    mesure.statut = statut;
    if (!comment.tolerer && (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0)) {
        std::fprintf(stderr, "a measured command failed (%s): %s\n", arguments[0].c_str(), mesure.sortie.c_str());
        std::exit(1);
    }
    return mesure;
}

Mesure executer(const std::vector<std::string> &arguments, bool avecErreur = false)
{
    return lancer(arguments, Lancement {.avecErreur = avecErreur});
}

std::vector<std::string> outil(const fs::path &partage, bool action, bool sansHorloge = false)
{
    return {cheminProgramme, "--executer", partage.string(), action ? "1" : "0", sansHorloge ? "fixe" : "horloge"};
}
std::vector<std::string> plancher(const std::string &quoi, const fs::path &partage)
{
    return {cheminProgramme, "--plancher", quoi, partage.string()};
}

// What a run of the real program over a copy of a generated share must report: the
// Modeles.ini it can read (the sous-parcs not in use that have one) and, of those, the
// ones with a line to change.
struct Attendu
{
    long fichiers = 0;
    long modifies = 0;
};

Attendu attendusDe(const fs::path &partage)
{
    Attendu attendu;
    for (const fs::directory_entry &parc : fs::directory_iterator(partage)) {
        const fs::path fichier = parc.path() / "Modeles.ini";
        if (!fs::is_regular_file(fichier) || fs::exists(parc.path() / "Bloque.tmp"))
            continue;
        ++attendu.fichiers;
        std::ifstream f(fichier, std::ios::binary);
        for (std::string ligne; std::getline(f, ligne);)
            if (ligne == "LocAppData\r") {
                ++attendu.modifies;
                break;
            }
    }
    return attendu;
}

// The number after `"cle":` in the JSON line of `type` in `sortie`; -1 when absent.
long nombreJson(const std::string &sortie, const std::string &type, const std::string &cle)
{
    const std::size_t ligne = sortie.find("{\"type\":\"" + type + "\"");
    if (ligne == std::string::npos)
        return -1;
    const std::size_t fin = sortie.find('\n', ligne);
    const std::size_t champ = sortie.find("\"" + cle + "\":", ligne);
    if (champ == std::string::npos || champ > fin)
        return -1;
    return std::atol(sortie.c_str() + champ + cle.size() + 3);
}

// One run of the real program, in a terminal's mode, over `partage` published by the
// private server: wall time from its exec to its exit, its own peak memory. Its JSON
// summary must name `partage` and report the counts of `attendu`, and it must end with
// status 0; else `refus` says why and the run must not be counted.
struct RunReel
{
    Mesure mesure;
    std::string refus;
};

RunReel executerReel(ServeurPrive &serveur, const fs::path &partage, bool remplacer, const Attendu &attendu,
                     const std::string &programme = MODELES_INI)
{
    serveur.publier(partage);
    std::vector<std::string> commande = {programme, "--terminal"};
    if (remplacer)
        for (const char *a : {"--remplacer", "--sans-confirmation", "--oui"})
            commande.push_back(a);
    commande.push_back("--json");
    RunReel run;
    run.mesure = lancer(
        commande,
        Lancement {.avecErreur = true, .espaceReseau = serveur.espaceReseau(), .tolerer = true, .suivreMemoire = true});
    run.mesure.secondes = run.mesure.mur;
    const std::string &sortie = run.mesure.sortie;
    const long lus = nombreJson(sortie, "bilan", "fichiers_lus");
    const long modifies = nombreJson(sortie, "bilan", "fichiers_modifies");
    const long attenduModifies = remplacer ? attendu.modifies : 0;
    const std::string dossier = "\"dossier\":\"" + fs::canonical(partage).string() + "\"";
    std::ostringstream refus;
    if (!WIFEXITED(run.mesure.statut) || WEXITSTATUS(run.mesure.statut) != 0
        || nombreJson(sortie, "fin", "statut") != 0)
        refus << "it did not end with status 0; ";
    if (sortie.find(dossier) == std::string::npos)
        refus << "its share folder is not " << partage.string() << "; ";
    if (lus != attendu.fichiers || modifies != attenduModifies)
        refus << "it read " << lus << " and changed " << modifies << " file(s), where " << attendu.fichiers << " and "
              << attenduModifies << " were expected; ";
    run.refus = refus.str();
    // Its last lines: the summary, the end, what it said on its standard error.
    if (!run.refus.empty())
        std::printf("  a run of the real program refused: %s\n  the end of its output: %s\n", run.refus.c_str(),
                    sortie.substr(sortie.size() > 800 ? sortie.size() - 800 : 0).c_str());
    return run;
}

double mediane(std::vector<double> valeurs)
{
    std::sort(valeurs.begin(), valeurs.end());
    const std::size_t n = valeurs.size();
    return n % 2 ? valeurs[n / 2] : (valeurs[n / 2 - 1] + valeurs[n / 2]) / 2;
}

// The median of `fois` runs of `mesurer`, each of which may first prepare a fresh tree.
double medianeDe(int fois, const std::function<double()> &mesurer)
{
    std::vector<double> valeurs;
    for (int i = 0; i < fois; ++i)
        valeurs.push_back(mesurer());
    return mediane(valeurs);
}

// What follows `cle` in a child's output, up to the end of its line.
std::string champ(const std::string &sortie, const std::string &cle)
{
    const std::size_t debut = sortie.find(cle);
    if (debut == std::string::npos)
        return {};
    const std::size_t valeur = debut + cle.size();
    return sortie.substr(valeur, sortie.find('\n', valeur) - valeur);
}

// The start-up of the real tool and of a Qt-only window on an X display of their own
// (scripts/sous-xvfb), and of the floor with a server when asked; the tool's resident
// memory at its window; the share folder the tool's lookup found.
struct Demarrage
{
    double outil = 0;
    double qt = 0;
    double plancher = 0;
    long rssKio = 0;
    long hwmKio = 0;
    std::string partage;
};

// `avant` comes before the display (a private server's namespace, a session bus);
// `sansBus`: the programs see no session bus, as from a bare X session or a remote one.
Demarrage mesurerDemarrage(const std::vector<std::string> &avant, bool sansBus, int fois, bool avecPlancher)
{
    std::vector<std::string> commande = avant;
    for (const char *a : {SOUS_XVFB, "--"})
        commande.push_back(a);
    if (sansBus)
        for (const char *a : {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"})
            commande.push_back(a);
    for (const std::string &a : {cheminProgramme, std::string("--demarrages-x"), std::to_string(fois)})
        commande.push_back(a);
    if (avecPlancher)
        commande.push_back("plancher");
    const Mesure m = executer(commande);
    Demarrage d;
    d.outil = std::atof(champ(m.sortie, "outil=").c_str());
    d.qt = std::atof(champ(m.sortie, "qt=").c_str());
    d.plancher = std::atof(champ(m.sortie, "plancher=").c_str());
    d.rssKio = std::atol(champ(m.sortie, "rss=").c_str());
    d.hwmKio = std::atol(champ(m.sortie, "hwm=").c_str());
    d.partage = champ(m.sortie, "partage=");
    return d;
}

// The same with a private smbd that publishes `dossier` as TALVINOR, in a network
// namespace of its own (scripts/smbd-prive, as root); nullopt when not root.
std::optional<Demarrage> mesurerDemarrageAvecSamba(const fs::path &dossier, int fois)
{
    if (::geteuid() != 0)
        return std::nullopt;
    fs::create_directories(dossier / "Atelier");
    const Demarrage d = mesurerDemarrage({SMBD_PRIVE, "run", dossier.string(), "--"}, true, fois, true);
    // A lookup that failed would be measured as a start without a server.
    if (d.partage != fs::canonical(dossier).string()) {
        std::fprintf(stderr, "the tool did not find the private server's TALVINOR (%s): %s\n", dossier.c_str(),
                     d.partage.c_str());
        std::exit(1);
    }
    return d;
}

// The medians of `fois` runs of each of `mesures`, run in turns (the first of each, then
// the second...), so that no one of them gains from coming after the others.
std::vector<double> medianesAlternees(int fois, const std::vector<std::function<double()>> &mesures)
{
    std::vector<std::vector<double>> valeurs(mesures.size());
    for (int i = 0; i < fois; ++i)
        for (std::size_t m = 0; m < mesures.size(); ++m)
            valeurs[m].push_back(mesures[m]());
    std::vector<double> medianes;
    for (const auto &v : valeurs)
        medianes.push_back(mediane(v));
    return medianes;
}

// System calls of a whole command, counted by strace.
long appelsSysteme(const std::vector<std::string> &commande)
{
    const fs::path sortie = fs::temp_directory_path() / ("parcours-strace-" + std::to_string(::getpid()));
    std::vector<std::string> arguments = {"strace", "-f", "-c", "-o", sortie.string()};
    arguments.insert(arguments.end(), commande.begin(), commande.end());
    executer(arguments);
    std::ifstream f(sortie);
    std::string ligne;
    long total = -1;
    while (std::getline(f, ligne)) {
        std::istringstream mots(ligne);
        std::vector<std::string> champs;
        for (std::string m; mots >> m;)
            champs.push_back(m);
        if (!champs.empty() && champs.back() == "total") {
            // "100.00 secs usecs/call calls [errors] total": calls is the fourth field.
            total = std::atol(champs[3].c_str());
        }
    }
    fs::remove(sortie);
    return total;
}

// User-space instructions of a whole command, counted by callgrind.
long instructions(const std::vector<std::string> &commande)
{
    // valgrind answers openat2 with ENOSYS: the measured run gets the stand-in.
    std::vector<std::string> arguments = {"env",
                                          std::string("LD_PRELOAD=") + SANS_OPENAT2,
                                          "valgrind",
                                          "--tool=callgrind",
                                          "--callgrind-out-file=/dev/null",
                                          "--trace-children=no"};
    arguments.insert(arguments.end(), commande.begin(), commande.end());
    const Mesure m = executer(arguments, true);
    // A process the program forks (the share lookup does) reports first: the program's own
    // figure is the last one.
    static const std::regex collecte("Collected : ([0-9]+)");
    long total = -1;
    for (auto i = std::sregex_iterator(m.sortie.begin(), m.sortie.end(), collecte); i != std::sregex_iterator(); ++i)
        total = std::atol((*i)[1].str().c_str());
    return total;
}

int objectifsManques = 0;

void objectif(const char *quoi, double valeur, double limite, const char *unite)
{
    // A refused figure (the real program did not report what it had to) meets nothing.
    const bool tenu = !std::isnan(valeur) && valeur <= limite;
    if (!tenu)
        ++objectifsManques;
    std::printf("  %-64s %10.3g %-12s limit %10.3g  %s\n", quoi, valeur, unite, limite,
                tenu ? "PASS" : (std::isnan(valeur) ? "REFUSED" : "FAIL"));
}

bool disponible(const char *commande)
{
    return std::system((std::string("command -v ") + commande + " >/dev/null 2>&1").c_str()) == 0;
}

// Dirty data in the page cache, from /proc/meminfo, in MiB.
double mioSales()
{
    std::ifstream f("/proc/meminfo");
    for (std::string ligne; std::getline(f, ligne);)
        if (ligne.starts_with("Dirty:"))
            return double(std::atol(ligne.c_str() + 6)) / 1024;
    return -1;
}

// A write run of 2,000 sous-parcs by the real program (each build in `programmes`) and the
// batched durable floor, on a quiet disk and beside another program's unflushed data: just
// before the run, `dd` writes `sale` MiB to the same file system without flushing them (1,800
// by default: beyond about a tenth of the available memory the kernel writes them back
// itself, and a 3 GiB file is then almost all on disk when the run starts; written again
// when less than half of them are still unflushed). All in turns, each on a fresh copy after a sync; the dirty file goes, and is flushed, after each
// run, outside its time. A run that flushes the whole file system waits for those 3 GiB;
// one that flushes only what it wrote barely moves.
int aCoteDeSale(const fs::path &travail, int fois, std::size_t sale, std::vector<std::string> programmes)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "parcours --a-cote-de-sale: needs root (a private Samba server)\n");
        return 77;
    }
    if (programmes.empty())
        programmes.push_back(MODELES_INI);
    constexpr int Taille = 2000;
    const fs::path source = travail / "modele-2k";
    arbres::creerPartage(source, Taille);
    const Attendu attendu = attendusDe(source);
    const fs::path copie = travail / "copie";
    fs::create_directories(copie);
    ServeurPrive serveur(copie);
    const fs::path fichierSale = travail / "sale";
    bool refuse = false;
    std::vector<double> salesAuDepart;
    // One run in us per sous-parc, `avecSale` or not.
    auto une = [&](const std::function<Mesure(const fs::path &)> &lancer, bool avecSale) {
        arbres::copier(source, copie);
        ::sync();
        // The other program's data, left unflushed: written again when they were flushed
        // meanwhile (another program's sync on this shared machine), a few times at most.
        if (avecSale) {
            for (int essai = 0; essai < 5; ++essai) {
                executer({"dd", "if=/dev/zero", "of=" + fichierSale.string(), "bs=1M",
                          "count=" + std::to_string(sale), "status=none"});
                if (mioSales() >= double(sale) / 2)
                    break;
                fs::remove(fichierSale);
                ::sync();
            }
            salesAuDepart.push_back(mioSales());
        }
        const double us = lancer(copie).secondes * 1e6 / Taille;
        fs::remove(fichierSale);
        ::sync();
        return us;
    };
    std::vector<std::function<double()>> tours;
    for (const std::string &programme : programmes)
        for (const bool avecSale : {false, true})
            tours.push_back([&, programme, avecSale] {
                return une(
                    [&](const fs::path &p) {
                        RunReel run = executerReel(serveur, p, true, attendu, programme);
                        refuse = refuse || !run.refus.empty();
                        return run.mesure;
                    },
                    avecSale);
            });
    for (const bool avecSale : {false, true})
        tours.push_back(
            [&, avecSale] { return une([&](const fs::path &p) { return executer(plancher("ecriture-lots", p)); }, avecSale); });
    (void)une([&](const fs::path &p) { return executerReel(serveur, p, true, attendu, programmes.front()).mesure; },
              false); // the server's first query starts samba-dcerpcd
    const std::vector<double> v = medianesAlternees(fois, tours);
    std::printf("Write run, %d sous-parcs, beside %zu MiB of another program's unflushed data (dirty at the start, "
                "median %.0f MiB), us per sous-parc, medians of %d in turns%s:\n",
                Taille, sale, mediane(salesAuDepart), fois, refuse ? " (a run was refused: see above)" : "");
    for (std::size_t i = 0; i < programmes.size(); ++i)
        std::printf("  %s: quiet %.1f, beside the dirty data %.1f: %.2fx (target <= 1.1x: %s)\n",
                    programmes[i].c_str(), v[2 * i], v[2 * i + 1], v[2 * i + 1] / v[2 * i],
                    v[2 * i + 1] <= 1.1 * v[2 * i] ? "met" : "missed");
    const std::size_t p = 2 * programmes.size();
    std::printf("  batched durable floor: quiet %.1f, beside the dirty data %.1f: %.2fx\n", v[p], v[p + 1],
                v[p + 1] / v[p]);
    fs::remove_all(copie);
    return refuse ? 1 : 0;
}

int orchestrer(int argc, char **argv)
{
    int fois = 5;
    std::size_t grandMio = 256;
    int maximum = 100000;
    bool ecrituresSeules = false; // the write runs and the large file only
    bool grandSeul = false; // the large file only
    bool aCoteSale = false; // the write run beside another program's unflushed data only
    std::size_t saleMio = 1800;
    std::vector<std::string> programmes;
    std::vector<std::string> dossiers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rapide")
            fois = 3;
        else if (a == "--ecritures")
            ecrituresSeules = true;
        else if (a == "--grand-seul")
            ecrituresSeules = grandSeul = true;
        else if (a == "--grand-mio" && i + 1 < argc)
            grandMio = std::size_t(std::atol(argv[++i]));
        else if (a == "--max" && i + 1 < argc)
            maximum = std::atoi(argv[++i]);
        else if (a == "--a-cote-de-sale")
            aCoteSale = true;
        else if (a == "--sale-mio" && i + 1 < argc)
            saleMio = std::size_t(std::atol(argv[++i]));
        else if (a == "--programme" && i + 1 < argc)
            programmes.push_back(fs::absolute(argv[++i]).string());
        else if (a.starts_with("-") || dossiers.size() == 2) {
            std::fprintf(stderr,
                         "usage: parcours [--rapide] [--ecritures | --grand-seul] [--grand-mio N] [--max N] "
                         "[dossier-de-travail [dossier-tmpfs]]\n"
                         "       parcours [--rapide] --a-cote-de-sale [--sale-mio N] [--programme PATH]... "
                         "[dossier-de-travail]\n");
            return a == "--help" ? 0 : 2;
        } else
            dossiers.push_back(a);
    }
    const fs::path travail = dossiers.size() > 0 ? fs::path(dossiers[0]) : fs::temp_directory_path() / "parcours";
    const fs::path memoire = dossiers.size() > 1 ? fs::path(dossiers[1]) : fs::path("/dev/shm/parcours");
    fs::create_directories(travail);
    // The originals each run saves go with the rest of the work, not to the user's state.
    ::setenv("XDG_STATE_HOME", (travail / "etat").c_str(), 1);
    std::printf("parcours: %d runs per figure (medians), work in %s, tmpfs work in %s\n\n", fois, travail.c_str(),
                memoire.c_str());
    if (aCoteSale)
        return aCoteDeSale(travail, fois, saleMio, programmes);

    // ---- Read-only run (nothing ticked: every file read and counted, nothing written)
    const int n = 10000;
    const fs::path modele = travail / "modele-10k";
    arbres::creerPartage(modele, n);
    auto parSousParc = [&](const std::vector<std::string> &commande) {
        return medianeDe(fois, [&] { return executer(commande).secondes; }) * 1e6 / n;
    };
    double outilLecture = -1, plancherLecture = -1, plancherBail = -1;
    if (!ecrituresSeules) {
        executer(outil(modele, false)); // warm the caches
        outilLecture = parSousParc(outil(modele, false));
        plancherLecture = parSousParc(plancher("lecture", modele));
        plancherBail = parSousParc(plancher("lecture-bail", modele));
        std::printf("Read-only run, %d sous-parcs (us per sous-parc): tool %.1f, floor %.1f, floor with lease %.1f\n",
                    n, outilLecture, plancherLecture, plancherBail);
    }

    const fs::path petit = travail / "modele-1k";
    const fs::path moyen = travail / "modele-2k";
    arbres::creerPartage(petit, 1000);
    arbres::creerPartage(moyen, 2000);
    double appelsOutil = -1, appelsPlancher = -1;
    if (!ecrituresSeules && disponible("strace")) {
        appelsOutil = double(appelsSysteme(outil(moyen, false)) - appelsSysteme(outil(petit, false))) / 1000;
        appelsPlancher
            = double(appelsSysteme(plancher("lecture-bail", moyen)) - appelsSysteme(plancher("lecture-bail", petit)))
            / 1000;
        std::printf("System calls per sous-parc: tool %.2f, floor with lease %.2f\n", appelsOutil, appelsPlancher);
    }
    double instrOutil = -1, instrBalayage = -1;
    if (!ecrituresSeules && disponible("valgrind")) {
        instrOutil = double(instructions(outil(moyen, false, true)) - instructions(outil(petit, false, true))) / 1000;
        instrBalayage
            = double(instructions(plancher("balayage", moyen)) - instructions(plancher("balayage", petit))) / 1000;
        std::printf("User-space instructions per sous-parc (callgrind): tool %.0f, memchr scan %.0f\n", instrOutil,
                    instrBalayage);
    }

    // ---- Write runs: every file changed, each run on a fresh copy. At 2,000 sous-parcs
    // and, within --max, at 10,000, where what a run pays once at its end weighs less.
    // As root the tool is the real program, in its terminal's mode (the same core and the
    // same files on disk as the window's run), which finds the share through Samba: one
    // private smbd, started once for the whole series, publishes each fresh copy, and the
    // figure is the wall time from the program's exec to its exit. Otherwise the bench's
    // own process calls the window's code, timed from the click to the summary.
    std::optional<ServeurPrive> serveur;
    std::string sansServeur;
    const fs::path copieDisque = travail / "copie";
    if (::geteuid() != 0)
        sansServeur = "not root: a private Samba server needs a network namespace of its own";
    else {
        try {
            fs::create_directories(copieDisque);
            serveur.emplace(copieDisque);
        } catch (const std::exception &e) {
            sansServeur = e.what();
        }
    }
    if (serveur)
        std::printf("Write runs and large file: the real program (%s --terminal --remplacer --sans-confirmation --oui "
                    "--json) under one private Samba server, wall time from its exec to its exit; its JSON summary "
                    "checked\n",
                    MODELES_INI);
    else
        std::printf("Write runs and large file: the real program's rows skipped (%s); the bench's own process "
                    "calling the window's code instead\n",
                    sansServeur.c_str());
    bool refuse = false; // a run of the series was refused: so is the series' figure
    Attendu attendu;
    auto lancerOutil = [&](const fs::path &p) {
        if (!serveur)
            return executer(outil(p, true));
        RunReel run = executerReel(*serveur, p, true, attendu);
        if (!run.refus.empty())
            refuse = true;
        return run.mesure;
    };
    // With the real program, the bench's process calling the window's code takes its turn
    // too: what the program adds (its start, the lookup, its front end) shows beside it.
    auto lancerDansLeBanc = [&](const fs::path &p) { return executer(outil(p, true)); };
    auto texte = [](double valeur) {
        char tampon[32];
        std::snprintf(tampon, sizeof tampon, "%.1f", valeur);
        return std::isnan(valeur) ? std::string("refused") : std::string(tampon);
    };

    // What the real program costs whatever the share's size: its start, the lookup, the
    // wait for the last old files at the end of a write run; on a share of five sous-parcs.
    struct CoutFixe
    {
        double ecriture = 0, lecture = 0;
        long hwmKio = 0; // the write run's own peak, the large file's rest
        long maxrssKio = 0; // the same with its helpers (the lookup's process, testparm)
    };
    std::optional<CoutFixe> fixe;
    if (serveur) {
        const fs::path petitPartage = travail / "modele-5";
        arbres::creerPartage(petitPartage, 5);
        attendu = attendusDe(petitPartage);
        std::vector<long> hwm, maxrss;
        auto une = [&](bool remplacer) {
            arbres::copier(petitPartage, copieDisque);
            ::sync();
            RunReel run = executerReel(*serveur, copieDisque, remplacer, attendu);
            if (!run.refus.empty())
                refuse = true;
            return run.mesure;
        };
        (void)une(true); // the server's first query starts samba-dcerpcd
        refuse = false;
        const std::vector<double> v = medianesAlternees(std::max(fois, 5),
                                                        {[&] {
                                                             const Mesure m = une(true);
                                                             hwm.push_back(m.hwmKio);
                                                             maxrss.push_back(m.memoireMaxKio);
                                                             return m.mur;
                                                         },
                                                         [&] { return une(false).mur; }});
        std::sort(hwm.begin(), hwm.end());
        std::sort(maxrss.begin(), maxrss.end());
        fixe = CoutFixe {v[0], v[1], hwm[hwm.size() / 2], maxrss[maxrss.size() / 2]};
        if (refuse)
            std::printf("The real program on a share of 5 sous-parcs: refused (see above)\n");
        else
            std::printf("The real program on a share of 5 sous-parcs, exec to exit: write run %.0f ms, read-only run "
                        "%.0f ms; its own peak %.1f MiB (%.1f MiB with its helpers)\n",
                        fixe->ecriture * 1000, fixe->lecture * 1000, double(fixe->hwmKio) / 1024,
                        double(fixe->maxrssKio) / 1024);
        fs::remove_all(petitPartage);
    }

    const std::string sed = "find \"$0\" -name Modeles.ini -exec sed -i 's/^LocAppData\\r$/SynLocAppData\\r/I' {} +";
    auto lancerPlancher = [&](const fs::path &p) { return executer(plancher("ecriture", p)); };
    auto lancerLots = [&](const fs::path &p) { return executer(plancher("ecriture-lots", p)); };
    auto lancerSed = [&](const fs::path &p) { return executer({"sh", "-c", sed, p.string()}); };
    auto lancerSedSync = [&](const fs::path &p) { return executer({"sh", "-c", sed + " && sync", p.string()}); };
    struct Ecriture
    {
        int sousParcs;
        double outil, plancher, lots, sed, sedSync;
    };
    auto dansLeBanc = [&](const std::vector<double> &e, std::size_t rang) {
        if (!serveur)
            return std::string();
        char tampon[96];
        std::snprintf(tampon, sizeof tampon, " (in the bench's process %.1f)", e[rang]);
        return std::string(tampon);
    };
    // One run on a fresh copy of `source` (`taille` sous-parcs) made in `ou`, in us per
    // sous-parc.
    auto ecriture = [&](const fs::path &source, int taille, const fs::path &ou,
                        const std::function<Mesure(const fs::path &)> &lancer) {
        const fs::path copie = ou / "copie";
        arbres::copier(source, copie);
        ::sync();
        return lancer(copie).secondes * 1e6 / taille;
    };
    std::vector<Ecriture> ecritures;
    for (const int taille : {2000, 10000}) {
        if (grandSeul || (taille > maximum && taille != 2000))
            break;
        const fs::path source = taille == 2000 ? moyen : travail / "modele-ecriture";
        if (taille != 2000)
            arbres::creerPartage(source, taille);
        attendu = attendusDe(source);
        auto surDisque = [&](const std::function<Mesure(const fs::path &)> &lancer) {
            return [&, lancer] { return ecriture(source, taille, travail, lancer); };
        };
        refuse = false;
        std::vector<std::function<double()>> tours
            = {surDisque(lancerOutil), surDisque(lancerPlancher), surDisque(lancerLots), surDisque(lancerSed),
               surDisque(lancerSedSync)};
        if (serveur)
            tours.push_back(surDisque(lancerDansLeBanc));
        std::vector<double> e = medianesAlternees(fois, tours);
        if (refuse)
            e[0] = std::nan("");
        ecritures.push_back({taille, e[0], e[1], e[2], e[3], e[4]});
        std::printf("Write run, %d sous-parcs, disk (us per sous-parc): tool %s%s, durable floor %.1f, batched "
                    "durable floor %.1f, sed -i %.1f, sed -i + sync %.1f\n",
                    taille, texte(e[0]).c_str(), dansLeBanc(e, 5).c_str(), e[1], e[2], e[3], e[4]);
        if (taille != 2000)
            fs::remove_all(source);
    }
    fs::create_directories(memoire);
    if (!grandSeul) {
        attendu = attendusDe(moyen);
        auto enMemoireAvec = [&](const std::function<Mesure(const fs::path &)> &lancer) {
            return [&, lancer] { return ecriture(moyen, 2000, memoire, lancer); };
        };
        refuse = false;
        std::vector<std::function<double()>> tours
            = {enMemoireAvec(lancerOutil), enMemoireAvec(lancerPlancher), enMemoireAvec(lancerLots)};
        if (serveur)
            tours.push_back(enMemoireAvec(lancerDansLeBanc));
        std::vector<double> enMemoire = medianesAlternees(fois, tours);
        if (refuse)
            enMemoire[0] = std::nan("");
        std::printf("Write run, 2000 sous-parcs, tmpfs (us per sous-parc): tool %s%s, durable floor %.1f, batched "
                    "durable floor %.1f\n",
                    texte(enMemoire[0]).c_str(), dansLeBanc(enMemoire, 3).c_str(), enMemoire[1], enMemoire[2]);
    }

    // ---- One large file
    const fs::path grand = travail / "grand";
    const fs::path grandCopie = travail / "grand-copie";
    const std::size_t octets = arbres::creerGrandFichier(grand, grandMio << 20);
    const fs::path fichier = grandCopie / "Grand/Modeles.ini";
    attendu = Attendu {1, 1};
    Mesure grandOutil;
    refuse = false;
    // The three take turns: on a virtual machine, memory first touched costs much more than
    // memory used again, and whoever came first would pay for the others.
    std::vector<std::function<double()>> toursGrands = {
        [&] {
            arbres::copier(grand, grandCopie);
            ::sync();
            grandOutil = lancerOutil(grandCopie);
            return grandOutil.secondes;
        },
        [&] {
            arbres::copier(grand, grandCopie);
            ::sync();
            return executer({"sh", "-c", "cat \"$0\" >/dev/null && cp \"$0\" \"$0.copie\" && sync", fichier.string()})
                .mur;
        },
        [&] {
            arbres::copier(grand, grandCopie);
            ::sync();
            return executer(
                       {"sh", "-c", "sed -i 's/^LocAppData\\r$/SynLocAppData\\r/I' \"$0\" && sync", fichier.string()})
                .mur;
        }};
    if (serveur)
        toursGrands.push_back([&] {
            arbres::copier(grand, grandCopie);
            ::sync();
            return lancerDansLeBanc(grandCopie).secondes;
        });
    const std::vector<double> tempsGrands = medianesAlternees(std::min(fois, 3), toursGrands);
    const bool serveurEcritures = serveur.has_value();
    serveur.reset();
    fs::remove_all(memoire);
    const double tempsGrand = refuse ? std::nan("") : tempsGrands[0];
    const double tempsCopie = tempsGrands[1];
    const double tempsSed = tempsGrands[2];
    // The real program's rest: its own peak in a write run of five sous-parcs.
    const double auDessusMio = fixe ? double(grandOutil.hwmKio - fixe->hwmKio) / 1024
                                    : double(grandOutil.memoireMaxKio - grandOutil.memoireReposKio) / 1024;
    char duree[32], banc[64] = "";
    std::snprintf(duree, sizeof duree, "%.2f s", tempsGrand);
    if (serveurEcritures)
        std::snprintf(banc, sizeof banc, " (in the bench's process %.2f s)", tempsGrands[3]);
    std::printf("One %.0f MiB file: tool %s (peak %.0f MiB above rest)%s, cat + cp + sync %.2f s, sed -i + sync "
                "%.2f s\n",
                double(octets) / (1 << 20), refuse ? "refused" : duree, auDessusMio, banc, tempsCopie, tempsSed);
    fs::remove_all(grand);
    fs::remove_all(grandCopie);

    // ---- Scaling: the read-only run from 1,000 sous-parcs up
    std::vector<std::pair<int, std::pair<double, double>>> echelle;
    for (int taille : {1000, 10000, 100000}) {
        if (taille > maximum || ecrituresSeules)
            break;
        const fs::path arbre = travail / ("echelle-" + std::to_string(taille));
        arbres::creerPartage(arbre, taille);
        executer(outil(arbre, false));
        Mesure derniere;
        const double us = medianeDe(fois,
                                    [&] {
                                        derniere = executer(outil(arbre, false));
                                        return derniere.secondes;
                                    })
            * 1e6 / taille;
        const double pic = double(derniere.memoireMaxKio) / 1024;
        echelle.push_back({taille, {us, pic}});
        std::printf("Scaling: %6d sous-parcs, %.1f us per sous-parc, peak memory %.1f MiB\n", taille, us, pic);
        fs::remove_all(arbre);
    }

    // ---- Start-up: the share lookup answers from whatever Samba runs here, then from a
    // private server that has answered already
    // A start takes tens of milliseconds, where a page fault more or less shows: more runs.
    const int foisDemarrage = std::max(fois, 15);
    Demarrage demarrage;
    std::optional<Demarrage> demarrageBus;
    std::optional<Demarrage> demarrageSamba;
    if (!ecrituresSeules) {
        demarrage = mesurerDemarrage({}, true, foisDemarrage, false);
        std::printf("Start-up of the real program to its window's first paint on an X display, no session bus:\n"
                    "  tool %.0f ms, a Qt-only window %.0f ms (%s);\n"
                    "  the tool's resident memory at its window %.1f MiB (peak %.1f MiB)\n",
                    demarrage.outil * 1000, demarrage.qt * 1000,
                    demarrage.partage.empty() ? "no TALVINOR found here"
                                              : ("TALVINOR here: " + demarrage.partage).c_str(),
                    double(demarrage.rssKio) / 1024, double(demarrage.hwmKio) / 1024);
        if (disponible("dbus-run-session")) {
            demarrageBus = mesurerDemarrage({"dbus-run-session", "--"}, false, foisDemarrage, false);
            std::printf("The same with a session bus: tool %.0f ms, a Qt-only window %.0f ms\n",
                        demarrageBus->outil * 1000, demarrageBus->qt * 1000);
        }
        demarrageSamba = mesurerDemarrageAvecSamba(travail / "partage-demarrage", foisDemarrage);
        if (demarrageSamba)
            std::printf(
                "The same, no session bus, a private Samba server running and warm: tool %.0f ms, a Qt-only window "
                "%.0f ms;\n"
                "  the Qt-only window shown once a bare libnetapi query started first has answered: %.0f ms;\n"
                "  the tool's resident memory at its window %.1f MiB (peak %.1f MiB)\n",
                demarrageSamba->outil * 1000, demarrageSamba->qt * 1000, demarrageSamba->plancher * 1000,
                double(demarrageSamba->rssKio) / 1024, double(demarrageSamba->hwmKio) / 1024);
        else
            std::printf("Start-up with a private Samba server: not measured (needs root)\n");

        std::printf("\n%s",
                    executer({cheminProgramme, "--progression", (travail / "progression").string()}).sortie.c_str());
    }

    std::printf("\nTargets:\n");
    if (appelsOutil >= 0)
        objectif("read-only run: system calls per unchanged sous-parc", appelsOutil, 9, "calls");
    if (outilLecture >= 0)
        objectif("read-only run: time against the floor with lease", outilLecture / plancherBail, 1.2, "x");
    if (instrOutil >= 0)
        objectif("read-only run: user-space instructions against a memchr scan", instrOutil / instrBalayage, 2, "x");
    for (const Ecriture &e : ecritures) {
        std::printf("  (write run of %d sous-parcs, %s)\n", e.sousParcs,
                    serveurEcritures ? "the real program, exec to exit" : "the bench's process, click to summary");
        objectif("write run (disk): time against the durable floor", e.outil / e.plancher, 1.1, "x");
        objectif("write run (disk): time against the batched durable floor", e.outil / e.lots, 1.0, "x");
        objectif("write run (disk): time against sed -i + sync", e.outil / e.sedSync, 1.0, "x");
    }
    objectif("large file: peak memory above the program at rest", auDessusMio, 64, "MiB");
    objectif("large file: time against cat + cp + sync", tempsGrand / tempsCopie, 2, "x");
    if (echelle.size() > 1) {
        const auto &[premier, pf] = echelle.front();
        const auto &[dernier, pl] = echelle.back();
        std::printf("  (scaling from %d to %d sous-parcs)\n", premier, dernier);
        objectif("scaling: cost per sous-parc, largest against smallest", pl.first / pf.first, 1.2, "x");
        objectif("scaling: peak memory growth", pl.second - pf.second, 8, "MiB");
    }
    if (!ecrituresSeules)
        objectif("start-up: window shown against a Qt-only window", demarrage.outil / demarrage.qt, 1.5, "x");
    if (demarrageBus)
        objectif("start-up, session bus: against a Qt-only window", demarrageBus->outil / demarrageBus->qt, 1.5, "x");
    if (demarrageSamba)
        objectif("start-up, private Samba server warm: against a Qt-only window",
                 demarrageSamba->outil / demarrageSamba->qt, 1.5, "x");
    std::printf("\n%d target(s) missed\n", objectifsManques);

    fs::remove_all(travail);
    return 0;
}

// A share of sous-parcs with no marker: with the action unticked a run shows no message
// but its summary, so that no refresh made before a message is counted.
fs::path partageSansMessage(const fs::path &partage, int sousParcs)
{
    fs::remove_all(partage);
    for (int i = 0; i < sousParcs; ++i) {
        fs::create_directories(partage / ("SP" + std::to_string(i)));
        std::ofstream(partage / ("SP" + std::to_string(i)) / "Modeles.ini", std::ios::binary)
            << "[Modeles]\nNom=" << i << "\nLocAppData\n";
    }
    return partage;
}

double dureeDuRun(Fenetre &form, const fs::path &partage, std::chrono::milliseconds intervalle)
{
    AccesTForm1::CheminPartage(form) = partage.string();
    Progression::intervalle() = intervalle;
    const auto debut = std::chrono::steady_clock::now();
    form.ButtonOkClick();
    const double duree = secondesDepuis(debut);
    Progression::intervalle() = std::chrono::milliseconds(100);
    return duree;
}

// What the progress costs a read-only run on a shown window: the run as shipped against
// the same run without refreshes, alternated, and the count of the folders made first;
// then what one refresh costs, from runs that refresh at every sous-parc.
void coutDeLaProgression(const fs::path &travail)
{
    constexpr int grand = 20000;
    constexpr int petit = 2000;
    constexpr int essais = 7;
    const fs::path partage = partageSansMessage(travail / "progression", grand);
    const fs::path partagePetit = partageSansMessage(travail / "progression-petit", petit);
    Fenetre form;
    form.CheckBoxConfirme->setChecked(false);
    form.show();
    while (!form.windowHandle() || !form.windowHandle()->isExposed())
        QCoreApplication::processEvents();

    // A first run of each kind warms the caches; then the two kinds take turns at going
    // first, so that neither gains from the order.
    const auto jamais = std::chrono::milliseconds(3600000);
    const auto livre = std::chrono::milliseconds(100);
    (void)dureeDuRun(form, partage, livre);
    (void)dureeDuRun(form, partage, jamais);
    std::vector<double> avec, sans, comptes, petitSans, petitToujours;
    for (int essai = 0; essai < essais; ++essai) {
        if (essai % 2 == 0) {
            avec.push_back(dureeDuRun(form, partage, livre));
            sans.push_back(dureeDuRun(form, partage, jamais));
        } else {
            sans.push_back(dureeDuRun(form, partage, jamais));
            avec.push_back(dureeDuRun(form, partage, livre));
        }
        const auto debut = std::chrono::steady_clock::now();
        (void)plateforme::NombreDossiers(partage.string());
        comptes.push_back(secondesDepuis(debut));
    }
    for (int essai = 0; essai < essais; ++essai) {
        petitSans.push_back(dureeDuRun(form, partagePetit, jamais));
        petitToujours.push_back(dureeDuRun(form, partagePetit, std::chrono::milliseconds(0)));
    }
    const double a = mediane(avec), s = mediane(sans), c = mediane(comptes);
    const double parRafraichissement = (mediane(petitToujours) - mediane(petitSans)) / petit;
    std::printf("progress, read-only run of %d sous-parcs on a shown window (medians of %d):\n"
                "  as shipped %.3f s, without refreshes %.3f s: %+.2f %%\n"
                "  of which the count of the folders first: %.4f s (%.2f %%)\n"
                "  one refresh costs %.0f us: at one per 100 ms, %.2f %% of a run's time at most\n\n",
                grand, essais, a, s, (a / (s - c) - 1) * 100, c, c / (s - c) * 100, parRafraichissement * 1e6,
                parRafraichissement * 10 * 100);
    fs::remove_all(partage);
    fs::remove_all(partagePetit);
}

} // namespace

int main(int argc, char **argv)
{
    cheminProgramme = fs::canonical("/proc/self/exe").string();
    if (argc >= 4 && std::strcmp(argv[1], "--executer") == 0)
        return executerTool(argv[2], std::strcmp(argv[3], "1") == 0, argc >= 5 && std::strcmp(argv[4], "fixe") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "--plancher") == 0)
        return executerPlancher(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "--creer") == 0) {
        arbres::creerPartage(argv[2], std::atoi(argv[3]));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--progression") == 0) {
        QApplication application(argc, argv);
        plateforme::RemplacerAfficheur(
            [](std::string_view, plateforme::GenreMessage, plateforme::Boutons) { return plateforme::Bouton::Ok; });
        coutDeLaProgression(argv[2]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--demarrages-x") == 0) {
        // --demarrages-x N [plancher] [--programme PATH]...
        bool avecPlancher = false;
        std::vector<std::string> programmes;
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "plancher") == 0)
                avecPlancher = true;
            else if (std::strcmp(argv[i], "--programme") == 0 && i + 1 < argc)
                programmes.push_back(fs::absolute(argv[++i]).string());
            else
                return 2;
        }
        return executerDemarragesX(std::atoi(argv[2]), avecPlancher, programmes);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--demarrage-plancher") == 0)
        return executerPlancherDemarrage();
    ::setenv("QT_QPA_PLATFORM", ::getenv("QT_QPA_PLATFORM") ? ::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    return orchestrer(argc, argv);
}
