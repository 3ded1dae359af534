#include "DossierTemporaire.h"

#include "plateforme/Erreurs.h"
#include "plateforme/TexteAffichable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace plateforme;
using namespace std::string_literals;

namespace {

struct CasTexte
{
    std::string entree;
    std::string attendu;
};

// The test program runs in a QApplication, which puts the process in a UTF-8 locale.
TEST(TexteAffichable, UnOctetInvalideSeVoitSansEtrePerdu)
{
    const CasTexte cas[] = {
        {"Sous-parc 1", "Sous-parc 1"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf\\xE9"},
        {"\xC3", "\\xC3"},
        {"a\xFF\xFE"
         "b",
         "a\\xFF\\xFEb"},
        {"<b>gras<i>", "<b>gras<i>"},
    };
    for (const auto &c : cas)
        EXPECT_EQ(TexteAffichable(c.entree), c.attendu) << c.entree;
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
    for (int code : {EACCES, ENOENT, ENOSPC, EBUSY, ESTALE})
        EXPECT_EQ(TexteErreurSysteme(code), SansFinDePhrase(std::strerror(code)));
}

// The operator reads the system's messages in their own language: a French locale, built
// in a private folder so that the machine's locales are left as they are.
TEST(TexteErreurSysteme, DansLaLangueDeLUtilisateur)
{
    DossierTemporaire locales;
    const std::string francais = locales / "fr_FR.UTF-8";
    std::system(("localedef -i fr_FR -f UTF-8 '" + francais + "' >/dev/null 2>&1").c_str());
    if (!std::filesystem::exists(francais + "/LC_MESSAGES"))
        GTEST_SKIP() << "localedef and Debian's locales package are needed to build a French locale";

    const std::string avant = std::setlocale(LC_ALL, nullptr);
    ::setenv("LOCPATH", locales.chemin().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr);
    EXPECT_EQ(TexteErreurSysteme(EACCES), "Permission non accordée");
    EXPECT_EQ(TexteErreurSysteme(ENOSPC), "Aucun espace disponible sur le périphérique");
    EXPECT_EQ(TexteAffichable("\xC3\xA9t\xE9"), "\xC3\xA9t\\xE9");
    std::setlocale(LC_ALL, avant.c_str());
    ::unsetenv("LOCPATH");
}

TEST(DerniereErreur, GardeLeCodeDonne)
{
    DefinirDerniereErreur(EROFS);
    errno = 0;
    EXPECT_EQ(DerniereErreur(), EROFS);
}

} // namespace
