#pragma once

#include "plateforme/Capacites.h"

#include <gtest/gtest.h>

#include <string>

// What this account lacks to rewrite any file, as the tool says it (plateforme/Capacites.h);
// empty when it may rewrite its own files (those the tests make).
inline std::string SansDroitDeReecriture()
{
    const plateforme::CapacitesCompte capacites = plateforme::ReleverCapacites();
    return capacites.vue == plateforme::VueAutres::Complete ? std::string() : plateforme::ManqueDuCompte(capacites);
}

// Skips a test that needs files rewritten where this account may rewrite none, with why.
#define SAUTER_SANS_DROIT_DE_REECRITURE()                                                                              \
    do {                                                                                                               \
        if (const std::string pourquoi = SansDroitDeReecriture(); !pourquoi.empty())                                   \
            GTEST_SKIP() << "needs an account that may rewrite files (root): " << pourquoi;                            \
    } while (0)
