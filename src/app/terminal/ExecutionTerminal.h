#pragma once

#include "Session.h"

namespace terminal {

// The whole run without a window: the share looked up, the switches asked or taken
// from the command line, the run over the sous-parcs with its messages in the terminal
// (or answered for nobody), and the exit status. Starts no GUI.
int ExecuterTerminal(const OptionsTerminal &options);

} // namespace terminal
