#include "ModeEnFlux.h"
#include "ResultatTests.h"

#include <gtest/gtest.h>

#include <clocale>

// The programs that test the core alone: no Qt, as the core has none. The locale comes
// from the environment, as the window's start gives it (system texts in the user's
// language).
int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    LireEnFluxSiDemande();
    ::testing::InitGoogleTest(&argc, argv);
    return ResultatDesTests(RUN_ALL_TESTS());
}
