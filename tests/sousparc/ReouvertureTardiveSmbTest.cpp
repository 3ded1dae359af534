// Windows clients against a late reopen: smbd opens a client's file in two steps, a
// look-up of the name (O_PATH), then a reopen of that inode through /proc/self/fd/N. Here
// the private smbd has the second step delayed (ReouvertureRetardee, preloaded into smbd
// alone) by MODELES_RETARD_REOUVERTURE_MS, while a real run rewrites the sous-parcs'
// files, each written by three clients and read by a fourth through the server: a rewrite
// that falls in a client's gap leaves it a reopen of the old file. Whatever the gap, every
// write a client was told succeeded must be in the share's file afterwards, or in another
// file that the run kept and named in one of its messages.
//
// Runs inside scripts/smbd-prive (skipped otherwise). MODELES_TOURS_REOUVERTURE sets how many
// runs are made (4 by default).
#include "AccesTForm1.h"
#include "ClientsSmbCommun.h"
#include "DossierTemporaire.h"
#include "ServeurSambaPrive.h"
#include "TForm1DeTest.h"

#include "plateforme/Message.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace plateforme;

namespace {

constexpr const char *Ancien = "[Modeles]\r\nLocAppData\r\n";
constexpr int Fichiers = 4;
constexpr int Ecrivains = 3; // per file, and one reader

std::string modeles(int i) { return "SP" + std::to_string(i) + "/Modeles.ini"; }

struct Bilan
{
    int acquittes = 0; // writes the clients were told succeeded
    int perdus = 0; // of them, in no file the run named
    int gardes = 0; // of them, not in the share's file but in one the run kept and named
    int ailleurs = 0; // of the lost, found in a file the run did not name (a backup copy)
    int doutes = 0; // writes whose outcome the clients were not told
    int refus = 0; // opens refused
    int lectures = 0; // whole reads
    int lecturesAbimees = 0; // reads of anything but an old or new content and clients' lines
    int ecrits = 0; // files the run wrote
    std::vector<std::string> details;
};

class ReouvertureTardiveSmb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
        AccesTForm1::CheminPartage(form) = partage.chemin();
        form.CheckBoxLocalAppData->setChecked(true);
        form.CheckBoxConfirme->setChecked(false);
        for (int i = 0; i < Fichiers; ++i)
            fs::create_directories(fs::path(partage / modeles(i)).parent_path());
    }

    // One run while the clients write and read; adds what was seen to `bilan`.
    void tour(Bilan &bilan, int numeroTour, int retardMs)
    {
        for (int i = 0; i < Fichiers; ++i)
            EcrireOctets(partage / modeles(i), Ancien);
        const std::string fin = etat / "fin";
        fs::remove(fin);

        std::vector<std::unique_ptr<QProcess>> clients;
        for (int i = 0; i < Fichiers; ++i) {
            for (int c = 0; c <= Ecrivains; ++c) {
                const bool lecteur = c == Ecrivains;
                auto client = std::make_unique<QProcess>();
                client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
                client->start(QStringLiteral(CLIENT_SMB_CONCURRENT),
                              {QStringLiteral("smb://127.0.0.1/TALVINOR"), QString::fromStdString(fin),
                               QString::fromStdString(etat / ("verrou" + std::to_string(i))),
                               lecteur ? QStringLiteral("lecteur") : QStringLiteral("ecrivain"),
                               // Lines of each run told apart: older runs' stay in backup copies.
                               QString::number(numeroTour * 100 + i * 10 + c), QString::fromStdString(modeles(i))});
                ASSERT_TRUE(client->waitForStarted());
                clients.push_back(std::move(client));
            }
        }
        std::vector<QByteArray> sorties(clients.size());
        for (std::size_t c = 0; c < clients.size(); ++c) {
            while (!sorties[c].contains("pret\n")) {
                ASSERT_TRUE(clients[c]->waitForReadyRead(30000)) << "client " << c << " did not connect";
                sorties[c] += clients[c]->readAllStandardOutput();
            }
        }

        // Every message of the run (a file busy or changed by a client) is answered Oui,
        // and kept: a file it names may hold what a client wrote.
        std::vector<std::string> messages;
        form.controles().repondre = [&](std::string_view texte, GenreMessage, Boutons boutons, std::string_view) {
            messages.emplace_back(texte);
            return boutons.contient(Bouton::Oui) ? Bouton::Oui : Bouton::Ok;
        };
        form.ButtonOkClick();
        form.controles().repondre = nullptr;
        bilan.ecrits += AccesTForm1::NbFichiersModifies(form);
        // The reopens pending when the run ended land, and their writes with them.
        std::this_thread::sleep_for(std::chrono::milliseconds(retardMs + 500));

        EcrireOctets(fin, "");
        for (std::size_t c = 0; c < clients.size(); ++c) {
            ASSERT_TRUE(clients[c]->waitForFinished(60000)) << "client " << c;
            sorties[c] += clients[c]->readAllStandardOutput();
            EXPECT_EQ(clients[c]->exitCode(), 0) << "client " << c;
        }

        std::map<std::string, std::vector<std::string>> acquittees;
        for (const QByteArray &sortie : sorties) {
            std::istringstream flux(sortie.toStdString());
            for (std::string genre, fichier, quoi; flux >> genre;) {
                if (genre == "pret")
                    continue;
                flux >> fichier >> quoi;
                if (genre == "ajout") {
                    acquittees[fichier].push_back(quoi);
                    ++bilan.acquittes;
                } else if (genre == "refus") {
                    ++bilan.refus;
                } else if (genre == "doute") {
                    ++bilan.doutes;
                } else if (genre == "lu" && quoi == "entier") {
                    ++bilan.lectures;
                } else if (genre == "lu" && quoi == "abime") {
                    ++bilan.lecturesAbimees;
                }
            }
        }
        for (const auto &[fichier, lignes] : acquittees)
            verifier(fichier, lignes, messages, bilan);
    }

    // Every line acknowledged for `fichier` is in it, or in a file the run kept and named.
    void verifier(const std::string &fichier, const std::vector<std::string> &acquittees,
                  const std::vector<std::string> &messages, Bilan &bilan)
    {
        const std::vector<std::string> lignes = lignesDe(LireOctets(partage / fichier));
        const std::set<std::string> presentes(lignes.begin(), lignes.end());
        for (const std::string &ligne : acquittees) {
            if (presentes.count(ligne))
                continue;
            bool nomme = false;
            bool trouve = false;
            for (const std::string *racine : {&partage.chemin(), &etat.chemin()}) {
                for (const auto &entree : fs::recursive_directory_iterator(*racine)) {
                    if (!entree.is_regular_file() || entree.path() == fs::path(partage / fichier))
                        continue;
                    const std::vector<std::string> autres = lignesDe(LireOctets(entree.path().string()));
                    if (std::find(autres.begin(), autres.end(), ligne) == autres.end())
                        continue;
                    trouve = true;
                    const std::string nom = entree.path().filename().string();
                    nomme = nomme || std::any_of(messages.begin(), messages.end(), [&](const std::string &m) {
                                return m.find(nom) != std::string::npos;
                            });
                }
            }
            if (nomme) {
                ++bilan.gardes;
                continue;
            }
            ++bilan.perdus;
            bilan.ailleurs += trouve;
            bilan.details.push_back(fichier + ": " + ligne + " lost");
        }
    }

    DossierTemporaire partage;
    DossierTemporaire etat;
    TForm1DeTest form;
};

TEST_F(ReouvertureTardiveSmb, AucuneEcritureAcquitteeNEstPerdue)
{
    EXIGER_SMBD_PRIVE();
    const int retard = selonEnvironnement("MODELES_RETARD_REOUVERTURE_MS", 0);
    ASSERT_GT(retard, 0) << "smbd's reopen is not delayed: MODELES_RETARD_REOUVERTURE_MS";
    const char *precharge = std::getenv("SMBD_PRIVE_PRELOAD");
    ASSERT_TRUE(precharge && *precharge) << "smbd runs without the delaying library: SMBD_PRIVE_PRELOAD";
    // The private smbd has it loaded, which its server processes inherit.
    const char *dossier = std::getenv("SMBD_PRIVE_DOSSIER");
    ASSERT_TRUE(dossier);
    std::string pid;
    std::ifstream(std::string(dossier) + "/smbd.pid") >> pid;
    const std::string carte = LireOctets("/proc/" + pid + "/maps");
    ASSERT_NE(carte.find(fs::path(precharge).filename().string()), std::string::npos) << "smbd " << pid;
    ServeurSambaPrive::publier("[TALVINOR]\n    path = " + partage.chemin()
                               + "\n    read only = no\n    guest ok = yes\n    force user = root\n");

    Bilan bilan;
    const int tours = selonEnvironnement("MODELES_TOURS_REOUVERTURE", 4);
    const auto debut = std::chrono::steady_clock::now();
    for (int t = 0; t < tours; ++t) {
        SCOPED_TRACE("run " + std::to_string(t));
        ASSERT_NO_FATAL_FAILURE(tour(bilan, t, retard));
    }
    const auto duree = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
    std::printf("reopen delayed %d ms, %d runs in %lld ms: %d files rewritten, %d writes acknowledged, %d lost "
                "(%d of them in a file the run did not name), %d kept in a file the run named, %d of unknown "
                "outcome, %d opens refused, %d whole reads, %d reads not whole\n",
                retard, tours, static_cast<long long>(duree.count()), bilan.ecrits, bilan.acquittes, bilan.perdus,
                bilan.ailleurs, bilan.gardes, bilan.doutes, bilan.refus, bilan.lectures, bilan.lecturesAbimees);
    // Without writes from both sides at once the test shows nothing.
    EXPECT_GT(bilan.ecrits, 0);
    EXPECT_GT(bilan.acquittes, 0);
    EXPECT_EQ(bilan.perdus, 0);
    EXPECT_EQ(bilan.lecturesAbimees, 0);
    for (std::size_t i = 0; i < bilan.details.size() && i < 20; ++i)
        ADD_FAILURE() << bilan.details[i];
}

} // namespace
