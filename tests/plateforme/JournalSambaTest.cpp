// The journal of an in-place rewrite as Windows clients see it, asked of a real smbd that
// shows dot files: hidden all the same.
#include "DossierTemporaire.h"

#include "plateforme/Chemin.h"
#include "plateforme/FichierTexte.h"
#include "plateforme/linux/ecriture/EcritureCommune.h"

#include "ServeurSambaPrive.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>

using namespace plateforme;

namespace {

// The attribute letters smbclient's allinfo shows for `nom` ("HA", "A"...).
std::string attributsVus(const std::string &nom)
{
    QProcess smbclient;
    smbclient.setProcessChannelMode(QProcess::MergedChannels);
    smbclient.start(QStringLiteral("smbclient"),
                    {QStringLiteral("//127.0.0.1/JOURNAL"), QStringLiteral("-N"), QStringLiteral("-c"),
                     QStringLiteral("allinfo \"%1\"").arg(QString::fromStdString(nom))});
    EXPECT_TRUE(smbclient.waitForFinished(30000));
    const std::string sortie = smbclient.readAll().toStdString();
    const std::size_t ligne = sortie.find("attributes: ");
    // Without an attributes line the whole output is returned inside angle brackets; the test
    // checks for '<' so that a failure shows what smbclient printed.
    if (ligne == std::string::npos)
        return "<none in: " + sortie + ">";
    // "attributes: " is 12 characters long, so for "attributes: HA ..." the substring runs from
    // the H to the next space and gives "HA".
    const std::size_t debut = ligne + 12;
    return sortie.substr(debut, sortie.find(' ', debut) - debut);
}

TEST(JournalSamba, LeJournalEstCacheAuxClientsWindows)
{
    EXIGER_SMBD_PRIVE();
    DossierTemporaire partage;
    const std::string fichier = partage / "Modeles.ini";
    EcrireOctets(fichier, "[Modeles]\nLocAppData\r\nfin");
    std::filesystem::create_hard_link(fichier, partage / "autre.ini"); // rewritten in place

    // A write killed once its journal is on disk.
    const pid_t pid = ::fork();
    // The child kills itself with SIGKILL when the in-place rewrite reaches its Reserver step, so
    // the journal is on disk and the rewrite never finishes. Running this in a forked child keeps
    // the test process alive.
    if (pid == 0) {
        ecriture::crochetSurPlace = [](ecriture::EtapeSurPlace etape) {
            if (etape == ecriture::EtapeSurPlace::Reserver)
                ::raise(SIGKILL);
        };
        ListeLignes lignes;
        FichierLu lu;
        if (!LireFichier(Chemin(fichier), lignes, lu))
            ::_exit(1);
        const std::string nouveau = "[Modeles]\r\nSynLocAppData\r\nfin\r\n";
        const NouveauContenu contenu {
            nouveau.size(), [&](std::size_t, const NouveauContenu::Ecrire &ecrire) { return ecrire(nouveau); }};
        ::_exit(RemplacerFichier(Chemin(fichier), lu, lignes.contenuOriginal(), contenu) ? 0 : 1);
    }
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    // Only a signal proves the hook fired; an exit status would mean the write finished or failed
    // before reaching Reserver.
    ASSERT_TRUE(WIFSIGNALED(statut));
    ASSERT_TRUE(std::filesystem::exists(partage / ".~Modeles.ini.modeles-ini"));

    // Samba's dot-file hiding is switched off, so an H on the journal cannot come from its leading
    // dot. The H must come from the file itself.
    ServeurSambaPrive::publier("[JOURNAL]\n    path = " + partage.chemin()
                               + "\n    hide dot files = no\n    guest ok = yes\n    force user = root\n");
    const std::string journal = attributsVus(".~Modeles.ini.modeles-ini");
    const std::string modeles = attributsVus("Modeles.ini");
    // A '<' comes only from the fallback in attributsVus, so these asserts stop before the H
    // checks when smbclient showed no attributes.
    ASSERT_EQ(journal.find('<'), std::string::npos) << journal;
    ASSERT_EQ(modeles.find('<'), std::string::npos) << modeles;
    EXPECT_NE(journal.find('H'), std::string::npos) << journal;
    // The original file must stay visible, so the mark is not applied to every file in the share.
    EXPECT_EQ(modeles.find('H'), std::string::npos) << modeles;
}

} // namespace
