#include "plateforme/ListageDossier.h"
#include "plateforme/linux/noms/AttributsDos.h"

#include "AttributsDosSamba.h"
#include "ServeurSambaPrive.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace plateforme;
using namespace std::string_literals;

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

void Smbclient(const QString &commande, std::string *sortie = nullptr)
{
    QProcess smbclient;
    smbclient.setProcessChannelMode(QProcess::MergedChannels);
    smbclient.start(QStringLiteral("smbclient"),
                    {QStringLiteral("//127.0.0.1/DOSATTR"), QStringLiteral("-N"), QStringLiteral("-c"), commande});
    ASSERT_TRUE(smbclient.waitForFinished(30000));
    const std::string texte = smbclient.readAll().toStdString();
    ASSERT_EQ(smbclient.exitCode(), 0) << commande.toStdString() << ": " << texte;
    if (sortie)
        *sortie = texte;
}

void PublierPartage(const QString &partage)
{
    ServeurSambaPrive::publier("[DOSATTR]\n    path = " + partage.toStdString()
                               + "\n    read only = no\n    guest ok = yes\n    force user = root\n");
}

// What the listing says of each sub-folder of `partage`.
std::map<std::string, std::uint32_t> Lister(const QString &partage)
{
    ListageDossier listage;
    EXPECT_TRUE(listage.ouvrir(partage.toStdString()));
    std::map<std::string, std::uint32_t> attributs;
    while (listage.suivant())
        attributs[listage.entree().nom] = listage.entree().attributs;
    return attributs;
}

TEST(ListageDossierSamba, LitLesBitsCacheEtSystemeEcritsParSamba)
{
    EXIGER_SMBD_PRIVE();
    QTemporaryDir racine;
    ASSERT_TRUE(racine.isValid());
    const QString partage = racine.filePath(QStringLiteral("partage"));
    for (const CasDossier &c : CasDossiers)
        ASSERT_TRUE(QDir().mkpath(partage + '/' + QString::fromUtf8(c.nom)));

    PublierPartage(partage);
    for (const CasDossier &c : CasDossiers) {
        if (!c.mode)
            continue;
        Smbclient(QStringLiteral("setmode \"%1\" %2").arg(QString::fromUtf8(c.nom), QString::fromUtf8(c.mode)));
        // What the listing reads must come from Samba itself.
        const std::string dossier = partage.toStdString() + "/" + c.nom;
        ASSERT_GT(::getxattr(dossier.c_str(), NomAttributDos, nullptr, 0), 0) << dossier;
    }

    std::map<std::string, std::uint32_t> attributs = Lister(partage);
    for (const CasDossier &c : CasDossiers) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(attributs.count(c.nom));
        const std::uint32_t a = attributs[c.nom];
        EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY) << std::hex << a;
        EXPECT_EQ(bool(a & FILE_ATTRIBUTE_HIDDEN), c.cache) << std::hex << a;
        EXPECT_EQ(bool(a & FILE_ATTRIBUTE_SYSTEM), c.systeme) << std::hex << a;
    }
}

// Values of user.DOSATTRIB of every form Samba may meet, drawn from a fixed seed: hex
// strings, each record version with its hex string, padding and union level, records
// cut short, followed by extra bytes or too long to read, version 2's names in valid and
// invalid UTF-8, and random bytes.
class GenerateurValeurs
{
public:
    struct Valeur
    {
        std::string octets;
        // A hex string alone that sscanf cannot read: Samba then uses a number it never
        // set, so only "hidden or system" is defined, not which of the two.
        bool indefinie = false;
    };

    Valeur suivante()
    {
        switch (choix(10)) {
        case 0: return texteSeul(false);
        case 1: return texteSeul(true);
        case 2: return octetsAleatoires();
        default: return enregistrement();
        }
    }

private:
    std::uint32_t choix(std::uint32_t n) { return std::uint32_t(aleatoire_() % n); }
    std::string aleatoires(std::size_t n)
    {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += char(choix(256));
        return s;
    }
    std::uint32_t attributs()
    {
        static const std::uint32_t courants[] = {0, 0x2, 0x4, 0x6, 0x10, 0x12, 0x14, 0x16, 0x20, 0x22, 0x26, 0x80};
        const std::uint32_t i = choix(std::size(courants) + 1);
        return i < std::size(courants) ? courants[i] : std::uint32_t(aleatoire_());
    }
    static std::string le(std::uint32_t valeur, std::size_t taille)
    {
        std::string s;
        for (std::size_t i = 0; i < taille; ++i)
            s += char((valeur >> (8 * i)) & 0xff);
        return s;
    }
    static std::string hex(const char *format, std::uint32_t v)
    {
        char tampon[16];
        std::snprintf(tampon, sizeof tampon, format, v);
        return tampon;
    }

    // A hex string, and whether sscanf's %x reads a number from it.
    std::pair<std::string, bool> texte()
    {
        const std::uint32_t v = attributs();
        switch (choix(14)) {
        case 0: return {"", false};
        case 1: return {"zz", false};
        case 2: return {"-", false};
        case 3: return {"x12", false};
        case 4: return {"  ", false};
        case 5: { // letters after f and bytes above 127: never a hex digit
            std::string s;
            for (std::uint32_t i = 0, n = 1 + choix(5); i < n; ++i)
                s += choix(2) ? char('g' + choix(20)) : char(0x80 + choix(128));
            return {s, false};
        }
        case 6: return {hex("%x", v), true};
        case 7: return {hex("0X%X", v), true};
        case 8: return {hex(" 0x%x", v), true};
        case 9: return {hex("-0x%x", v), true};
        case 10: return {"0x", true};
        case 11: return {"0xg", true};
        default: return {hex("0x%x", v), true};
        }
    }

    Valeur texteSeul(bool avecNul)
    {
        auto [t, lisible] = texte();
        if (!avecNul && t.empty())
            return {t, false}; // an empty value: no attribute, no string to read
        return {avecNul ? t + '\0' : t, !lisible};
    }

    Valeur octetsAleatoires()
    {
        // A NUL before the last byte: a version follows the string.
        std::string s = aleatoires(2 + choix(70));
        s[choix(std::uint32_t(s.size() - 1))] = '\0';
        return {s, false};
    }

    void aligner(std::string &s, std::size_t n)
    {
        while (s.size() % n)
            s += choix(4) ? '\0' : '_';
    }

    Valeur enregistrement()
    {
        static const std::uint16_t versions[] = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 0, 6, 0xffff};
        const std::uint16_t version = versions[choix(std::size(versions))];
        const std::uint16_t niveau = choix(8) ? version : std::uint16_t(1 + choix(7));
        const auto [t, lisible] = texte();
        std::string s = t + '\0';
        const std::size_t finTexte = s.size();
        aligner(s, 2);
        s += le(version, 2) + le(niveau, 2);
        aligner(s, 4);
        static const std::uint32_t validites[] = {0x11, 0x1, 0x10, 0x0, 0xff};
        const std::uint32_t valides = validites[choix(std::size(validites))];
        const std::uint32_t a = attributs();
        const std::string date = aleatoires(8);
        switch (version) {
        case 1: s += le(a, 4) + le(0, 4) + std::string(16, '\0') + date + date; break;
        case 2: {
            // The name that ends the record, valid UTF-8 or not, with or without its NUL.
            static const std::string noms[] = {""s,
                                               "\0"s,
                                               "ab\0"s,
                                               "x"s,
                                               "\x7f"s,
                                               "\xc3\xa9\0"s,
                                               "\xf0\x9f\x98\x80"s,
                                               "\xe9\0"s,
                                               "\xf4\x90\x80\x80"s,
                                               "\xed\xa0\x80\0"s,
                                               "\xc0\x80"s,
                                               "\xe2\x82"s};
            s += le(0, 4) + le(a, 4) + le(0, 4) + std::string(16, '\0') + date + date + date
                + noms[choix(std::size(noms))];
            break;
        }
        case 3: s += le(valides, 4) + le(a, 4) + le(0, 4) + std::string(16, '\0') + date + date; break;
        case 4: s += le(valides, 4) + le(a, 4) + date + date; break;
        default: s += le(valides, 4) + le(a, 4) + date; break;
        }
        switch (choix(6)) {
        case 0: { // cut short; cut right after the NUL, only the string is left
            const std::size_t taille = finTexte + choix(std::uint32_t(s.size() - finTexte));
            s.resize(taille);
            return {s, taille == finTexte && !lisible};
        }
        case 1: s += aleatoires(1 + choix(8)); break;
        case 2: s += aleatoires(200 + choix(100)); break; // beyond what either side reads
        default: break;
        }
        return {s, false};
    }

    std::mt19937 aleatoire_ {20240611};
};

std::string EnHex(const std::string &octets)
{
    std::string s;
    char octet[3];
    for (const char c : octets) {
        std::snprintf(octet, sizeof octet, "%02x", static_cast<unsigned char>(c));
        s += octet;
    }
    return s;
}

// Each value on a folder of its own, all in one share: one smbclient listing shows what
// Samba makes of each, and the folder listing must show the same hidden and system bits.
TEST(ListageDossierSamba, VoitCommeSambaChaqueValeurGeneree)
{
    EXIGER_SMBD_PRIVE();
    QTemporaryDir racine;
    ASSERT_TRUE(racine.isValid());
    const QString partage = racine.filePath(QStringLiteral("partage"));
    ASSERT_TRUE(QDir().mkpath(partage));

    constexpr int NombreValeurs = 3000;
    GenerateurValeurs generateur;
    std::map<std::string, GenerateurValeurs::Valeur> valeurs;
    for (int i = 0; i < NombreValeurs; ++i) {
        char nom[16];
        std::snprintf(nom, sizeof nom, "v%04d", i);
        const std::string dossier = partage.toStdString() + "/" + nom;
        ASSERT_TRUE(QDir().mkdir(QString::fromStdString(dossier)));
        GenerateurValeurs::Valeur valeur = generateur.suivante();
        if (!valeur.octets.empty())
            PoserAttributsDos(dossier, valeur.octets);
        valeurs[nom] = std::move(valeur);
    }

    PublierPartage(partage);
    std::string sortie;
    ASSERT_NO_FATAL_FAILURE(Smbclient(QStringLiteral("ls"), &sortie));
    // "  NAME   LETTERS   SIZE  DATE": the names have no spaces, folders always show D.
    std::map<std::string, std::string> lettresSamba;
    std::istringstream lignes(sortie);
    for (std::string ligne; std::getline(lignes, ligne);) {
        std::istringstream mots(ligne);
        std::string nom, lettres;
        if (mots >> nom >> lettres && valeurs.count(nom))
            lettresSamba[nom] = lettres;
    }
    ASSERT_EQ(lettresSamba.size(), valeurs.size()) << sortie;

    const std::map<std::string, std::uint32_t> attributs = Lister(partage);
    std::size_t ecartes = 0;
    std::size_t desaccords = 0;
    std::string detail;
    for (const auto &[nom, valeur] : valeurs) {
        ASSERT_TRUE(attributs.count(nom)) << nom;
        const std::string &lettres = lettresSamba[nom];
        const bool cacheSamba = lettres.find('H') != std::string::npos;
        const bool systemeSamba = lettres.find('S') != std::string::npos;
        const bool cache = attributs.at(nom) & FILE_ATTRIBUTE_HIDDEN;
        const bool systeme = attributs.at(nom) & FILE_ATTRIBUTE_SYSTEM;
        ecartes += cacheSamba || systemeSamba;
        const bool accord = valeur.indefinie ? (cache || systeme) == (cacheSamba || systemeSamba)
                                             : cache == cacheSamba && systeme == systemeSamba;
        if (!accord && ++desaccords <= 20)
            detail += nom + " " + EnHex(valeur.octets) + ": Samba " + lettres + ", listing 0x"
                + EnHex(std::string {char(attributs.at(nom) >> 8), char(attributs.at(nom))}) + "\n";
    }
    EXPECT_EQ(desaccords, 0u) << detail;
    // Both outcomes are well represented, so that agreement means something.
    EXPECT_GT(ecartes, valeurs.size() / 10);
    EXPECT_LT(ecartes, valeurs.size() * 9 / 10);
}

} // namespace
