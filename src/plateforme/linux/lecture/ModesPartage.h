#pragma once

namespace plateforme {

// What other processes may do with a file while we work on it. Both checks see the
// opens of every process on this machine (smbd's for Windows clients included) through
// a lease.
//
// A conflict fails with EBUSY; any other failure with its own code (DerniereErreur).
// The guard lasts until `fd` is closed or released with LibererPartage.

// Others may keep reading but nobody may be writing: `fd` must be open read-only.
// Where the kernel refuses a lease (we do not own the file and lack CAP_LEASE, or the
// file system has no leases), it falls back to an open file description lock, which sees
// the byte-range locks that smbd and other programs take: the read then checks itself
// that the file did not change while it read it.
bool InterdireEcritureAutres(int fd);

// Nobody else may have the file open at all. Taken on the file that is about to be
// replaced, before anything is written; `fd` must be open for writing. Only a lease
// will do: a lock would not see a plain open, and the file would be rewritten with
// nobody kept off it. Where the kernel refuses one, fails with ErreurSansBail (we
// neither own the file nor have CAP_LEASE) or ErreurBailRefuse (no leases there).
bool InterdireToutAccesAutres(int fd);

// What InterdireEcritureAutresPar took: a lease, or where the kernel refused one, a lock.
enum class Garde { Aucune, Bail, Verrou };

// As InterdireEcritureAutres, telling which guard it took (Aucune on failure).
Garde InterdireEcritureAutresPar(int fd);

// True while the lease taken on `fd` is whole. Once another process starts opening the
// file, the kernel breaks the lease: that process waits, with the path it looked up, for
// us to release it, and what it will write goes to this very file.
bool BailIntact(int fd);

void LibererPartage(int fd);

} // namespace plateforme
