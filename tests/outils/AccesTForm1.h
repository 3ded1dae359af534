/*
 * Static pass-through functions that let tests read and set TForm1's private share path and
 * counters and call its TraiteSousParc, each acting on the form passed by reference.
 */
#pragma once

#include "sousparc/TForm1.h"

// The window's private state and TraiteSousParc, for tests.
struct AccesTForm1
{
    static std::string &CheminPartage(TForm1 &f) { return f.CheminPartage; }
    static std::int32_t NbFichiers(const TForm1 &f) { return f.NbFichiers; }
    static std::int32_t NbFichiersModifies(const TForm1 &f) { return f.NbFichiersModifies; }
    static std::int32_t NbChangements(const TForm1 &f) { return f.NbChangements; }
    // Writes all three counters in one call, so a test can set a form's totals without running it.
    static void DefinirCompteurs(TForm1 &f, std::int32_t fichiers, std::int32_t modifies, std::int32_t changements)
    {
        f.NbFichiers = fichiers;
        f.NbFichiersModifies = modifies;
        f.NbChangements = changements;
    }
    static bool TraiteSousParc(TForm1 &f, const std::string &nom, const plateforme::Chemin &modeles,
                               const plateforme::Chemin &bloque, bool avecConfirmation)
    {
        return f.TraiteSousParc(nom, modeles, bloque, avecConfirmation);
    }
};
