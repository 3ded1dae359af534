// Prints what one run costs: time and system calls per sous-parc, and the process's peak
// memory, for shares of growing size, so that the ratios between them can be compared
// within one run. Also the time to rewrite one large Modeles.ini against the least any
// safe rewrite does: read the file, write a copy and flush it to disk.
//
//   parcours [dossier-de-travail]
#include "AccesTForm1.h"

#include "app/TForm1.h"
#include "plateforme/Message.h"

#include <QApplication>
#include <QCheckBox>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void ecrire(const fs::path &chemin, const std::string &contenu) { std::ofstream(chemin, std::ios::binary) << contenu; }

void preparerPartage(const fs::path &partage, int sousParcs)
{
    fs::remove_all(partage);
    fs::create_directories(partage);
    for (int i = 0; i < sousParcs; ++i) {
        const fs::path parc = partage / ("SP" + std::to_string(i));
        fs::create_directory(parc);
        ecrire(parc / "Modeles.ini", "[Modeles]\nNom=" + std::to_string(i) + "\nLocAppData\n");
        if (i % 10 == 0)
            ecrire(parc / "Bloque.tmp", "");
    }
}

long memoireMaxKio()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void copierEtFlusher(const fs::path &source, const fs::path &cible)
{
    const int entree = ::open(source.c_str(), O_RDONLY);
    const int sortie = ::open(cible.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string tampon(1 << 20, '\0');
    ssize_t n;
    while ((n = ::read(entree, tampon.data(), tampon.size())) > 0)
        if (::write(sortie, tampon.data(), std::size_t(n)) != n)
            break;
    ::fsync(sortie);
    ::close(sortie);
    ::close(entree);
}

double secondesDepuis(std::chrono::steady_clock::time_point debut)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const fs::path travail = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "modeles-ini-bench";
    // The originals each run saves go with the rest of the work, not to the user's state.
    ::setenv("XDG_STATE_HOME", (travail / "etat").c_str(), 1);

    // Every question is answered Oui (go on, write), the summary OK.
    plateforme::RemplacerAfficheur([](std::string_view, plateforme::GenreMessage, plateforme::Boutons boutons) {
        return boutons.contient(plateforme::Bouton::Oui) ? plateforme::Bouton::Oui : plateforme::Bouton::Ok;
    });

    TForm1 form;
    form.CheckBoxLocalAppData->setChecked(true);
    form.CheckBoxConfirme->setChecked(false);

    std::printf("%10s %14s %16s\n", "sous-parcs", "us/sous-parc", "peak memory KiB");
    for (int n : {1000, 10000, 50000}) {
        const fs::path partage = travail / "partage";
        preparerPartage(partage, n);
        AccesTForm1::CheminPartage(form) = partage.string();
        const auto debut = std::chrono::steady_clock::now();
        form.ButtonOkClick();
        std::printf("%10d %14.1f %16ld\n", n, secondesDepuis(debut) * 1e6 / n, memoireMaxKio());
    }

    // One large file: rewrite rate against a plain copy of the same bytes.
    const fs::path grand = travail / "grand";
    fs::remove_all(grand);
    fs::create_directories(grand / "partage/SP");
    std::size_t taille = 0;
    {
        // Written line by line, so that the peak memory printed is the run's own.
        std::ofstream fichier(grand / "partage/SP/Modeles.ini", std::ios::binary);
        for (int i = 0; taille < (256u << 20); ++i) {
            const std::string ligne
                = (i % 8 == 0) ? "LocAppData\n" : "Cle" + std::to_string(i) + "=une valeur assez ordinaire\n";
            fichier << ligne;
            taille += ligne.size();
        }
    }
    const double mio = double(taille) / (1 << 20);

    auto debut = std::chrono::steady_clock::now();
    copierEtFlusher(grand / "partage/SP/Modeles.ini", grand / "copie.ini");
    const double copie = secondesDepuis(debut);

    AccesTForm1::CheminPartage(form) = (grand / "partage").string();
    debut = std::chrono::steady_clock::now();
    form.ButtonOkClick();
    const double reecriture = secondesDepuis(debut);
    std::printf("\n%.0f MiB file: rewrite %.2f s, read + copy + flush %.2f s, ratio %.1f; peak memory %ld KiB\n", mio,
                reecriture, copie, reecriture / copie, memoireMaxKio());

    fs::remove_all(travail);
    return 0;
}
