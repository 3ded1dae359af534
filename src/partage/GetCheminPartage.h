#pragma once

#include <string>

// The local folder behind the share `NomPartage` as the Samba server of `Serveur`
// publishes it (nullptr: this machine); empty when there is no such share or the
// server cannot be asked.
std::string GetCheminPartage(const std::string &NomPartage, const char *Serveur);
