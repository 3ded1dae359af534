// libFuzzer target for the line list: the file's bytes are cut into lines, replaced and
// written back exactly as a small reference model, written here independently, says.
//   - no byte lost: every byte that is not a line end comes out, in order;
//   - every line end comes out as CR LF, and nothing else does;
//   - only a whole line equal to "LocAppData" in any ASCII case becomes "SynLocAppData";
//   - a second pass over what was written changes nothing;
//   - the same bytes given piece by piece to the flow that rewrites files too large to be
//     held come out exactly the same.

#include "plateforme/commun/ListeLignes.h"
#include "plateforme/linux/lecture/FluxLignes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view Cherchee = "LocAppData";
constexpr plateforme::TexteFixe Remplacante {"SynLocAppData"};

void verifier(bool condition)
{
    if (!condition)
        std::abort();
}

// One byte at a time: CR LF, a lone CR and a lone LF each end a line; a last line without
// a line end is a line; a line end at the very end adds no empty line.
std::vector<std::string> lignesReference(std::string_view octets)
{
    std::vector<std::string> lignes;
    std::string courante;
    bool ouverte = false;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const char c = octets[i];
        if (c == '\r' || c == '\n') {
            lignes.push_back(courante);
            courante.clear();
            ouverte = false;
            if (c == '\r' && i + 1 < octets.size() && octets[i + 1] == '\n')
                ++i;
        } else {
            courante += c;
            ouverte = true;
        }
    }
    if (ouverte)
        lignes.push_back(courante);
    return lignes;
}

bool estCherchee(std::string_view ligne)
{
    if (ligne.size() != Cherchee.size())
        return false;
    for (std::size_t i = 0; i < ligne.size(); ++i) {
        char c = ligne[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        char d = Cherchee[i];
        if (d >= 'A' && d <= 'Z')
            d = char(d - 'A' + 'a');
        if (c != d)
            return false;
    }
    return true;
}

struct Passe
{
    std::string ecrit;
    std::size_t remplacees = 0;
};

// One pass of the tool over `octets` through the line list, checked against the model.
Passe passer(const std::string &octets, std::size_t taillePiece)
{
    const std::vector<std::string> attendues = lignesReference(octets);

    plateforme::ListeLignes lignes;
    lignes.charger(octets);
    verifier(lignes.size() == attendues.size());

    std::size_t vues = 0;
    lignes.parcourir([&](std::size_t index, std::string_view ligne) {
        verifier(index == vues && index < attendues.size());
        verifier(ligne == attendues[index]);
        ++vues;
    });
    verifier(vues == attendues.size());

    Passe passe;
    passe.remplacees = lignes.remplacerLignes([](std::string_view ligne) -> std::optional<plateforme::TexteFixe> {
        if (estCherchee(ligne))
            return Remplacante;
        return std::nullopt;
    });
    std::size_t aRemplacer = 0;
    for (const std::string &ligne : attendues)
        aRemplacer += estCherchee(ligne) ? 1 : 0;
    verifier(passe.remplacees == aRemplacer);

    std::string attendu;
    for (const std::string &ligne : attendues)
        attendu += (estCherchee(ligne) ? std::string(Remplacante.texte()) : ligne) + "\r\n";

    std::size_t pieces = 0;
    const bool ok = lignes.ecrirePar(taillePiece, [&](std::string_view piece) {
        verifier(!piece.empty() && piece.size() <= taillePiece);
        passe.ecrit.append(piece);
        ++pieces;
        return true;
    });
    verifier(ok);
    verifier(passe.ecrit == attendu);
    verifier(lignes.tailleEcrite() == attendu.size());
    verifier(pieces == (attendu.size() + taillePiece - 1) / taillePiece);

    // The flow, fed in pieces of another size, so that line ends and the lines to replace
    // straddle the pieces read as well as the pieces written.
    const plateforme::ChoixLignes choisir = [](std::string_view ligne) -> std::optional<plateforme::TexteFixe> {
        if (estCherchee(ligne))
            return Remplacante;
        return std::nullopt;
    };
    std::string flux;
    const plateforme::FluxLignes::Ecrire ecrire = [&](std::string_view piece) {
        verifier(!piece.empty() && piece.size() <= taillePiece);
        flux.append(piece);
        return true;
    };
    plateforme::FluxLignes fluxLignes(&choisir, taillePiece, &ecrire);
    const std::size_t tailleLue = 1 + (taillePiece * 7) % 23;
    for (std::size_t debut = 0; debut < octets.size(); debut += tailleLue)
        verifier(fluxLignes.ajouter(std::string_view(octets).substr(debut, tailleLue)));
    verifier(fluxLignes.finir());
    verifier(flux == attendu);
    verifier(fluxLignes.remplacees() == aRemplacer);
    verifier(fluxLignes.ecrits() == attendu.size());
    return passe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *donnees, std::size_t taille)
{
    if (taille == 0) {
        passer({}, 1);
        return 0;
    }
    // The first byte chooses the size of the write pieces, so that lines and line ends
    // straddle piece boundaries.
    const std::size_t taillePiece = 1 + donnees[0] % 17;
    const std::string octets(reinterpret_cast<const char *>(donnees) + 1, taille - 1);

    const Passe premiere = passer(octets, taillePiece);

    // No byte lost, line ends aside: the bytes of the lines, in order, plus three more
    // per replaced line.
    std::string sansFins, ecritSansFins;
    for (char c : octets)
        if (c != '\r' && c != '\n')
            sansFins += c;
    for (char c : premiere.ecrit)
        if (c != '\r' && c != '\n')
            ecritSansFins += c;
    verifier(ecritSansFins.size()
             == sansFins.size() + premiere.remplacees * (Remplacante.texte().size() - Cherchee.size()));

    // Every line end is CR LF: no CR without LF after it, no LF without CR before it.
    const std::string &e = premiere.ecrit;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '\r')
            verifier(i + 1 < e.size() && e[i + 1] == '\n');
        if (e[i] == '\n')
            verifier(i > 0 && e[i - 1] == '\r');
    }

    const Passe seconde = passer(premiere.ecrit, taillePiece);
    verifier(seconde.remplacees == 0);
    verifier(seconde.ecrit == premiere.ecrit);
    return 0;
}
