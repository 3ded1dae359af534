#pragma once

#include "plateforme/commun/DecoupeLignes.h"
#include "plateforme/commun/ListeLignes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plateforme {

// A text too large to be held, rewritten as it is read, piece by piece, exactly as a
// ListeLignes of the same bytes is written once `choisir` has replaced its lines: each
// line followed by CR LF. Memory does not grow with the text: a line is held only while
// it may still be one to replace.
class FluxLignes
{
public:
    using Ecrire = std::function<bool(std::string_view piece)>;

    // `choisir` (may be null: nothing is replaced) and `ecrire` (may be null: the text is
    // only measured) must outlive the flow. What is written goes to `ecrire` in pieces of
    // at most `taillePiece` bytes.
    FluxLignes(const ChoixLignes *choisir, std::size_t taillePiece, const Ecrire *ecrire);

    // False once `ecrire` refused a piece.
    bool ajouter(std::string_view piece);
    // After the last piece: the last line ends, and what is left is written.
    bool finir();

    std::size_t remplacees() const { return remplacees_; }
    std::uint64_t ecrits() const { return ecrits_; }

private:
    void morceau(std::string_view octets, bool finie);
    void ecrire(std::string_view octets);
    void finirLigne(std::string_view ligne);

    const ChoixLignes *choisir_;
    std::size_t taillePiece_;
    const Ecrire *ecrire_;
    DecoupeLignes decoupe_;
    std::string debutLigne_; // the current line while it may still be replaced
    bool longue_ = false; // the current line is longer than that: written as it comes
    std::string piece_;
    bool ok_ = true;
    std::size_t remplacees_ = 0;
    std::uint64_t ecrits_ = 0;
};

} // namespace plateforme
