#include "plateforme/AttributsDos.h"
#include "plateforme/ListageDossier.h"

#include "ServeurSambaPrive.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdint>
#include <map>
#include <string>

using namespace plateforme;

namespace {

// Sub-folders of the share, what a client sets on each, and the bits the listing must show.
struct CasDossier
{
    const char *nom;
    const char *mode; // smbclient's setmode argument, or nullptr: left alone
    bool cache;
    bool systeme;
};

const CasDossier CasDossiers[] = {
    {"cache", "+h", true, false},
    {"systeme", "+s", false, true},
    {"les deux", "+hs", true, true},
    {"simple", nullptr, false, false},
};

void Smbclient(const QString &commande)
{
    QProcess smbclient;
    smbclient.setProcessChannelMode(QProcess::MergedChannels);
    smbclient.start(QStringLiteral("smbclient"),
                    {QStringLiteral("//127.0.0.1/DOSATTR"), QStringLiteral("-N"), QStringLiteral("-c"), commande});
    ASSERT_TRUE(smbclient.waitForFinished(30000));
    ASSERT_EQ(smbclient.exitCode(), 0) << commande.toStdString() << ": " << smbclient.readAll().toStdString();
}

TEST(ListageDossierSamba, LitLesBitsCacheEtSystemeEcritsParSamba)
{
    EXIGER_SMBD_PRIVE();
    QTemporaryDir racine;
    ASSERT_TRUE(racine.isValid());
    const QString partage = racine.filePath(QStringLiteral("partage"));
    for (const CasDossier &c : CasDossiers)
        ASSERT_TRUE(QDir().mkpath(partage + '/' + QString::fromUtf8(c.nom)));

    ServeurSambaPrive::publier("[DOSATTR]\n    path = " + partage.toStdString()
                               + "\n    read only = no\n    guest ok = yes\n    force user = root\n");
    for (const CasDossier &c : CasDossiers) {
        if (!c.mode)
            continue;
        Smbclient(QStringLiteral("setmode \"%1\" %2").arg(QString::fromUtf8(c.nom), QString::fromUtf8(c.mode)));
        // What the listing reads must come from Samba itself.
        const std::string dossier = partage.toStdString() + "/" + c.nom;
        ASSERT_GT(::getxattr(dossier.c_str(), NomAttributDos, nullptr, 0), 0) << dossier;
    }

    ListageDossier listage;
    ASSERT_TRUE(listage.ouvrir(partage.toStdString()));
    std::map<std::string, std::uint32_t> attributs;
    while (listage.suivant())
        attributs[listage.entree().nom] = listage.entree().attributs;
    listage.fermer();

    for (const CasDossier &c : CasDossiers) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(attributs.count(c.nom));
        const std::uint32_t a = attributs[c.nom];
        EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY) << std::hex << a;
        EXPECT_EQ(bool(a & FILE_ATTRIBUTE_HIDDEN), c.cache) << std::hex << a;
        EXPECT_EQ(bool(a & FILE_ATTRIBUTE_SYSTEM), c.systeme) << std::hex << a;
    }
}

} // namespace
