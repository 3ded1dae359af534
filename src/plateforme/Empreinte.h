#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace plateforme {

// SHA-256 of bytes given piece by piece: OpenSSL's, which uses the processor's SHA
// instructions where it has them (several times the speed of a plain implementation).
class Sha256
{
public:
    Sha256(); // throws std::bad_alloc when OpenSSL has no memory for it
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void ajouter(std::string_view octets);
    // In lower-case hexadecimal. Ends the computation.
    std::string hexa();

private:
    evp_md_ctx_st *contexte_;
};

} // namespace plateforme
