#include "plateforme/commun/ListeLignes.h"
#include "plateforme/linux/lecture/FluxLignes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

using plateforme::ChoixLignes;
using plateforme::FluxLignes;
using plateforme::ListeLignes;
using plateforme::LongueurChoisie;
using plateforme::TexteFixe;
using namespace std::string_literals;

namespace {

struct CasLignes
{
    const char *nom;
    std::string contenu;
    std::vector<std::string> lignes;
    std::string ecrit;
};

// The text as it would be written, in one piece.
std::string texteEcrit(const ListeLignes &liste)
{
    std::string texte;
    EXPECT_TRUE(liste.ecrirePar(std::size_t(1) << 20, [&](std::string_view piece) {
        texte.append(piece);
        return true;
    }));
    return texte;
}

class DecoupageLignes : public ::testing::TestWithParam<CasLignes>
{
};

std::vector<std::string> lignesDe(const ListeLignes &liste)
{
    std::vector<std::string> lignes;
    liste.parcourir([&](std::size_t index, std::string_view ligne) {
        EXPECT_EQ(index, lignes.size());
        lignes.emplace_back(ligne);
    });
    EXPECT_EQ(liste.size(), lignes.size());
    return lignes;
}

TEST_P(DecoupageLignes, CoupeEtRecrit)
{
    const CasLignes &cas = GetParam();
    const ListeLignes liste(cas.contenu);
    EXPECT_EQ(lignesDe(liste), cas.lignes);
    EXPECT_EQ(texteEcrit(liste), cas.ecrit);
    EXPECT_EQ(liste.tailleEcrite(), cas.ecrit.size());
    EXPECT_EQ(liste.contenuOriginal(), cas.contenu);
}

// The flow that rewrites a file too large to be held writes the same, whatever the pieces
// it is given: a CR LF may be cut between two of them.
TEST_P(DecoupageLignes, LeFluxEcritPareil)
{
    const CasLignes &cas = GetParam();
    for (const std::size_t tailleLue : {std::size_t(1), std::size_t(2), std::size_t(3), cas.contenu.size() + 1}) {
        std::string ecrit;
        const FluxLignes::Ecrire ecrire = [&](std::string_view piece) {
            ecrit.append(piece);
            return true;
        };
        FluxLignes flux(nullptr, 4, &ecrire);
        for (std::size_t debut = 0; debut < cas.contenu.size(); debut += tailleLue)
            ASSERT_TRUE(flux.ajouter(std::string_view(cas.contenu).substr(debut, tailleLue)));
        ASSERT_TRUE(flux.finir());
        EXPECT_EQ(ecrit, cas.ecrit) << tailleLue;
        EXPECT_EQ(flux.ecrits(), cas.ecrit.size()) << tailleLue;
    }
}

// Only a line short enough is offered for replacement, by the list as by the flow, which
// holds no more than that of a line; a longer one goes through as it is.
TEST(FluxLignes, UneLigneLongueNEstPasProposee)
{
    const std::string longue(LongueurChoisie + 1, 'x');
    const std::string courte(LongueurChoisie, 'y');
    const std::string texte = longue + "\n" + courte + "\nLocAppData";
    std::vector<std::size_t> proposees;
    const ChoixLignes choisir = [&](std::string_view ligne) -> std::optional<TexteFixe> {
        proposees.push_back(ligne.size());
        if (ligne == "LocAppData")
            return TexteFixe("SynLocAppData");
        return std::nullopt;
    };
    const std::string attendu = longue + "\r\n" + courte + "\r\nSynLocAppData\r\n";

    ListeLignes liste(texte);
    EXPECT_EQ(liste.remplacerLignes(choisir), 1u);
    EXPECT_EQ(texteEcrit(liste), attendu);
    EXPECT_EQ(proposees, (std::vector<std::size_t> {courte.size(), 10}));

    proposees.clear();
    std::string ecrit;
    const FluxLignes::Ecrire ecrire = [&](std::string_view piece) {
        ecrit.append(piece);
        return true;
    };
    FluxLignes flux(&choisir, 7, &ecrire);
    for (std::size_t debut = 0; debut < texte.size(); debut += 5)
        ASSERT_TRUE(flux.ajouter(std::string_view(texte).substr(debut, 5)));
    ASSERT_TRUE(flux.finir());
    EXPECT_EQ(ecrit, attendu);
    EXPECT_EQ(flux.remplacees(), 1u);
    EXPECT_EQ(proposees, (std::vector<std::size_t> {courte.size(), 10}));
}

INSTANTIATE_TEST_SUITE_P(
    FinsDeLigne, DecoupageLignes,
    ::testing::Values(
        CasLignes {"vide", "", {}, ""}, CasLignes {"crlf", "a\r\nb\r\n", {"a", "b"}, "a\r\nb\r\n"},
        CasLignes {"lf_sans_fin", "texte\nLocAppData", {"texte", "LocAppData"}, "texte\r\nLocAppData\r\n"},
        CasLignes {"cr_seul", "a\rb\r", {"a", "b"}, "a\r\nb\r\n"},
        CasLignes {"cr_puis_crlf", "texte\r\r\nLocAppData", {"texte", "", "LocAppData"}, "texte\r\n\r\nLocAppData\r\n"},
        CasLignes {"lf_cr_est_deux_fins", "a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        CasLignes {"lignes_vides", "\n\n", {"", ""}, "\r\n\r\n"}, CasLignes {"cr_final_seul", "\r", {""}, "\r\n"},
        CasLignes {"sans_fin_de_ligne", "x", {"x"}, "x\r\n"},
        CasLignes {
            "octets_hauts", "caf\xC3\xA9\n\xE9t\xE9", {"caf\xC3\xA9", "\xE9t\xE9"}, "caf\xC3\xA9\r\n\xE9t\xE9\r\n"},
        CasLignes {"octets_nuls", "a\0b\nc\0"s, {"a\0b"s, "c\0"s}, "a\0b\r\nc\0\r\n"s}),
    [](const auto &info) { return std::string(info.param.nom); });

TEST(ListeLignes, RemplacerNeToucheQueLaLigneEtPasLOriginal)
{
    ListeLignes liste("un\nLocAppData\ntrois"s);
    liste.remplacer(1, "SynLocAppData");
    EXPECT_EQ(lignesDe(liste), (std::vector<std::string> {"un", "SynLocAppData", "trois"}));
    EXPECT_EQ(texteEcrit(liste), "un\r\nSynLocAppData\r\ntrois\r\n");
    EXPECT_EQ(liste.tailleEcrite(), texteEcrit(liste).size());
    EXPECT_EQ(liste.contenuOriginal(), "un\nLocAppData\ntrois");
}

// Replaced while visited, by index in any order, or twice: each line shows its last
// replacement, and a pass sees the lines as earlier replacements left them.
TEST(ListeLignes, RemplacerPendantLeParcoursOuDansLeDesordre)
{
    ListeLignes liste("a\nb\nc\nd\ne"s);
    liste.remplacer(3, "D");
    std::vector<std::string> vues;
    const std::size_t remplacees = liste.remplacerLignes([&](std::string_view ligne) -> std::optional<TexteFixe> {
        vues.emplace_back(ligne);
        if (ligne == "b" || ligne == "e")
            return TexteFixe("X");
        return std::nullopt;
    });
    EXPECT_EQ(remplacees, 2u);
    EXPECT_EQ(vues, (std::vector<std::string> {"a", "b", "c", "D", "e"}));
    liste.remplacer(0, "A");
    liste.remplacer(3, "DD");
    EXPECT_EQ(lignesDe(liste), (std::vector<std::string> {"A", "X", "c", "DD", "X"}));
    EXPECT_EQ(liste.remplacerLignes([](std::string_view ligne) -> std::optional<TexteFixe> {
        if (ligne == "X")
            return TexteFixe("Y");
        return std::nullopt;
    }),
              2u);
    EXPECT_EQ(lignesDe(liste), (std::vector<std::string> {"A", "Y", "c", "DD", "Y"}));
    EXPECT_EQ(texteEcrit(liste), "A\r\nY\r\nc\r\nDD\r\nY\r\n");
    liste.charger("neuf"s);
    EXPECT_EQ(lignesDe(liste), std::vector<std::string> {"neuf"});
}

// A pass that fails part way leaves the list as it was.
TEST(ListeLignes, UnPassageInterrompuNeChangeRien)
{
    ListeLignes liste("a\nb\nc"s);
    liste.remplacer(2, "C");
    EXPECT_THROW(liste.remplacerLignes([](std::string_view ligne) -> std::optional<TexteFixe> {
        if (ligne == "C")
            throw std::bad_alloc();
        return TexteFixe("Z");
    }),
                 std::bad_alloc);
    EXPECT_EQ(lignesDe(liste), (std::vector<std::string> {"a", "b", "C"}));
}

// Lines cut one byte at a time, the plain way: what the list must give for any content.
std::vector<std::string> lignesAttendues(std::string_view texte)
{
    std::vector<std::string> lignes;
    std::string ligne;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] != '\r' && texte[i] != '\n') {
            ligne += texte[i];
            continue;
        }
        lignes.push_back(ligne);
        ligne.clear();
        if (texte[i] == '\r' && i + 1 < texte.size() && texte[i + 1] == '\n')
            ++i;
    }
    if (!ligne.empty())
        lignes.push_back(ligne);
    return lignes;
}

// Line ends are found many bytes at a time: a CR LF split between two blocks, a line end
// on the first or last byte of a block, several in one block, none in many, NUL bytes
// beside them and a tail shorter than a block must all cut as one byte at a time would.
TEST(ListeLignes, FinsDeLigneAToutePosition)
{
    const std::string fins[] = {"\r\n", "\r", "\n", "\n\r", "\r\r\n", "\n\n"};
    for (std::size_t taille = 0; taille <= 70; ++taille) {
        for (std::size_t position = 0; position < taille; ++position) {
            for (const std::string &finLigne : fins) {
                std::string texte(taille, 'x');
                texte[taille / 3] = '\0';
                texte.replace(position, std::min(finLigne.size(), taille - position), finLigne);
                texte.resize(taille);
                const ListeLignes liste(texte);
                ASSERT_EQ(lignesDe(liste), lignesAttendues(texte)) << "size " << taille << ", end at " << position;
            }
        }
    }
    // Line ends in every block, at every offset, then a long run without any.
    std::string texte;
    for (std::size_t i = 0; i < 300; ++i)
        texte += std::string(i % 19, char('a' + i % 26)) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
    texte += std::string(1000, 'z') + "\r";
    EXPECT_EQ(lignesDe(ListeLignes(texte)), lignesAttendues(texte));
}

// Written in pieces of any size, the text is the same, and no piece exceeds the size.
TEST(ListeLignes, EcrireParPiecesDonneLeMemeTexte)
{
    ListeLignes liste(std::string(25, 'x') + "\nab\r\n\r" + std::string(7, 'y'));
    for (std::size_t taille : {1u, 2u, 3u, 7u, 26u, 27u, 1000u}) {
        std::string recu;
        const bool ok = liste.ecrirePar(taille, [&](std::string_view piece) {
            EXPECT_LE(piece.size(), taille);
            EXPECT_FALSE(piece.empty());
            recu.append(piece);
            return true;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(recu, texteEcrit(liste)) << "pieces of " << taille;
    }
}

TEST(ListeLignes, EcrireParSArreteAuPremierRefus)
{
    ListeLignes liste("a\nb\nc\n"s);
    int appels = 0;
    EXPECT_FALSE(liste.ecrirePar(2, [&](std::string_view) { return ++appels < 2; }));
    EXPECT_EQ(appels, 2);
}

} // namespace
