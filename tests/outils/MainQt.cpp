#include "ModeEnFlux.h"
#include "RepondeurFenetre.h"
#include "ResultatTests.h"

#include <QApplication>

#include <gtest/gtest.h>

// Every test program runs inside a QApplication, as the tool does: it sets the locale
// from the environment and lets widgets and dialogs be created. The window's messages go
// to the RepondeurScripte alive, when there is one.
int main(int argc, char **argv)
{
    LireEnFluxSiDemande();
    QApplication application(argc, argv);
    RepondreAuxMessagesDeLaFenetre();
    ::testing::InitGoogleTest(&argc, argv);
    return ResultatDesTests(RUN_ALL_TESTS());
}
