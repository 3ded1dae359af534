#pragma once

#include <chrono>
#include <optional>
#include <string>

// This machine's Samba configuration, at Samba's default path, as Samba itself reads it:
// through its `testparm` program, which loads it as smbd does (included files,
// `config backend = registry` and registry shares), and prints one parameter at a time.
namespace configuration_samba {

// The program run, at its fixed place: samba-common-bin installs it there.
inline constexpr const char *Testparm = "/usr/bin/testparm";

// The folder of the disk share `nom` (UTF-8, case-insensitive) that smbd serves as the
// configuration defines it (DossierServi), when that configuration makes the server refuse
// anonymous clients (`restrict anonymous = 2`); nullopt when it does not, when it defines
// no such available disk share, when its `path` names no folder the tool can know (why
// then in `refus`), or when it cannot be read by `echeance` (a broken file, an include
// loop, no testparm). Prints nothing.
std::optional<std::string> CheminSiLesAnonymesSontRefuses(const std::string &nom,
                                                          std::chrono::steady_clock::time_point echeance,
                                                          std::string *refus = nullptr);

// Where the value of a share's `path` leads, as smbd reads it (measured with Samba 4.17's
// smbd and its clients): the double quotes at both ends taken off, unless one is left
// inside, in which case the value is kept as written (`valeurBrute`: as testparm prints
// it; the server's own answer has them off already); `%S` replaced by the share's name as
// the configuration writes it (`section`); `.`, `..`, doubled and final slashes resolved
// by name, not through symbolic links. nullopt, with why in `refus` (UTF-8, displayable),
// when that is not one absolute path the tool can know: a relative path, or any other
// `%`, which smbd may replace for each connection (%U, %u, %m, %I, %L...), from its own
// environment (%$(VAR)), or keep (%%): nothing is guessed.
std::optional<std::string> DossierServi(const std::string &valeur, const std::string &section, bool valeurBrute,
                                        std::string &refus);

} // namespace configuration_samba
