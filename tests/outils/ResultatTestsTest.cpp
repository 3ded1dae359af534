// A program of two tests whose outcome the variable MODELES_ESSAI_RESULTAT chooses, for
// the check of the status a test program gives CTest (verifier_resultat.cmake).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string essai()
{
    const char *valeur = std::getenv("MODELES_ESSAI_RESULTAT");
    return valeur ? valeur : "";
}

TEST(Resultat, Premier)
{
    GTEST_SKIP() << "always skipped";
}

TEST(Resultat, Second)
{
    if (essai() == "ignorer")
        GTEST_SKIP() << "skipped as asked";
    EXPECT_NE(essai(), "echouer");
}

} // namespace
