#pragma once

#include "partage/GetCheminPartage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

// A real folder for the shares to point at, whose name has a space and an accent.
class DossierPartage
{
public:
    DossierPartage()
    {
        EXPECT_TRUE(racine_.isValid());
        EXPECT_TRUE(QDir(racine_.path()).mkpath(QStringLiteral("Sous parcs élèves")));
    }
    std::string chemin() const { return racine_.path().toStdString() + "/Sous parcs élèves"; }
    std::string racine() const { return racine_.path().toStdString(); }

    // A file of share sections beside the folder, for an `include =` line.
    std::string inclure(const std::string &sections) const
    {
        const std::string inclus = racine() + "/inclus.conf";
        QFile f(QString::fromStdString(inclus));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(sections));
        return inclus;
    }

private:
    QTemporaryDir racine_;
};

inline std::string Section(const std::string &nom, const std::string &chemin, const std::string &reglages = "")
{
    return "[" + nom + "]\n    path = " + chemin + "\n" + reglages + "\n";
}

inline std::string EnE(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "é";
    return s;
}

// Which share a row publishes, which name it asks for, and what it must get.
struct CasPartage
{
    const char *cas;
    std::string (*sections)(const DossierPartage &);
    std::string demande;
    const char *serveur;
    bool trouve; // the answer is the folder, otherwise empty
    void (*apres)(const DossierPartage &) = nullptr; // a step once the sections are published
};

inline void PrintTo(const CasPartage &c, std::ostream *os) { *os << c.cas; }

// A share in the server's registry (`net conf`), which smbd publishes with `registry shares`.
inline void AjouterAuRegistre(const DossierPartage &d)
{
    QProcess net;
    net.setProcessChannelMode(QProcess::MergedChannels);
    net.start(QStringLiteral("net"),
              {QStringLiteral("-s"), QString::fromLocal8Bit(std::getenv("SMBD_PRIVE_CONF")), QStringLiteral("conf"),
               QStringLiteral("addshare"), QStringLiteral("TALVINOR"), QString::fromStdString(d.chemin())});
    ASSERT_TRUE(net.waitForFinished(30000));
    ASSERT_EQ(net.exitCode(), 0) << net.readAll().toStdString();
}

// The lookup, which must print nothing, and leave the standard output working after it.
inline std::string ChercherSansRienAfficher(const std::string &nom, const char *serveur)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string chemin = GetCheminPartage(nom, serveur);
    std::printf("suite\n");
    const std::string sortie = ::testing::internal::GetCapturedStdout();
    const std::string erreurs = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sortie, "suite\n");
    EXPECT_EQ(erreurs, "");
    return chemin;
}
