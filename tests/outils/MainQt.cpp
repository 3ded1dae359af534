#include "ModeEnFlux.h"
#include "ResultatTests.h"

#include <QApplication>

#include <gtest/gtest.h>

// Every test program runs inside a QApplication, as the tool does: it sets the locale
// from the environment and lets widgets and dialogs be created.
int main(int argc, char **argv)
{
    LireEnFluxSiDemande();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return ResultatDesTests(RUN_ALL_TESTS());
}
