#pragma once

#include <chrono>
#include <future>
#include <string>

// How long the lookup waits for the server. A server that works answers in tens of
// milliseconds once warm; its first answer after starting (Samba then starts its RPC
// helper) took 0.3 to 0.5 s on a quiet machine and 5.0 to 5.6 s on a loaded one (load
// average 17 to 22 on 8 cores). A server that accepts the connection and never answers
// would otherwise hold the window for some forty seconds. Built with AddressSanitizer,
// Samba's library runs several times slower in the program (3.4 to 4.7 s for that first
// answer on a moderately loaded machine): the bound is half as long again there, and
// stays below the 20 s after which the library gives up on a silent server by itself.
#if defined(__SANITIZE_ADDRESS__) // GCC
#define MODELES_ADDRESS_SANITIZER
#elif defined(__has_feature) // Clang
#if __has_feature(address_sanitizer)
#define MODELES_ADDRESS_SANITIZER
#endif
#endif
#ifdef MODELES_ADDRESS_SANITIZER
constexpr std::chrono::milliseconds DelaiRecherchePartage {15000};
#else
constexpr std::chrono::milliseconds DelaiRecherchePartage {10000};
#endif

// What a lookup found: the local folder of the share, empty when there is no such share
// or the server cannot be asked; `delaiDepasse` when the server did not answer within
// DelaiRecherchePartage (the folder is then empty too).
struct ReponsePartage
{
    std::string chemin;
    bool delaiDepasse = false;
};

// The local folder behind the share `NomPartage` as the Samba server of `Serveur`
// publishes it (nullptr: this machine); empty when there is no such share, the server
// cannot be asked or does not answer in time. Samba's libraries are loaded, and the
// server asked, in a child process of its own, which is ended once the time is up.
ReponsePartage ChercherPartage(const std::string &NomPartage, const char *Serveur);
std::string GetCheminPartage(const std::string &NomPartage, const char *Serveur);

// The same lookup, started now, so that the server answers while the caller goes on;
// get() waits for the answer, at most until DelaiRecherchePartage after the start.
// Started before the program has other threads, its child is a copy of a process with
// one thread only. The child ends with the thread that started it: a thread that ends
// before get() leaves an empty answer.
std::future<ReponsePartage> LancerGetCheminPartage(const std::string &NomPartage, const char *Serveur);
