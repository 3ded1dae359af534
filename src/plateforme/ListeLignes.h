#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plateforme {

// A text that replaces a line: fixed when the program is built (a string literal, or a
// constant view of one), so that the list keeps a view of it without copying it and the
// view can never outlive the text. Anything else does not compile.
class TexteFixe
{
public:
    template <std::size_t N>
    consteval TexteFixe(const char (&litteral)[N])
        : texte_(litteral, N - 1)
    { }
    consteval explicit TexteFixe(std::string_view constante)
        : texte_(constante)
    { }

    constexpr std::string_view texte() const { return texte_; }

private:
    std::string_view texte_;
};

// A text file as a list of lines. The file's bytes are kept as read, every byte
// (NUL included) carried unchanged; each CR LF, lone CR and lone LF ends a line, a last
// line without a line end is still a line, and a final line end adds no empty line.
// Written back, every line is followed by CR LF.
//
// Only the bytes and the replaced lines are stored: a file of hundreds of MiB costs its
// own size in memory, not a record per line. Lines are visited in order, not indexed.
class ListeLignes
{
public:
    ListeLignes() = default;
    explicit ListeLignes(std::string contenu) { charger(std::move(contenu)); }
    ListeLignes(const ListeLignes &) = default;
    ListeLignes(ListeLignes &&) = default;
    ListeLignes &operator=(const ListeLignes &) = default;
    ListeLignes &operator=(ListeLignes &&) = default;
    ~ListeLignes(); // gives its room to the next file's read (tamponLibre)

    // Room for the bytes of the next file read, left by the last list gone: one file after
    // another costs no allocation.
    static std::string tamponLibre();

    // Takes `contenu` as the file's bytes.
    void charger(std::string contenu);
    void vider() { charger({}); }

    // Counted when asked: only the bytes are kept, so loading costs no pass over them.
    std::size_t size() const;

    // Calls `visiter(index, ligne)` for each line in order, with its current text.
    template <typename Fonction>
    void parcourir(Fonction &&visiter) const;

    // Visits each line in order, with its current text, and puts in its place the text
    // that `choisir(ligne)` returns, if it returns one (a std::optional<TexteFixe>).
    // Returns how many lines were replaced. Should `choisir` throw, the list is unchanged.
    template <typename Fonction>
    std::size_t remplacerLignes(Fonction &&choisir);

    // Puts `texte` in place of line `index`.
    void remplacer(std::size_t index, TexteFixe texte);

    // The bytes as read; replacing lines never changes them.
    const std::string &contenuOriginal() const { return contenu_; }

    // Size of the text as it will be written.
    std::size_t tailleEcrite() const;
    // Writes the text in pieces of at most `taillePiece` bytes; stops at the first piece
    // that `ecrire` refuses and returns false.
    template <typename Fonction>
    bool ecrirePar(std::size_t taillePiece, Fonction &&ecrire) const;

private:
    struct Remplacee
    {
        std::size_t index;
        std::string_view texte; // a TexteFixe's
    };

    // Calls `ligne(index, texte, remplacee)` for each line of the content, in order, with
    // its current text and whether that is a replacement.
    template <typename Fonction>
    void pourChaqueLigneActuelle(Fonction &&ligne) const;
    // Calls `ligne(debut, longueur)` for each line of the content, in order.
    template <typename Fonction>
    void pourChaqueLigne(Fonction &&ligne) const;

    std::string contenu_;
    std::vector<Remplacee> remplacees_; // by line number
};

// One pass over the bytes: each block of 16 is compared with CR and LF at once, and every
// line end it holds is taken from the mask, so no byte is looked at twice and a file with
// short lines costs no call per line.
template <typename Fonction>
void ListeLignes::pourChaqueLigne(Fonction &&ligne) const
{
    const char *const octets = contenu_.data();
    const std::size_t taille = contenu_.size();
    std::size_t debut = 0;
    // A line end at `fin`; the LF of a CR LF was passed with its CR.
    auto fin = [&](std::size_t fin) {
        if (fin < debut)
            return;
        ligne(debut, fin - debut);
        debut = fin + (octets[fin] == '\r' && fin + 1 < taille && octets[fin + 1] == '\n' ? 2 : 1);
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
    if (debut < taille)
        ligne(debut, taille - debut);
}

template <typename Fonction>
void ListeLignes::pourChaqueLigneActuelle(Fonction &&ligne) const
{
    const std::string_view texte(contenu_);
    std::size_t index = 0;
    std::size_t suivante = 0; // the first replaced line not yet passed
    pourChaqueLigne([&](std::size_t debut, std::size_t longueur) {
        while (suivante < remplacees_.size() && remplacees_[suivante].index < index)
            ++suivante;
        const bool remplacee = suivante < remplacees_.size() && remplacees_[suivante].index == index;
        ligne(index, remplacee ? remplacees_[suivante].texte : texte.substr(debut, longueur), remplacee);
        ++index;
    });
}

template <typename Fonction>
void ListeLignes::parcourir(Fonction &&visiter) const
{
    pourChaqueLigneActuelle([&](std::size_t index, std::string_view ligne, bool) { visiter(index, ligne); });
}

template <typename Fonction>
std::size_t ListeLignes::remplacerLignes(Fonction &&choisir)
{
    // The replacements after this pass, built aside in line order; nothing is allocated
    // unless a line is replaced.
    std::vector<Remplacee> apres;
    std::size_t nombre = 0;
    pourChaqueLigneActuelle([&](std::size_t index, std::string_view ligne, bool remplacee) {
        if (const auto nouveau = choisir(ligne)) {
            const TexteFixe fixe = *nouveau;
            apres.push_back({index, fixe.texte()});
            ++nombre;
        } else if (remplacee) {
            apres.push_back({index, ligne});
        }
    });
    remplacees_.swap(apres);
    return nombre;
}

template <typename Fonction>
bool ListeLignes::ecrirePar(std::size_t taillePiece, Fonction &&ecrire) const
{
    // Room for one piece, or for the whole text when it is smaller: each byte is written
    // at most twice (a lone CR or LF becomes CR LF), and a replacement adds a few more.
    std::string piece;
    piece.reserve(std::min(taillePiece, 2 * contenu_.size() + 16 * remplacees_.size() + 2));
    bool ok = true;
    auto ajouter = [&](std::string_view octets) {
        while (ok && !octets.empty()) {
            const std::size_t place = std::min(octets.size(), taillePiece - piece.size());
            piece.append(octets.substr(0, place));
            octets.remove_prefix(place);
            if (piece.size() == taillePiece) {
                ok = ecrire(std::string_view(piece));
                piece.clear();
            }
        }
    };
    parcourir([&](std::size_t, std::string_view ligne) {
        ajouter(ligne);
        ajouter("\r\n");
    });
    return ok && (piece.empty() || ecrire(std::string_view(piece)));
}

} // namespace plateforme
