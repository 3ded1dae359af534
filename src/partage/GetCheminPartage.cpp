#include "GetCheminPartage.h"

// Placeholder until the lookup through libnetapi lands: no share is ever found.
std::string GetCheminPartage(const std::string &, const char *) { return {}; }
