#pragma once

#include <functional>
#include <string>

// Puts back the original bytes of every file that run `execution` rewrote (when empty, the
// last run that saved files, which it names), each through the same guarded write as a
// run, and only where a run writes: a sous-parc's Modeles.ini beneath the share folder the
// lookup gives now (`cheminPartage`, asked once the run is found; empty when not found). A file whose bytes are no
// longer the ones the run wrote is left as it is and reported, as is every file refused, with why. The store is read
// only when it is the user's alone. With `simuler`, says what it would do and changes nothing. `dire` receives one line
// of French text per file, then a closing line; `erreur` a line when the run cannot be found, read or trusted. True
// when nothing was (or would be) left unrestored.
bool RestaurerExecution(const std::string &execution, bool simuler, const std::function<std::string()> &cheminPartage,
                        const std::function<void(const std::string &)> &dire,
                        const std::function<void(const std::string &)> &erreur);

// Lists the saved runs, once the store is tidied, one line each: name, date, number of
// files and how many were restored, share folder.
bool ListerLesExecutions(const std::function<void(const std::string &)> &dire,
                         const std::function<void(const std::string &)> &erreur);

// Removes saved run `execution`; refuses a run going on and a name that is not a run.
bool OublierExecution(const std::string &execution, const std::function<void(const std::string &)> &dire,
                      const std::function<void(const std::string &)> &erreur);
