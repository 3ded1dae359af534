#pragma once

#include <future>
#include <string>

// The local folder behind the share `NomPartage` as the Samba server of `Serveur`
// publishes it (nullptr: this machine); empty when there is no such share or the
// server cannot be asked. Samba's libraries are loaded on the first call that has a
// server to ask. While they run, the process's standard output goes to /dev/null.
std::string GetCheminPartage(const std::string &NomPartage, const char *Serveur);

// The same lookup on a thread of its own, started now, so that Samba's libraries load and
// the server answers while the caller goes on; get() waits for the answer. Nothing may
// be printed on the standard output until then.
std::future<std::string> LancerGetCheminPartage(const std::string &NomPartage, const char *Serveur);
