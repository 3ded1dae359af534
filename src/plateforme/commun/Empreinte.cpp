/*
 * Provides three hashers: SHA-256 through OpenSSL EVP, a seeded 128-bit XXH3 hash, and
 * EmpreintesEnFond, which feeds SHA-256 and, on request, XXH3 from a worker thread.
 * EmpreintesEnFond::ajouter copies each piece into a recycled buffer and queues it, blocking while
 * four wait. The worker hashes the pieces in order outside the lock and returns each buffer to the
 * free list. finir stops and joins the worker, then reads both values. Every library failure comes
 * out as std::bad_alloc.
 */
#include "plateforme/commun/Empreinte.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace plateforme {

Sha256::Sha256()
    : contexte_(EVP_MD_CTX_new())
{
    // The destructor does not run when a constructor throws, so the context is freed here first.
    if (!contexte_ || EVP_DigestInit_ex(contexte_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(contexte_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(contexte_); }

void Sha256::ajouter(std::string_view octets)
{
    // Empty pieces are skipped and add nothing to the hash.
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
    // Each byte gives two lower-case digits, high nibble first: SHA-256 gives 32 bytes, so 64
    // characters.
    std::string texte(2 * std::size_t(taille), '\0');
    for (unsigned int i = 0; i < taille; ++i) {
        texte[2 * i] = chiffres[empreinte[i] >> 4];
        texte[2 * i + 1] = chiffres[empreinte[i] & 0xF];
    }
    return texte;
}

struct EmpreinteRapide::Etat
{
    XXH3_state_t *xxh;
};

namespace {

XXH64_hash_t graine()
{
    // The seed is chosen once per process, so values of EmpreinteRapide can be compared only
    // within one process. If getrandom fails, the pid mixed with a stack address stands in for it.
    static const XXH64_hash_t valeur = [] {
        XXH64_hash_t g = 0;
        if (::getrandom(&g, sizeof g, 0) != ssize_t(sizeof g))
            g = XXH64_hash_t(::getpid()) ^ XXH64_hash_t(reinterpret_cast<std::uintptr_t>(&g));
        return g;
    }();
    return valeur;
}

} // namespace

EmpreinteRapide::EmpreinteRapide()
    : etat_(new Etat {XXH3_createState()})
{
    if (!etat_->xxh || XXH3_128bits_reset_withSeed(etat_->xxh, graine()) != XXH_OK) {
        // The partial state is released before throwing because the destructor will not run.
        XXH3_freeState(etat_->xxh);
        delete etat_;
        throw std::bad_alloc();
    }
}

EmpreinteRapide::~EmpreinteRapide()
{
    XXH3_freeState(etat_->xxh);
    delete etat_;
}

void EmpreinteRapide::ajouter(std::string_view octets)
{
    if (XXH3_128bits_update(etat_->xxh, octets.data(), octets.size()) != XXH_OK)
        throw std::bad_alloc();
}

std::string EmpreinteRapide::hexa()
{
    const XXH128_hash_t valeur = XXH3_128bits_digest(etat_->xxh);
    char texte[33];
    // Gives the high 64 bits, then the low 64 bits, each as 16 zero-padded digits: 32 characters
    // plus the NUL.
    std::snprintf(texte, sizeof texte, "%016llx%016llx", static_cast<unsigned long long>(valeur.high64),
                  static_cast<unsigned long long>(valeur.low64));
    return texte;
}

struct EmpreintesEnFond::Etat
{
    explicit Etat(bool avecRapide)
    {
        if (avecRapide)
            rapide.emplace();
    }

    Sha256 sha256;
    std::optional<EmpreinteRapide> rapide;
    std::mutex verrou;
    std::condition_variable changement;
    std::deque<std::string> aHacher;
    std::vector<std::string> libres; // buffers to reuse
    bool fin = false;
    bool echec = false; // a hash refused its piece (no memory): the values are worth nothing
    std::optional<std::thread> fil;

    // Bounds the memory held by queued copies. A caller of ajouter waits once this many pieces are
    // queued.
    static constexpr std::size_t EnAttenteAuPlus = 4;

    void hacher(std::string_view octets)
    {
        sha256.ajouter(octets);
        if (rapide)
            rapide->ajouter(octets);
    }

    void travailler()
    {
        std::unique_lock garde(verrou);
        for (;;) {
            changement.wait(garde, [&] { return fin || !aHacher.empty(); });
            // The worker returns only when the queue is empty, so pieces queued before fin was set
            // are still hashed.
            if (aHacher.empty())
                return;
            std::string piece = std::move(aHacher.front());
            aHacher.pop_front();
            // Hashing runs without the lock, so ajouter can fill the next buffer meanwhile.
            garde.unlock();
            bool hache = true;
            try {
                hacher(piece);
            } catch (...) {
                hache = false;
            }
            garde.lock();
            // A failed piece marks the whole result as void instead of ending the thread; finir
            // reports it.
            echec = echec || !hache;
            libres.push_back(std::move(piece));
            // Wakes any ajouter waiting for room, and lets it reuse the buffer just freed.
            changement.notify_all();
        }
    }
};

EmpreintesEnFond::EmpreintesEnFond(bool avecRapide)
    : etat_(new Etat(avecRapide))
{
    try {
        // If no thread can be started, fil stays empty and ajouter hashes each piece on the
        // caller's thread.
        etat_->fil.emplace([this] { etat_->travailler(); });
    } catch (const std::system_error &) {
        // No thread to be had: each piece is hashed as it comes.
    }
}

EmpreintesEnFond::~EmpreintesEnFond()
{
    if (etat_->fil) {
        {
            const std::lock_guard garde(etat_->verrou);
            etat_->fin = true;
        }
        etat_->changement.notify_all();
        etat_->fil->join();
    }
    delete etat_;
}

void EmpreintesEnFond::ajouter(std::string_view octets)
{
    if (!etat_->fil) {
        etat_->hacher(octets);
        return;
    }
    std::unique_lock garde(etat_->verrou);
    // Waits here while four pieces are already queued.
    etat_->changement.wait(garde, [&] { return etat_->aHacher.size() < Etat::EnAttenteAuPlus; });
    std::string piece;
    if (!etat_->libres.empty()) {
        piece = std::move(etat_->libres.back());
        etat_->libres.pop_back();
    }
    garde.unlock();
    // The copy is made without the lock, into a recycled buffer when one is free, so its capacity
    // is reused.
    piece.assign(octets);
    garde.lock();
    etat_->aHacher.push_back(std::move(piece));
    etat_->changement.notify_all();
}

void EmpreintesEnFond::finir(std::string &sha256, std::string &rapide)
{
    if (etat_->fil) {
        {
            const std::lock_guard garde(etat_->verrou);
            etat_->fin = true;
        }
        etat_->changement.notify_all();
        etat_->fil->join();
        // Resetting fil keeps the destructor from joining again. Any later ajouter then hashes on
        // the caller's thread.
        etat_->fil.reset();
    }
    if (etat_->echec)
        throw std::bad_alloc();
    sha256 = etat_->sha256.hexa();
    // The fast value is empty when it was not requested at construction.
    rapide = etat_->rapide ? etat_->rapide->hexa() : std::string();
}

} // namespace plateforme
