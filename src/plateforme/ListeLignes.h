#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace plateforme {

// Which file a working copy was read from, to notice that it changed before writing.
struct IdentiteFichier
{
    dev_t peripherique = 0;
    ino_t inode = 0;
    off_t taille = 0;
    timespec modification {};

    bool operator==(const IdentiteFichier &autre) const;
};

// A text file as a list of lines. The file's bytes are kept as read, every byte
// (NUL included) carried unchanged; each CR LF, lone CR and lone LF ends a line, a last
// line without a line end is still a line, and a final line end adds no empty line.
// Written back, every line is followed by CR LF.
class ListeLignes
{
public:
    ListeLignes() = default;
    explicit ListeLignes(std::string contenu) { charger(std::move(contenu)); }
    // Lines point into the content, which a move could relocate: the list stays put.
    ListeLignes(const ListeLignes &) = delete;
    ListeLignes &operator=(const ListeLignes &) = delete;

    // Takes `contenu` as the file's bytes and cuts it into lines.
    void charger(std::string contenu);
    void vider() { charger({}); }

    std::size_t size() const { return lignes_.size(); }
    std::string_view operator[](std::size_t index) const { return lignes_[index]; }

    // Puts `texte` in place of line `index`. The text must outlive the list
    // (a literal): lines point into storage, they are not copied.
    void remplacer(std::size_t index, std::string_view texte) { lignes_[index] = texte; }

    // The bytes as read; replacing lines never changes them.
    const std::string &contenuOriginal() const { return contenu_; }

    // Size of the text as it will be written, and the text itself.
    std::size_t tailleEcrite() const;
    std::string texteEcrit() const;
    // Writes the text in pieces of at most `taillePiece` bytes; stops at the first piece
    // that `ecrire` refuses and returns false.
    template <typename Fonction>
    bool ecrirePar(std::size_t taillePiece, Fonction &&ecrire) const;

    IdentiteFichier origine;

private:
    std::string contenu_;
    std::vector<std::string_view> lignes_;
};

template <typename Fonction>
bool ListeLignes::ecrirePar(std::size_t taillePiece, Fonction &&ecrire) const
{
    std::string piece;
    piece.reserve(taillePiece);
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
    for (std::string_view ligne : lignes_) {
        ajouter(ligne);
        ajouter("\r\n");
        if (!ok)
            return false;
    }
    return piece.empty() || ecrire(std::string_view(piece));
}

} // namespace plateforme
