#pragma once

#include "plateforme/commun/DecoupeLignes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The longest line that can be replaced.
constexpr std::size_t LongueurChoisie = 64;

// Which lines are replaced, and by what: the text for a line (of at most LongueurChoisie
// bytes), if it is replaced.
using ChoixLignes = std::function<std::optional<TexteFixe>(std::string_view ligne)>;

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

    // A file too large to be held, read as a flow: only what the read found is kept (its
    // size, how many lines `choix` replaced and the size it will be written at). Its lines
    // are read again from the file when it is rewritten, with the same choice
    // (FluxLignes). Nothing else of the list can be visited or replaced.
    void chargerEnFlux(std::uint64_t taille, std::size_t remplacees, std::uint64_t tailleEcrite, ChoixLignes choix);
    bool enFlux() const { return enFlux_; }
    const ChoixLignes &choixFlux() const { return choixFlux_; }

    // The size of the bytes as read.
    std::uint64_t taille() const { return enFlux_ ? tailleFlux_ : contenu_.size(); }
    // How many lines are replaced.
    std::size_t remplacees() const { return enFlux_ ? remplaceesFlux_ : remplacees_.size(); }
    // The numbers of the lines replaced, in order; none for a file read as a flow, whose
    // lines are not kept.
    std::vector<std::size_t> lignesRemplacees() const
    {
        std::vector<std::size_t> numeros;
        for (const Remplacee &r : remplacees_)
            numeros.push_back(r.index);
        return numeros;
    }

    // Counted when asked: only the bytes are kept, so loading costs no pass over them.
    std::size_t size() const;

    // Calls `visiter(index, ligne)` for each line in order, with its current text.
    template <typename Fonction>
    void parcourir(Fonction &&visiter) const;

    // Visits each line of at most LongueurChoisie bytes in order, with its current text,
    // and puts in its place the text that `choisir(ligne)` returns, if it returns one (a
    // std::optional<TexteFixe>). Longer lines are never replaced: a file too large to be
    // held is rewritten as it is read (FluxLignes), which could not hold such a line.
    // Returns how many lines were replaced. Should `choisir` throw, the list is unchanged.
    template <typename Fonction>
    std::size_t remplacerLignes(Fonction &&choisir);

    // Puts `texte` in place of line `index`.
    void remplacer(std::size_t index, TexteFixe texte);

    // The bytes as read; replacing lines never changes them.
    const std::string &contenuOriginal() const { return contenu_; }

    // Size of the text as it will be written.
    std::uint64_t tailleEcrite() const;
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

    bool enFlux_ = false;
    std::uint64_t tailleFlux_ = 0;
    std::uint64_t tailleEcriteFlux_ = 0;
    std::size_t remplaceesFlux_ = 0;
    ChoixLignes choixFlux_;
};

template <typename Fonction>
void ListeLignes::pourChaqueLigne(Fonction &&ligne) const
{
    // In one piece, every line comes whole; only the last, without a line end, waits for
    // the end of the text.
    const char *const base = contenu_.data();
    std::string_view derniere;
    DecoupeLignes decoupe;
    decoupe.ajouter(contenu_, [&](std::string_view morceau, bool finie) {
        if (finie)
            ligne(std::size_t(morceau.data() - base), morceau.size());
        else
            derniere = morceau;
    });
    decoupe.finir([&](std::string_view, bool) { ligne(std::size_t(derniere.data() - base), derniere.size()); });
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
        std::optional<TexteFixe> nouveau;
        if (ligne.size() <= LongueurChoisie)
            nouveau = choisir(ligne);
        if (nouveau) {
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
