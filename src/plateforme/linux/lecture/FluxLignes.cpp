#include "plateforme/linux/lecture/FluxLignes.h"

#include <algorithm>

namespace plateforme {

FluxLignes::FluxLignes(const ChoixLignes *choisir, std::size_t taillePiece, const Ecrire *ecrire)
    : choisir_(choisir)
    , taillePiece_(std::max<std::size_t>(taillePiece, 1))
    , ecrire_(ecrire)
{
    debutLigne_.reserve(LongueurChoisie);
    if (ecrire_)
        piece_.reserve(taillePiece_);
}

bool FluxLignes::ajouter(std::string_view piece)
{
    // Most lines come out as they went in: a line within this piece, ended by CR LF and not
    // replaced, joins the run of such lines before it, written in one go.
    const char *const finPiece = piece.data() + piece.size();
    const char *debutTel = nullptr;
    const char *finTel = nullptr;
    auto ecrireTel = [&] {
        if (debutTel)
            ecrire(std::string_view(debutTel, std::size_t(finTel - debutTel)));
        debutTel = nullptr;
    };
    decoupe_.ajouter(piece, [&](std::string_view octets, bool finie) {
        const char *const fin = octets.data() + octets.size();
        if (finie && !longue_ && debutLigne_.empty() && finPiece - fin >= 2 && fin[0] == '\r' && fin[1] == '\n'
            && (!debutTel || octets.data() == finTel)) {
            std::optional<TexteFixe> nouveau;
            if (choisir_ && *choisir_ && octets.size() <= LongueurChoisie)
                nouveau = (*choisir_)(octets);
            if (!nouveau) {
                if (!debutTel)
                    debutTel = octets.data();
                finTel = fin + 2;
                return;
            }
        }
        ecrireTel();
        morceau(octets, finie);
    });
    ecrireTel();
    return ok_;
}

bool FluxLignes::finir()
{
    decoupe_.finir([this](std::string_view octets, bool finie) { morceau(octets, finie); });
    if (ok_ && ecrire_ && !piece_.empty()) {
        ok_ = (*ecrire_)(piece_);
        piece_.clear();
    }
    return ok_;
}

void FluxLignes::morceau(std::string_view octets, bool finie)
{
    if (!longue_) {
        // A whole short line, the usual case, is looked at where it is.
        if (finie && debutLigne_.empty() && octets.size() <= LongueurChoisie) {
            finirLigne(octets);
            return;
        }
        if (debutLigne_.size() + octets.size() <= LongueurChoisie) {
            debutLigne_.append(octets);
            if (finie) {
                finirLigne(debutLigne_);
                debutLigne_.clear();
            }
            return;
        }
        // Too long to be replaced: what was held is written, the rest as it comes.
        longue_ = true;
        ecrire(debutLigne_);
        debutLigne_.clear();
    }
    ecrire(octets);
    if (finie) {
        ecrire("\r\n");
        longue_ = false;
    }
}

void FluxLignes::finirLigne(std::string_view ligne)
{
    std::optional<TexteFixe> nouveau;
    if (choisir_ && *choisir_)
        nouveau = (*choisir_)(ligne);
    if (nouveau) {
        ++remplacees_;
        ecrire(nouveau->texte());
    } else {
        ecrire(ligne);
    }
    ecrire("\r\n");
}

void FluxLignes::ecrire(std::string_view octets)
{
    ecrits_ += octets.size();
    if (!ecrire_)
        return;
    // A long run goes out as it is, not through the piece being filled.
    if (octets.size() >= taillePiece_ / 2) {
        if (ok_ && !piece_.empty())
            ok_ = (*ecrire_)(piece_);
        piece_.clear();
        for (; ok_ && !octets.empty(); octets.remove_prefix(std::min(octets.size(), taillePiece_)))
            ok_ = (*ecrire_)(octets.substr(0, taillePiece_));
        return;
    }
    while (ok_ && !octets.empty()) {
        const std::size_t place = std::min(octets.size(), taillePiece_ - piece_.size());
        piece_.append(octets.substr(0, place));
        octets.remove_prefix(place);
        if (piece_.size() == taillePiece_) {
            ok_ = (*ecrire_)(piece_);
            piece_.clear();
        }
    }
}

} // namespace plateforme
