#pragma once

#include <cstddef>
#include <string>

// Floors: loops of the system calls that any program doing the job must make.
namespace planchers {

struct Compte
{
    std::size_t fichiers = 0;
    std::size_t octets = 0;
    std::size_t lignes = 0;
};

// Lists the share; for each folder: open it, read its DOS attributes, test Bloque.tmp,
// open, read and close Modeles.ini (with a read lease when `bail`), close the folder.
Compte lecture(const char *partage, bool bail);

// The same, and every file's bytes cut into lines with memchr: the user-space work a
// line-by-line rewrite cannot go below.
Compte balayage(const char *partage);

// The same read, then a durable replacement: temporary file, write, flush, rename over,
// flush the folder.
Compte ecritureDurable(const char *partage);

// The same durable replacement, 64 files at a time: each temporary file written (its
// write-back started), the 64 flushed together by 16 threads of fsync, renamed over in
// turn, then their folders flushed together the same way.
Compte ecritureDurableParLots(const char *partage);

// The folder of `partage` as a bare libnetapi query gives it (anonymous NetShareGetInfo,
// level 2, on this machine's server): the least a program must ask to show the server's
// answer. libnetapi is opened as the tool opens it, when called. Empty without an answer.
std::string cheminSelonNetapi(const char *partage);

} // namespace planchers
