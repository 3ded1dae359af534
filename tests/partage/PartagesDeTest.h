#pragma once

#include "partage/GetCheminPartage.h"

#include "JournalPrive.h"
#include "ServeurSambaPrive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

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

// A value of `path` as an operator may write it, the folder smbd serves for it, and so
// the one the lookup must give: quotes that smbd takes off, `%S` (the share's name as the
// configuration writes it), `.` and `..` that smbd resolves by name, not through links;
// a value whose folder depends on the connection (user, client, server name as called,
// smbd's environment) or is relative gives none.
struct CasValeurChemin
{
    const char *cas;
    const char *section; // the share's name as the configuration writes it; asked as TALVINOR
    const char *valeur; // R stands for the test's root folder
    const char *dossier; // beneath R; nullptr: none
    const char *pourquoi = nullptr; // for none: what the log line about it names
    // srvsvc replaces it itself, for its own anonymous connection, before answering: the
    // anonymous query cannot tell its answer from a folder written as such.
    bool remplaceParLeServeur = false;
};

inline void PrintTo(const CasValeurChemin &c, std::ostream *os) { *os << c.cas; }

inline const CasValeurChemin CasValeursChemin[] = {
    {"plain", "TALVINOR", "R/parc", "parc"},
    {"quoted", "TALVINOR", "\"R/parc\"", "parc"},
    {"quoted_with_spaces", "TALVINOR", "\"R/a b\"", "a b"},
    {"quotes_doubled", "TALVINOR", "\"\"R/parc\"\"", "parc"},
    {"opening_quote_alone", "TALVINOR", "\"R/parc", "parc"},
    {"closing_quote_alone", "TALVINOR", "R/parc\"", "parc"},
    {"quotes_inside_kept", "TALVINOR", "R/\"mid\"/x", "\"mid\"/x"},
    // Once the outer quotes are off, one left inside makes smbd keep the value as written.
    {"quote_left_inside", "TALVINOR", "\"R/a\"b\"", nullptr, "absolu"},
    {"trailing_slash", "TALVINOR", "R/parc/", "parc"},
    {"dot_dot_by_name_not_through_the_link", "TALVINOR", "R/lien/../parc", "parc"},
    {"share_name", "Talvinor", "R/%S", "Talvinor"},
    {"share_name_quoted", "Talvinor", "\"R/%S/x\"", "Talvinor/x"},
    {"relative", "TALVINOR", "parc", nullptr, "absolu"},
    {"empty_quotes", "TALVINOR", "\"\"", nullptr, "absolu"},
    {"user", "TALVINOR", "R/u-%U", nullptr, "%U", true},
    {"unix_user", "TALVINOR", "R/u-%u", nullptr, "%u"},
    {"client_name", "TALVINOR", "R/m-%m", nullptr, "%m", true},
    {"client_address", "TALVINOR", "R/i-%I", nullptr, "%I", true},
    {"server_name_as_called", "TALVINOR", "R/L-%L", nullptr, "%L", true},
    {"smbd_environment", "TALVINOR", "R/env-%$(HOME)", nullptr, "« %$(HOME) »", true},
    {"percent_doubled", "TALVINOR", "R/p%%x", nullptr, "%%"},
};

// The folders the rows name, and decoys: where a wrong reading of the value would lead.
inline void PreparerDossiersChemin(const std::string &racine)
{
    for (const char *dossier :
         {"parc", "a b", "\"mid\"/x", "Talvinor/x", "TALVINOR", "profond/dedans", "profond/parc", "u-", "p%%x", "p%x"})
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(racine + "/" + dossier))) << dossier;
    EXPECT_TRUE(
        QFile::link(QString::fromStdString(racine + "/profond/dedans"), QString::fromStdString(racine + "/lien")));
}

inline std::string ValeurAvecRacine(const char *valeur, const std::string &racine)
{
    std::string texte = valeur;
    for (std::size_t i = texte.find('R'); i != std::string::npos; i = texte.find('R', i + racine.size()))
        texte.replace(i, 1, racine);
    return texte;
}

inline std::string SectionEcrivable(const std::string &nom, const std::string &valeur)
{
    return "[" + nom + "]\n    path = " + valeur
        + "\n    read only = no\n    guest ok = yes\n    force user = root\n\n";
}

// Where smbd puts a file that a real client writes at the root of TALVINOR: the folder it
// serves (empty when the client could not write).
inline std::string DossierOuEcritUnClient(const std::string &racine, const std::string &cas)
{
    const std::string source = racine + "/temoin.src";
    QFile f(QString::fromStdString(source));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("temoin\n");
    f.close();
    const std::string nom = "temoin-" + cas;
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral("smbclient"),
                 {QStringLiteral("//127.0.0.1/TALVINOR"), QStringLiteral("-N"), QStringLiteral("-c"),
                  QString::fromStdString("put \"" + source + "\" " + nom)});
    EXPECT_TRUE(client.waitForFinished(30000));
    const std::string sortie = client.readAll().toStdString();
    std::string trouve;
    QProcess recherche;
    recherche.start(QStringLiteral("find"),
                    {QString::fromStdString(racine), QStringLiteral("-name"), QString::fromStdString(nom)});
    EXPECT_TRUE(recherche.waitForFinished(30000));
    const std::string liste = recherche.readAllStandardOutput().toStdString();
    if (liste.empty())
        return "";
    EXPECT_EQ(liste.find('\n'), liste.size() - 1) << liste;
    trouve = liste.substr(0, liste.rfind('/'));
    EXPECT_EQ(trouve.empty(), false) << sortie;
    return trouve;
}

// One row through the real server (its configuration starting with `global`) and the real
// lookup: the answer is the folder where a real client's file lands, or none; never a
// relative path. The answer's log lines are checked by the caller.
inline void VerifierValeurChemin(const CasValeurChemin &c, const std::string &global)
{
    const DossierPartage d;
    PreparerDossiersChemin(d.racine());
    ServeurSambaPrive::publier(global + SectionEcrivable(c.section, ValeurAvecRacine(c.valeur, d.racine())));
    const std::string chemin = ChercherSansRienAfficher("TALVINOR", nullptr);
    EXPECT_TRUE(chemin.empty() || chemin.front() == '/') << chemin;
    if (!c.dossier) {
        EXPECT_EQ(chemin, "");
        return;
    }
    const std::string attendu = d.racine() + "/" + c.dossier;
    EXPECT_EQ(chemin, attendu);
    // The row's expectation is smbd's own: a real client's file lands there.
    EXPECT_EQ(DossierOuEcritUnClient(d.racine(), c.cas), attendu);
}

// Why a value gives no folder is said in the log, in one line naming the share.
inline void VerifierRaisonAuJournal(const CasValeurChemin &c, const std::vector<MessageJournal> &messages)
{
    std::string lus;
    for (const MessageJournal &m : messages) {
        if (m.texte.find("TALVINOR") != std::string::npos && m.texte.find(c.pourquoi) != std::string::npos)
            return;
        lus += m.texte + "\n";
    }
    ADD_FAILURE() << "no log line naming TALVINOR and \"" << c.pourquoi << "\"; read:\n" << lus;
}
