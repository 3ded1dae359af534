#pragma once

#include <string>
#include <string_view>

namespace plateforme {

// Converts a byte string from the system (a file name, a system message) from the
// locale's encoding to UTF-8 for display. A byte that is not valid in that encoding
// is shown as \xHH instead of being dropped, so two different names never look alike.
std::string TexteAffichable(std::string_view octets);

} // namespace plateforme
