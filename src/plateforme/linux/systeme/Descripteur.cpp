/*
 * Closes a descriptor with close(2), discarding its return value.
 */
#include "plateforme/Descripteur.h"

#include <unistd.h>

namespace plateforme {

void FermerDescripteur(int fd) { ::close(fd); }

} // namespace plateforme
