#include "plateforme/Erreurs.h"
#include "plateforme/TexteAffichable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace plateforme;
using namespace std::string_literals;

namespace {

struct CasTexte {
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

TEST(DerniereErreur, GardeLeCodeDonne)
{
    DefinirDerniereErreur(EROFS);
    errno = 0;
    EXPECT_EQ(DerniereErreur(), EROFS);
}

} // namespace
