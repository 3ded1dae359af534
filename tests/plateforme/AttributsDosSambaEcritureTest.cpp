// What Windows clients see of a rewritten file, asked of a real smbd (the program runs
// inside scripts/smbd-prive): a file they marked read-only is refused, and a rewritten
// file shows the archive attribute and the creation time it had.
#include "DossierTemporaire.h"
#include "ServeurSambaPrive.h"

#include "plateforme/Chemin.h"
#include "plateforme/Erreurs.h"
#include "plateforme/FichierTexte.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace plateforme;

namespace {

// The two contents differ only in line index 1, which reecrire replaces; the CRLF endings must
// come through the rewrite unchanged for the bytes to equal Apres.
constexpr const char *Avant = "[Modeles]\r\nLocAppData\r\n";
constexpr const char *Apres = "[Modeles]\r\nSynLocAppData\r\n";

// Returns 0 on success, -1 if the file cannot even be read, otherwise the platform error code, so
// a refusal can be compared with ErreurLectureSeuleDos.
int reecrire(const std::string &fichier)
{
    ListeLignes lignes;
    FichierLu lu;
    if (!LireFichier(Chemin(fichier), lignes, lu))
        return -1;
    lignes.remplacer(1, "SynLocAppData");
    return EcrireFichier(Chemin(fichier), lu, lignes) ? 0 : DerniereErreur();
}

// Runs one smbclient command as guest on the DOSECR share; output channels are merged so a nonzero
// exit is reported with everything the client printed.
std::string smbclient(const std::string &commande)
{
    QProcess processus;
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral("smbclient"),
                    {QStringLiteral("//127.0.0.1/DOSECR"), QStringLiteral("-N"), QStringLiteral("-c"),
                     QString::fromStdString(commande)});
    EXPECT_TRUE(processus.waitForFinished(30000));
    const std::string sortie = processus.readAll().toStdString();
    EXPECT_EQ(processus.exitCode(), 0) << commande << ": " << sortie;
    return sortie;
}

// What `allinfo` tells a client: the attribute bits and the creation time.
struct VuParUnClient
{
    unsigned attributs = 0;
    std::string creation;
};

// Takes the hex number in parentheses after "attributes:" and the rest of the "create_time:" line;
// when either is missing the expectation fails and 0 or an empty string is returned.
VuParUnClient allinfo(const std::string &nom)
{
    const QString sortie = QString::fromStdString(smbclient("allinfo " + nom));
    VuParUnClient vu;
    const auto attributs = QRegularExpression(QStringLiteral("attributes: *[A-Z]* \\(([0-9a-f]+)\\)")).match(sortie);
    const auto creation = QRegularExpression(QStringLiteral("create_time: *(.*)")).match(sortie);
    EXPECT_TRUE(attributs.hasMatch() && creation.hasMatch()) << sortie.toStdString();
    vu.attributs = attributs.captured(1).toUInt(nullptr, 16);
    vu.creation = creation.captured(1).toStdString();
    return vu;
}

TEST(AttributsDosSambaEcriture, CeQueVoientLesClientsWindows)
{
    EXIGER_SMBD_PRIVE();
    DossierTemporaire partage;
    const struct
    {
        const char *nom;
        const char *mode; // smbclient's setmode argument, or nullptr: no DOS attributes stored
        // A refused file must keep its bytes and its attribute bits.
        bool refuse;
    } cas[] = {
        {"lecture-seule.ini", "+r", true},
        {"cache.ini", "+h", false},
        {"systeme.ini", "+s", false},
        {"sans-attributs.ini", nullptr, false},
    };
    for (const auto &c : cas)
        EcrireOctets(partage / c.nom, Avant);
    // The share is published only after the files exist; setmode then goes through smbclient, so
    // the attributes are set through smbd rather than on the local file.
    ServeurSambaPrive::publier("[DOSECR]\n    path = " + partage.chemin()
                               + "\n    read only = no\n    guest ok = yes\n    force user = root\n");
    for (const auto &c : cas)
        if (c.mode)
            smbclient(std::string("setmode ") + c.nom + " " + c.mode);

    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        const VuParUnClient avant = allinfo(c.nom);
        if (c.refuse) {
            EXPECT_EQ(reecrire(partage / c.nom), ErreurLectureSeuleDos);
            EXPECT_EQ(LireOctets(partage / c.nom), Avant);
            EXPECT_EQ(allinfo(c.nom).attributs, avant.attributs);
            continue;
        }
        // An assertion here stops the whole test, since the checks below would only repeat the
        // failure.
        ASSERT_EQ(reecrire(partage / c.nom), 0) << TexteErreurSysteme(DerniereErreur());
        EXPECT_EQ(LireOctets(partage / c.nom), Apres);
        const VuParUnClient apres = allinfo(c.nom);
        // A rewrite adds archive and drops normal: 0x02 (hidden) becomes 0x22, and a file shown as
        // 0x80 becomes 0x20.
        const unsigned archive = 0x20, normal = 0x80;
        EXPECT_EQ(apres.attributs, (avant.attributs & ~normal) | archive) << std::hex << avant.attributs;
        EXPECT_EQ(apres.creation, avant.creation);
    }
}

} // namespace
