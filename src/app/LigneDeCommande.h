#pragma once

#include <string>

// What the command line asks for. Without an argument, the window.
struct Commande
{
    enum class Genre { Fenetre, Aide, Version, ListerExecutions, Restaurer, Oublier, MauvaiseUtilisation };

    Genre genre = Genre::Fenetre;
    std::string execution; // for Restaurer: the run named, empty for the last one; for Oublier: the run
    std::string erreur; // for MauvaiseUtilisation: what was wrong
    bool simuler = false; // for Restaurer: only say what it would do
};

Commande AnalyserLigneDeCommande(int argc, const char *const argv[]);

// Carries out a command that needs no window and returns the exit status.
int ExecuterCommande(const Commande &commande);

// Before the window: when no display can be reached, says so in French on standard
// error and returns false; the program then ends with status 1. Also turns Qt's own
// fatal failure to open the display, while the application object is made, into the
// same message and status. Call TerminerDemarrage once the application object exists.
bool PreparerDemarrage();
void TerminerDemarrage();
