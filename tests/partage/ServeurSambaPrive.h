#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The private smbd that scripts/smbd-prive runs around the test program: its shares are
// replaced and the server stopped or started through the same script.
class ServeurSambaPrive
{
public:
    // Where the script is, when the program runs inside `smbd-prive run`; empty otherwise.
    static std::string script()
    {
        const char *chemin = std::getenv("SMBD_PRIVE");
        return chemin ? chemin : "";
    }

    // Replaces the published share sections with `sections` (smb.conf text) and waits
    // until smbd has loaded them.
    static void publier(const std::string &sections)
    {
        QTemporaryDir dossier;
        ASSERT_TRUE(dossier.isValid());
        const QString fichier = dossier.filePath(QStringLiteral("partages.conf"));
        QFile sortie(fichier);
        ASSERT_TRUE(sortie.open(QIODevice::WriteOnly));
        sortie.write(sections.data(), qint64(sections.size()));
        sortie.close();
        lancer({QStringLiteral("partages"), fichier});
    }

    static void arreter() { lancer({QStringLiteral("stop")}); }
    static void demarrer() { lancer({QStringLiteral("start")}); }

private:
    static void lancer(const QStringList &arguments)
    {
        QProcess processus;
        processus.setProcessChannelMode(QProcess::ForwardedChannels);
        processus.start(QString::fromStdString(script()), arguments);
        ASSERT_TRUE(processus.waitForFinished(30000)) << "smbd-prive " << arguments.join(' ').toStdString();
        ASSERT_EQ(processus.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(processus.exitCode(), 0) << "smbd-prive " << arguments.join(' ').toStdString();
    }
};

// Tests that need the private smbd are skipped, with the reason, when run without it.
#define EXIGER_SMBD_PRIVE()                                                                                            \
    do {                                                                                                               \
        if (ServeurSambaPrive::script().empty())                                                                       \
            GTEST_SKIP() << "needs a private smbd: run it as root through scripts/smbd-prive run -- PROGRAM";          \
    } while (false)
