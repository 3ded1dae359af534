#pragma once

#include <optional>
#include <string>

// Samba's own reading of this machine's server configuration, at Samba's default
// configuration path, through its configuration library (the one testparm and
// `net conf` use): included files, `config backend = registry` and registry shares
// are taken into account as smbd takes them.
namespace configuration_samba {

// True when the configuration that libnetapi has just loaded (its [global] section)
// makes the server refuse anonymous clients (`restrict anonymous = 2`).
bool RefuseLesAnonymes();

// The folder of the disk share `nom` (UTF-8, case-insensitive) as the configuration
// defines it; empty when it defines no such available disk share or cannot be read.
std::optional<std::string> CheminDuPartage(const std::string &nom);

} // namespace configuration_samba
