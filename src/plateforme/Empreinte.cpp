/*
 * Wraps an OpenSSL digest context set to SHA-256: built and initialised once, fed piece by piece,
 * then finalised by hexa into lower-case hexadecimal.
 */
#include "Empreinte.h"

#include <openssl/evp.h>

#include <new>

namespace plateforme {

Sha256::Sha256()
    : contexte_(EVP_MD_CTX_new())
{
    if (!contexte_ || EVP_DigestInit_ex(contexte_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(contexte_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(contexte_); }

void Sha256::ajouter(std::string_view octets)
{
    // An empty piece skips OpenSSL; any refusal is reported as lack of memory.
    if (!octets.empty() && EVP_DigestUpdate(contexte_, octets.data(), octets.size()) != 1)
        throw std::bad_alloc();
}

std::string Sha256::hexa()
{
    unsigned char empreinte[EVP_MAX_MD_SIZE];
    unsigned int taille = 0;
    if (EVP_DigestFinal_ex(contexte_, empreinte, &taille) != 1)
        throw std::bad_alloc();
    static constexpr char chiffres[] = "0123456789abcdef";
    std::string texte(2 * std::size_t(taille), '\0');
    for (unsigned int i = 0; i < taille; ++i) {
        // Each byte gives two digits, high half first: 0x3c becomes "3c".
        texte[2 * i] = chiffres[empreinte[i] >> 4];
        texte[2 * i + 1] = chiffres[empreinte[i] & 0xF];
    }
    return texte;
}

} // namespace plateforme
