#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plateforme {

// Cuts a text, given in one piece or piece by piece, into lines: each CR LF, lone CR and
// lone LF ends a line (a CR at the end of a piece waits for the next piece's first byte),
// a last line without a line end is still a line, and a line end at the very end adds no
// empty line.
//
// One pass over the bytes: each block of 16 is compared with CR and LF at once, and every
// line end it holds is taken from the mask, so no byte is looked at twice and a text with
// short lines costs no call per byte.
class DecoupeLignes
{
public:
    // Calls `morceau(octets, finie)` for each part of a line in `piece`, in order, with
    // `finie` when the line ends there. A line within one piece comes in one part; one
    // that spans pieces in one part per piece.
    template <typename Morceau>
    void ajouter(std::string_view piece, Morceau &&morceau);

    // After the last piece: the last line, when it has no line end, ends here (an empty
    // part).
    template <typename Morceau>
    void finir(Morceau &&morceau);

private:
    bool crEnSuspens_ = false; // the last piece ended with a CR: an LF first is its
    bool ouverte_ = false; // bytes of a line not ended yet were given
};

template <typename Morceau>
void DecoupeLignes::ajouter(std::string_view piece, Morceau &&morceau)
{
    const char *const octets = piece.data();
    const std::size_t taille = piece.size();
    std::size_t debut = 0;
    if (crEnSuspens_ && taille > 0) {
        crEnSuspens_ = false;
        if (octets[0] == '\n')
            debut = 1; // the scan below meets it before `debut`, and passes it
    }
    // A line end at `fin`; the LF of a CR LF was passed with its CR.
    auto fin = [&](std::size_t fin) {
        if (fin < debut)
            return;
        morceau(std::string_view(octets + debut, fin - debut), true);
        ouverte_ = false;
        debut = fin + 1;
        if (octets[fin] == '\r') {
            if (fin + 1 == taille)
                crEnSuspens_ = true;
            else if (octets[fin + 1] == '\n')
                ++debut;
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; taille - i >= 16; i += 16) {
        const __m128i bloc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(octets + i));
        unsigned masque = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bloc, cr), _mm_cmpeq_epi8(bloc, lf))));
        while (masque != 0) {
            fin(i + std::size_t(__builtin_ctz(masque)));
            masque &= masque - 1;
        }
    }
#endif
    for (; i < taille; ++i) {
        if (octets[i] == '\r' || octets[i] == '\n')
            fin(i);
    }
    if (debut < taille) {
        morceau(std::string_view(octets + debut, taille - debut), false);
        ouverte_ = true;
    }
}

template <typename Morceau>
void DecoupeLignes::finir(Morceau &&morceau)
{
    if (ouverte_)
        morceau(std::string_view(), true);
    ouverte_ = false;
    crEnSuspens_ = false;
}

} // namespace plateforme
