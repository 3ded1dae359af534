#pragma once

#include <functional>
#include <string>

// Puts back the original bytes of every file that run `execution` rewrote (the last run
// when empty), each through the same guarded write as a run. A file whose bytes are no
// longer the ones the run wrote is left as it is and reported. `dire` receives one line
// of French text per file, then a closing line; `erreur` a line when the run cannot be
// found or read. True when nothing was left unrestored.
bool RestaurerExecution(const std::string &execution, const std::function<void(const std::string &)> &dire,
                        const std::function<void(const std::string &)> &erreur);

// Lists the saved runs, one line each: name, date, number of files.
bool ListerLesExecutions(const std::function<void(const std::string &)> &dire,
                         const std::function<void(const std::string &)> &erreur);
