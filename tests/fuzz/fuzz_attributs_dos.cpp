// libFuzzer target for the decoder of user.DOSATTRIB values: any value, however malformed,
// is decoded without a crash or undefined behaviour (built with ASan and UBSan), and the
// result depends on the value's bytes only, not on the bytes around it in memory.

#include "plateforme/linux/noms/AttributsDos.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    // The value alone in an allocation of its own size: ASan sees any read past it.
    const std::unique_ptr<char[]> seule(new char[taille ? taille : 1]);
    std::memcpy(seule.get(), donnees, taille);
    const auto resultat = plateforme::DecoderAttributsDos(std::string_view(seule.get(), taille));

    // The same bytes followed by others that would complete a record or a hex string.
    const std::unique_ptr<char[]> entouree(new char[taille + 64]);
    std::memcpy(entouree.get(), donnees, taille);
    std::memset(entouree.get() + taille, 0x31, 64);
    const auto autre = plateforme::DecoderAttributsDos(std::string_view(entouree.get(), taille));

    if (resultat != autre)
        std::abort();
    return 0;
}
