// Windows clients keep writing the sous-parcs' files through a real smbd while a run
// rewrites them: whatever the server's timing, every write a client was told succeeded is
// in the share's file afterwards, and each file is whole (the old or the new content, then
// what the clients wrote, in order).
//
// smbd opens a file in two steps: it looks the name up (an O_PATH open, which no lease
// sees), then opens that very file for writing. The server is slowed between the two
// (strace delays each of its openat calls by 2 ms), so that our rewrite often falls in
// between: the client's open then meets the old file, replaced meanwhile.
//
// Runs inside scripts/smbd-prive (skipped otherwise). MODELES_TOURS_SMB sets how many runs
// are made (6 by default); MODELES_RETARD_SMB_US the delay, in microseconds (0: none,
// smbd is not traced).
#include "AccesTForm1.h"
#include "ClientsSmbCommun.h"
#include "DossierTemporaire.h"
#include "ServeurSambaPrive.h"
#include "TForm1DeTest.h"

#include "plateforme/Message.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace plateforme;

namespace {

constexpr const char *Ancien = "[Modeles]\r\nLocAppData\r\n";
constexpr const char *Nouveau = "[Modeles]\r\nSynLocAppData\r\n";
constexpr int SousParcs = 200;
constexpr int Clients = 8;

// The PID of the private smbd, from the file scripts/smbd-prive keeps.
pid_t pidSmbd()
{
    const char *dossier = std::getenv("SMBD_PRIVE_DOSSIER");
    if (!dossier)
        return -1;
    std::ifstream fichier(std::string(dossier) + "/smbd.pid");
    pid_t pid = -1;
    fichier >> pid;
    std::ifstream nom("/proc/" + std::to_string(pid) + "/comm");
    std::string commande;
    nom >> commande;
    return commande == "smbd" ? pid : -1;
}

bool trace(pid_t pid)
{
    std::ifstream etat("/proc/" + std::to_string(pid) + "/status");
    for (std::string ligne; std::getline(etat, ligne);)
        if (ligne.rfind("TracerPid:", 0) == 0)
            return std::atoi(ligne.c_str() + 10) != 0;
    return false;
}

// strace attached to smbd (and to the server processes it forks for each client), which
// delays every openat it makes.
class SmbdRalenti
{
public:
    SmbdRalenti(pid_t smbd, int retardUs)
    {
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty()) {
            ADD_FAILURE() << "strace not found";
            return;
        }
        processus_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processus_.start(strace,
                         {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                          QStringLiteral("/dev/null"), QStringLiteral("-e"), QStringLiteral("trace=openat"),
                          QStringLiteral("-e"), QStringLiteral("inject=openat:delay_enter=%1").arg(retardUs),
                          QStringLiteral("-p"), QString::number(smbd)});
        for (int i = 0; i < 500 && !trace(smbd); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        attache_ = trace(smbd);
        EXPECT_TRUE(attache_) << "strace did not attach to smbd " << smbd;
    }
    ~SmbdRalenti()
    {
        if (processus_.state() == QProcess::NotRunning)
            return;
        // strace detaches from every process it traces when told to end.
        ::kill(pid_t(processus_.processId()), SIGTERM);
        processus_.waitForFinished(10000);
    }
    bool attache() const { return attache_; }

private:
    QProcess processus_;
    bool attache_ = false;
};

// What one client was told about one file, in the order it did it.
struct Operation
{
    enum Genre { Ajout, Remplace, Refus, Doute } genre;
    std::string ligne;
};

std::string modeles(int i)
{
    char nom[32];
    std::snprintf(nom, sizeof nom, "SP%03d/Modeles.ini", i);
    return nom;
}

struct Bilan
{
    int acquittes = 0; // writes the clients were told succeeded
    int perdus = 0; // of them, missing from the share's file
    int abimes = 0; // files that are not an old or new content followed by the clients' lines
    int doutes = 0; // writes whose outcome the clients were not told
    int refus = 0; // opens refused
    int ecrits = 0; // files the run wrote
    std::vector<std::string> details;
};

class EcrituresClientsSmb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1);
        AccesTForm1::CheminPartage(form) = partage.chemin();
        form.CheckBoxLocalAppData->setChecked(true);
        form.CheckBoxConfirme->setChecked(false);
        for (int i = 0; i < SousParcs; ++i)
            fs::create_directories(fs::path(partage / modeles(i)).parent_path());
    }

    // One run over the sous-parcs while the clients write; adds what was seen to `bilan`.
    // `sansDemander`: its answers known beforehand, as in a run with --oui, so that its
    // messages wait behind the rewrites before them.
    void tour(Bilan &bilan, bool sansDemander)
    {
        for (int i = 0; i < SousParcs; ++i)
            EcrireOctets(partage / modeles(i), Ancien);
        const std::string fin = etat / "fin";
        fs::remove(fin);

        // Each file is written by one client only, so that what it must hold is known.
        std::vector<std::unique_ptr<QProcess>> clients;
        for (int c = 0; c < Clients; ++c) {
            QStringList arguments {QStringLiteral("smb://127.0.0.1/TALVINOR"), QString::fromStdString(fin),
                                   QString::number(c)};
            for (int i = c; i < SousParcs; i += Clients)
                arguments << QString::fromStdString(modeles(i));
            auto client = std::make_unique<QProcess>();
            client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            client->start(QStringLiteral(CLIENT_SMB_AJOUTS), arguments);
            ASSERT_TRUE(client->waitForStarted());
            clients.push_back(std::move(client));
        }
        std::vector<QByteArray> sorties(clients.size());
        for (std::size_t c = 0; c < clients.size(); ++c) {
            while (!sorties[c].contains("pret\n")) {
                ASSERT_TRUE(clients[c]->waitForReadyRead(30000)) << "client " << c << " did not connect";
                sorties[c] += clients[c]->readAllStandardOutput();
            }
        }

        // Every message of the run (a file busy or changed by a client) is answered Oui.
        form.controles().repondre = [](std::string_view, GenreMessage, Boutons boutons, std::string_view) {
            return boutons.contient(Bouton::Oui) ? Bouton::Oui : Bouton::Ok;
        };
        if (sansDemander)
            form.controles().sansDemander = Bouton::Oui;
        form.ButtonOkClick();
        form.controles().repondre = nullptr;
        form.controles().sansDemander.reset();
        bilan.ecrits += AccesTForm1::NbFichiersModifies(form);
        // The clients go on a little: a late open of a file the run wrote at its very end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        EcrireOctets(fin, "");
        for (std::size_t c = 0; c < clients.size(); ++c) {
            ASSERT_TRUE(clients[c]->waitForFinished(60000)) << "client " << c;
            sorties[c] += clients[c]->readAllStandardOutput();
            EXPECT_EQ(clients[c]->exitCode(), 0) << "client " << c;
        }

        std::map<std::string, std::vector<Operation>> parFichier;
        for (const QByteArray &sortie : sorties) {
            std::istringstream flux(sortie.toStdString());
            for (std::string genre, fichier, ligne; flux >> genre;) {
                if (genre == "pret")
                    continue;
                flux >> fichier >> ligne;
                const Operation::Genre g = genre == "ajout" ? Operation::Ajout
                    : genre == "remplace"                   ? Operation::Remplace
                    : genre == "refus"                      ? Operation::Refus
                                                            : Operation::Doute;
                parFichier[fichier].push_back({g, ligne});
            }
        }
        for (const auto &[fichier, operations] : parFichier)
            verifier(fichier, operations, bilan);
    }

    // What `fichier` must hold after `operations`: an old or new content, then the lines
    // acknowledged since it was last written whole.
    void verifier(const std::string &fichier, const std::vector<Operation> &operations, Bilan &bilan)
    {
        const std::string contenu = LireOctets(partage / fichier);
        const std::vector<std::string> lignes = lignesDe(contenu);
        bool sur = true;
        std::string attendu;
        std::vector<std::string> acquittees;
        for (const Operation &o : operations) {
            switch (o.genre) {
            case Operation::Ajout:
                attendu += o.ligne + "\r\n";
                acquittees.push_back(o.ligne);
                break;
            case Operation::Remplace:
                attendu = o.ligne + "\r\n";
                acquittees.assign(1, o.ligne);
                sur = true;
                break;
            case Operation::Refus: ++bilan.refus; break;
            case Operation::Doute:
                ++bilan.doutes;
                sur = false;
                break;
            }
            if (o.genre == Operation::Ajout || o.genre == Operation::Remplace)
                ++bilan.acquittes;
        }
        for (const std::string &ligne : acquittees) {
            if (std::find(lignes.begin(), lignes.end(), ligne) == lignes.end()) {
                ++bilan.perdus;
                bilan.details.push_back(fichier + ": " + ligne + " lost");
            }
        }
        if (sur && contenu != Ancien + attendu && contenu != Nouveau + attendu) {
            ++bilan.abimes;
            bilan.details.push_back(fichier + " holds\n" + contenu + "expected the old or new content then\n"
                                    + attendu);
        }
    }

    DossierTemporaire partage;
    DossierTemporaire etat;
    TForm1DeTest form;
};

TEST_F(EcrituresClientsSmb, AucuneEcritureAcquitteeNEstPerdue)
{
    EXIGER_SMBD_PRIVE();
    ServeurSambaPrive::publier("[TALVINOR]\n    path = " + partage.chemin()
                               + "\n    read only = no\n    guest ok = yes\n    force user = root\n");
    const pid_t smbd = pidSmbd();
    ASSERT_GT(smbd, 0);
    // 0: the server at its own pace, not traced.
    const int retard = selonEnvironnement("MODELES_RETARD_SMB_US", 2000);
    std::optional<SmbdRalenti> ralenti;
    if (retard > 0) {
        ralenti.emplace(smbd, retard);
        ASSERT_TRUE(ralenti->attache());
    }

    Bilan bilan;
    const int tours = selonEnvironnement("MODELES_TOURS_SMB", 6);
    for (int t = 0; t < tours; ++t) {
        SCOPED_TRACE("run " + std::to_string(t));
        // Every other run with its messages' answers known, as with --oui.
        ASSERT_NO_FATAL_FAILURE(tour(bilan, t % 2 == 1));
    }
    std::printf("%d runs: %d files rewritten, %d writes acknowledged to the clients, %d lost, %d files not whole, "
                "%d opens refused, %d writes of unknown outcome\n",
                tours, bilan.ecrits, bilan.acquittes, bilan.perdus, bilan.abimes, bilan.refus, bilan.doutes);
    // Without writes from both sides at once the test shows nothing.
    EXPECT_GT(bilan.ecrits, 0);
    EXPECT_GT(bilan.acquittes, 0);
    EXPECT_EQ(bilan.perdus, 0);
    EXPECT_EQ(bilan.abimes, 0);
    for (std::size_t i = 0; i < bilan.details.size() && i < 20; ++i)
        ADD_FAILURE() << bilan.details[i];
}

} // namespace
