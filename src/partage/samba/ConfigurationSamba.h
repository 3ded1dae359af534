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

// The folder of the disk share `nom` (UTF-8, case-insensitive) as the configuration
// defines it, when that configuration makes the server refuse anonymous clients
// (`restrict anonymous = 2`); nullopt when it does not, when it defines no such available
// disk share, or when it cannot be read by `echeance` (a broken file, an include loop,
// no testparm). Prints nothing.
std::optional<std::string> CheminSiLesAnonymesSontRefuses(const std::string &nom,
                                                          std::chrono::steady_clock::time_point echeance);

} // namespace configuration_samba
