#pragma once

#include "terminal/Session.h"

#include <string>

// What the command line asks for. Without an argument, the window (or the terminal,
// see ChoisirInterface).
struct Commande
{
    enum class Genre { Fenetre, Terminal, Aide, Version, ListerExecutions, Restaurer, Oublier, MauvaiseUtilisation };

    Genre genre = Genre::Fenetre;
    std::string execution; // for Restaurer: the run named, empty for the last one; for Oublier: the run
    std::string erreur; // for MauvaiseUtilisation: what was wrong
    bool simuler = false; // for Restaurer: only say what it would do
    terminal::OptionsTerminal terminal; // for Terminal
};

Commande AnalyserLigneDeCommande(int argc, const char *const argv[]);

// For a run asked without a switch: the window when a display is named, otherwise the
// terminal when standard input and output both are one. Decided before Qt starts, so
// that a run over ssh never tries the display. Fenetre without a display leads to the
// "no display" message.
Commande::Genre ChoisirInterface(bool affichage, bool entreeTerminal, bool sortieTerminal);
// The same for this process: its environment and its standard input and output.
Commande::Genre ChoisirInterface();

// Carries out a command that needs no window and returns the exit status.
int ExecuterCommande(const Commande &commande);

// Before the window: when no display can be reached, says so in French on standard
// error and returns false; the program then ends with status 1. Also turns Qt's own
// fatal failure to open the display, while the application object is made, into the
// same message and status. Call TerminerDemarrage once the application object exists.
bool PreparerDemarrage();
void TerminerDemarrage();
