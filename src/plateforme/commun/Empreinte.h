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

// A fingerprint of bytes given piece by piece, many times as fast as SHA-256, that tells
// whether bytes read twice by this process are the same (a 128-bit XXH3, from xxHash).
// Its seed is drawn once per process: values are not to be kept, nor compared with
// another process's, and a change meant to keep one is not something anybody can make.
class EmpreinteRapide
{
public:
    EmpreinteRapide(); // throws std::bad_alloc when there is no memory for it
    ~EmpreinteRapide();
    EmpreinteRapide(const EmpreinteRapide &) = delete;
    EmpreinteRapide &operator=(const EmpreinteRapide &) = delete;

    void ajouter(std::string_view octets);
    // In hexadecimal. Ends the computation.
    std::string hexa();

private:
    struct Etat;
    Etat *etat_;
};

// The SHA-256 and (with `avecRapide`) the fast fingerprint of the same bytes, given piece
// by piece, computed on a thread of its own while the caller goes on with them (on the
// caller's where no thread can be made). Each piece is copied: the caller may reuse its
// buffer at once.
class EmpreintesEnFond
{
public:
    explicit EmpreintesEnFond(bool avecRapide = true);
    ~EmpreintesEnFond();
    EmpreintesEnFond(const EmpreintesEnFond &) = delete;
    EmpreintesEnFond &operator=(const EmpreintesEnFond &) = delete;

    void ajouter(std::string_view octets);
    // Once every piece is given: both, in hexadecimal (`rapide` empty without it).
    void finir(std::string &sha256, std::string &rapide);

private:
    struct Etat;
    Etat *etat_;
};

} // namespace plateforme
