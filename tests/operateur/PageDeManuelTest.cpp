#include "DroitsDeReecriture.h"
#include "Partage.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One entry of the manual page's FILES section that names a path, as a pattern over real
// paths (its placeholders partage, sous-parc, EXECUTION and N stand for any name), with
// the permission bits its text gives, if any.
struct EntreeFichier
{
    std::string nom;
    std::regex motif;
    int droits = -1;
};

std::string SansRoff(std::string texte)
{
    for (std::size_t i; (i = texte.find("\\-")) != std::string::npos;)
        texte.replace(i, 2, "-");
    return texte;
}

std::string Echapper(const std::string &litteral)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(litteral, special, R"(\$&)");
}

struct PageFichiers
{
    std::vector<EntreeFichier> fichiers; // entries that name files, not folders
    std::vector<EntreeFichier> dossiers;
    std::string exempleExecution; // the example of a run folder's name
};

PageFichiers LirePage(const std::string &partage, const std::string &etat)
{
    std::ifstream source(MODELES_PAGE_MANUEL);
    EXPECT_TRUE(source) << MODELES_PAGE_MANUEL;
    std::vector<std::string> lignes;
    for (std::string l; std::getline(source, l);)
        lignes.push_back(l);
    std::size_t i = 0;
    while (i < lignes.size() && lignes[i] != ".SH FICHIERS")
        ++i;
    EXPECT_LT(i, lignes.size()) << "no FILES section";
    PageFichiers page;
    for (++i; i < lignes.size() && lignes[i].rfind(".SH", 0) != 0; ++i) {
        if (lignes[i] != ".TP" || i + 1 >= lignes.size() || lignes[i + 1].rfind(".", 0) != 0)
            continue;
        // The tag: a font macro whose words, run together, make the path.
        const std::string etiquette = lignes[i + 1];
        std::string chemin;
        std::size_t debut = etiquette.find(' ');
        for (std::size_t fin; debut != std::string::npos; debut = fin) {
            fin = etiquette.find(' ', debut + 1);
            chemin += SansRoff(etiquette.substr(debut + 1, fin == std::string::npos ? fin : fin - debut - 1));
        }
        if (chemin.find('/') == std::string::npos)
            continue;
        std::string texte;
        for (std::size_t j = i + 2;
             j < lignes.size() && lignes[j] != ".TP" && lignes[j] != ".PP" && lignes[j].rfind(".SH", 0) != 0; ++j)
            texte += lignes[j] + "\n";

        std::string motif;
        const bool dossier = chemin.back() == '/';
        std::size_t p = 0;
        while (p <= chemin.size()) {
            const std::size_t barre = std::min(chemin.find('/', p), chemin.size());
            const std::string morceau = chemin.substr(p, barre - p);
            if (morceau == "partage")
                motif += Echapper(partage);
            else if (morceau == "$XDG_STATE_HOME")
                motif += Echapper(etat);
            else if (morceau == "sous-parc" || morceau == "EXECUTION")
                motif += "[^/]+";
            else if (morceau.rfind("N.", 0) == 0)
                motif += "[0-9]+" + Echapper(morceau.substr(1));
            else
                motif += Echapper(morceau);
            if (barre < chemin.size())
                motif += "/";
            p = barre + 1;
        }
        EntreeFichier entree {chemin, std::regex(dossier ? motif.substr(0, motif.size() - 1) : motif)};
        std::smatch droits;
        if (std::regex_search(texte, droits, std::regex("droits 0([0-7]{3})")))
            entree.droits = std::stoi(droits[1], nullptr, 8);
        std::smatch exemple;
        if (std::regex_search(texte, exemple, std::regex(R"(\n\.I ([0-9]{8}T[0-9.]+Z)\n)")))
            page.exempleExecution = exemple[1];
        (dossier ? page.dossiers : page.fichiers).push_back(std::move(entree));
    }
    return page;
}

const EntreeFichier *Nommant(const std::vector<EntreeFichier> &entrees, const std::string &chemin)
{
    for (const EntreeFichier &e : entrees) {
        if (std::regex_match(chemin, e.motif))
            return &e;
    }
    return nullptr;
}

} // namespace

// What the manual page says a run leaves is what a real run leaves: every file in the
// share and in the state folder afterwards, with the permission bits given, every name
// made beside a Modeles.ini while it is replaced (seen through inotify, as it happens;
// gone at the end), and run folders named as the page's example. A file rewritten by an
// exchange of names and one rewritten in place (a second hard link) are both covered.
TEST(PageDeManuel, LesFichiersQueLaisseUneExecution)
{
    SAUTER_SANS_DROIT_DE_REECRITURE();
    PartageEtEtat p;
    DossierTemporaire ailleurs;
    p.sousParc("Echange", "[Chemins]\r\nLocAppData\r\n");
    p.sousParc("SurPlace", "[Chemins]\r\nLocAppData\r\n");
    ASSERT_EQ(::link(p.modeles("SurPlace").c_str(), (ailleurs / "lien").c_str()), 0);
    p.sousParc("Inchange", "[Chemins]\r\nSynLocAppData\r\n");
    const PageFichiers page = LirePage(p.partage.chemin(), p.etat.chemin());
    ASSERT_FALSE(page.fichiers.empty());

    const int observateur = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(observateur, 0);
    std::map<int, std::string> suivis;
    for (const char *s : {"Echange", "SurPlace", "Inchange"}) {
        const std::string dossier = p.partage / s;
        const int w = ::inotify_add_watch(observateur, dossier.c_str(), IN_CREATE | IN_MOVED_TO);
        ASSERT_GE(w, 0);
        suivis[w] = dossier;
    }

    Executer(p.partage.chemin());

    std::vector<std::string> crees;
    alignas(inotify_event) char tampon[1 << 16];
    for (ssize_t n; (n = ::read(observateur, tampon, sizeof tampon)) > 0;) {
        for (char *e = tampon; e < tampon + n;) {
            const auto *evenement = reinterpret_cast<const inotify_event *>(e);
            if (evenement->len > 0)
                crees.push_back(suivis[evenement->wd] + "/" + evenement->name);
            e += sizeof(inotify_event) + evenement->len;
        }
    }
    ::close(observateur);
    EXPECT_EQ(LireOctets(p.modeles("Echange")), "[Chemins]\r\nSynLocAppData\r\n");
    EXPECT_EQ(LireOctets(p.modeles("SurPlace")), "[Chemins]\r\nSynLocAppData\r\n");

    bool temporaireVu[2] = {false, false};
    for (const std::string &chemin : crees) {
        SCOPED_TRACE(chemin);
        if (fs::path(chemin).filename() == "Modeles.ini")
            continue; // the exchange puts the new file at the name
        EXPECT_NE(Nommant(page.fichiers, chemin), nullptr) << "made during the run, named nowhere in FILES";
        EXPECT_FALSE(fs::exists(fs::symlink_status(chemin))) << "left after the run";
        for (int i = 0; i < 2; ++i)
            temporaireVu[i] |= chemin.rfind(p.partage / (i == 0 ? "Echange/" : "SurPlace/"), 0) == 0;
    }
    EXPECT_TRUE(temporaireVu[0]) << "no name made beside the file rewritten by an exchange";
    EXPECT_TRUE(temporaireVu[1]) << "no journal made beside the file rewritten in place";

    int fichiersEtat = 0;
    for (const std::string &racine : {p.partage.chemin(), p.etat.chemin()}) {
        for (const auto &entree : fs::recursive_directory_iterator(racine)) {
            const std::string chemin = entree.path().string();
            SCOPED_TRACE(chemin);
            struct stat etat;
            ASSERT_EQ(::lstat(chemin.c_str(), &etat), 0);
            const EntreeFichier *e = Nommant(S_ISDIR(etat.st_mode) ? page.dossiers : page.fichiers, chemin);
            if (S_ISDIR(etat.st_mode)) {
                // A run's folder, named as the page shows one.
                if (entree.path().parent_path() == fs::path(p.executions())) {
                    ASSERT_FALSE(page.exempleExecution.empty()) << "no example of a run folder's name";
                    const std::regex forme(
                        std::regex_replace(Echapper(page.exempleExecution), std::regex("[0-9]"), "[0-9]"));
                    EXPECT_TRUE(std::regex_match(entree.path().filename().string(), forme))
                        << "not like " << page.exempleExecution;
                }
            } else {
                ASSERT_NE(e, nullptr) << "left by the run, named nowhere in FILES";
                fichiersEtat += chemin.rfind(p.etat.chemin(), 0) == 0;
            }
            if (e && e->droits >= 0) {
                EXPECT_EQ(etat.st_mode & 07777, mode_t(e->droits)) << "permission bits, as " << e->nom << " says";
            }
        }
    }
    EXPECT_EQ(fichiersEtat, 3) << "the manifest and the two copies";
}
