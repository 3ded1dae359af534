#include "DossierTemporaire.h"

#include "plateforme/Erreurs.h"
#include "plateforme/commun/TexteAffichable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

using namespace plateforme;
using namespace std::string_literals;

namespace {

struct CasTexte
{
    std::string entree;
    std::string attendu;
};

// Builds a locale in a private folder, so that the machine's locales are left as they are.
class LocalePrivee
{
public:
    LocalePrivee(const std::string &source, const std::string &codage, const std::string &nom)
    {
        const std::string chemin = dossier_ / nom;
        std::system(("localedef -i " + source + " -f " + codage + " '" + chemin + "' >/dev/null 2>&1").c_str());
        construite_ = std::filesystem::exists(chemin + "/LC_MESSAGES");
    }
    bool construite() const { return construite_; }
    const std::string &dossier() const { return dossier_.chemin(); }

private:
    DossierTemporaire dossier_;
    bool construite_ = false;
};

// French locales, built once for the whole program (localedef takes a second or more).
const LocalePrivee &francaise(const std::string &codage)
{
    static const LocalePrivee utf8("fr_FR", "UTF-8", "fr_FR.UTF-8");
    static const LocalePrivee latin1("fr_FR", "ISO-8859-1", "fr_FR.ISO-8859-1");
    return codage == "UTF-8" ? utf8 : latin1;
}

// Sets the locale of the process while it lives (taken from `dossier` when given, else
// from the system's), and puts the previous one back.
class LocaleTemporaire
{
public:
    explicit LocaleTemporaire(const char *nom, const LocalePrivee *privee = nullptr)
        : avant_(std::setlocale(LC_ALL, nullptr))
    {
        // The C library reads LOCPATH when a locale is set, not afterwards.
        if (privee)
            ::setenv("LOCPATH", privee->dossier().c_str(), 1);
        active_ = std::setlocale(LC_ALL, nom) != nullptr;
        ::unsetenv("LOCPATH");
    }
    ~LocaleTemporaire() { std::setlocale(LC_ALL, avant_.c_str()); }
    LocaleTemporaire(const LocaleTemporaire &) = delete;
    LocaleTemporaire &operator=(const LocaleTemporaire &) = delete;
    bool active() const { return active_; }

private:
    std::string avant_;
    bool active_ = false;
};

// Names as Windows clients of the share see them: UTF-8 whatever the session's locale,
// with what cannot be shown as typed written \xHH, byte by byte.
TEST(TexteAffichable, LesNomsSeLisentEnUtf8QuelleQueSoitLaLocale)
{
    const CasTexte cas[] = {
        {"Sous-parc 1", "Sous-parc 1"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC \xF0\x9F\x93\x81 \xE4\xB8\xAD", "\xE2\x82\xAC \xF0\x9F\x93\x81 \xE4\xB8\xAD"},
        {"<b>gras<i> & \"x\"", "<b>gras<i> & \"x\""},
        // Not UTF-8: a Latin-1 name, a cut sequence, stray bytes, overlong forms, a surrogate, beyond U+10FFFF.
        {"caf\xE9", "caf\\xE9"},
        {"\xC3", "\\xC3"},
        {"a\xFF\xFE"
         "b",
         "a\\xFF\\xFEb"},
        {"\xE2\x82", "\\xE2\\x82"},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"\x80z", "\\x80z"},
        // Control characters would make lines of their own or hide text: shown, not obeyed.
        {"Bureau\nContinuer ?", "Bureau\\x0AContinuer ?"},
        {"a\rb\tc\x1B[2Jd\x7F", "a\\x0Db\\x09c\\x1B[2Jd\\x7F"},
        {"a\0b"s, "a\\x00b"},
        {"a\xC2\x85z", "a\\xC2\\x85z"},
        {"a\xC2\x9Fz\xC2\xA0", "a\\xC2\\x9Fz\xC2\xA0"},
        {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\\xE2\\x80\\xA8z\\xE2\\x80\\xA9"},
        {"abc\xE2\x80\xAEgpj.exe", "abc\\xE2\\x80\\xAEgpj.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9\\xE2\\x80\\x8F"},
        // The escape's own sign is escaped, so that no name can pass for another.
        {"a\\x0Ab", "a\\x5Cx0Ab"},
    };
    const LocalePrivee &latin1 = francaise("ISO-8859-1");
    for (const char *locale : {"C", "POSIX", "C.UTF-8", "fr_FR.ISO-8859-1"}) {
        const bool privee = std::string_view(locale) == "fr_FR.ISO-8859-1";
        if (privee && !latin1.construite())
            continue; // localedef and Debian's locales are missing: the other three still tell
        const LocaleTemporaire changement(locale, privee ? &latin1 : nullptr);
        ASSERT_TRUE(changement.active()) << locale;
        for (const auto &c : cas)
            EXPECT_EQ(TexteAffichable(c.entree), c.attendu) << locale << ": " << c.entree;
    }
}

TEST(SansFinDePhrase, RetireBlancsControlesEtPoints)
{
    const CasTexte cas[] = {
        {"Accès refusé.\r\n", "Accès refusé"},
        {"Fin. . .", "Fin"},
        {"a.b", "a.b"},
        {"\t\n", ""},
        {"", ""},
        {"Texte", "Texte"},
        {"x\x01\x1f .", "x"},
    };
    for (const auto &c : cas)
        EXPECT_EQ(SansFinDePhrase(c.entree), c.attendu) << c.entree;
}

TEST(TexteErreurSysteme, EstLeMessageDuSysteme)
{
    const LocaleTemporaire changement("C");
    for (int code : {EACCES, ENOENT, ENOSPC, EBUSY, ESTALE})
        EXPECT_EQ(TexteErreurSysteme(code), SansFinDePhrase(std::strerror(code)));
}

// The operator reads the system's messages in their own language, converted from the
// locale's encoding; folder names stay UTF-8 in every locale.
struct CasLocale
{
    const char *codage;
    const char *nom;
};

TEST(TexteErreurSysteme, DansLaLangueEtLeCodageDeLUtilisateur)
{
    for (const CasLocale &cas : {CasLocale {"UTF-8", "fr_FR.UTF-8"}, CasLocale {"ISO-8859-1", "fr_FR.ISO-8859-1"}}) {
        SCOPED_TRACE(cas.nom);
        const LocalePrivee &locale = francaise(cas.codage);
        if (!locale.construite())
            GTEST_SKIP() << "localedef and Debian's locales package are needed to build a French locale";
        const LocaleTemporaire changement(cas.nom, &locale);
        ASSERT_TRUE(changement.active());
        EXPECT_EQ(TexteErreurSysteme(EACCES), "Permission non accordée");
        EXPECT_EQ(TexteErreurSysteme(ENOSPC), "Aucun espace disponible sur le périphérique");
        EXPECT_EQ(TexteAffichable("\xC3\xA9t\xE9"), "\xC3\xA9t\\xE9");
    }
}

TEST(TexteDeLaLocale, UnOctetInvalideSeVoitSansEtrePerdu)
{
    const LocaleTemporaire changement("C.UTF-8");
    ASSERT_TRUE(changement.active());
    const CasTexte cas[] = {
        {"Accès refusé", "Accès refusé"},
        {"caf\xE9", "caf\\xE9"},
        {"\xC3", "\\xC3"},
    };
    for (const auto &c : cas)
        EXPECT_EQ(TexteDeLaLocale(c.entree), c.attendu) << c.entree;
}

TEST(DerniereErreur, GardeLeCodeDonne)
{
    DefinirDerniereErreur(EROFS);
    errno = 0;
    EXPECT_EQ(DerniereErreur(), EROFS);
}

} // namespace
