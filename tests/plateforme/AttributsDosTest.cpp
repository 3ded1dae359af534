#include "AttributsDosSamba.h"

#include "plateforme/linux/noms/AttributsDos.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using plateforme::DecoderAttributsDos;
using namespace std::string_literals;

namespace {

struct CasAttributs
{
    const char *nom;
    std::string valeur;
    std::optional<std::uint32_t> attendu;
};

// A version 2 record with the attribute bits 0x12, ending with `nom` (a NUL is added
// for the empty name, which is then one byte).
std::string Version2(const std::string &nom)
{
    return "\0\0\2\0\2\0\0\0"s + std::string(4, '\0') + "\x12\0\0\0"s + std::string(44, '\0')
        + (nom.empty() ? "\0"s : nom);
}

class DecodageAttributsDos : public ::testing::TestWithParam<CasAttributs>
{
};

TEST_P(DecodageAttributsDos, CommeSambaLeLit) { EXPECT_EQ(DecoderAttributsDos(GetParam().valeur), GetParam().attendu); }

INSTANTIATE_TEST_SUITE_P(
    Formes, DecodageAttributsDos,
    ::testing::Values(
        CasAttributs {"v5_cache", ValeurAttributsDos(0x12), 0x12},
        CasAttributs {"v5_systeme", ValeurAttributsDos(0x14), 0x14},
        CasAttributs {"v5_aucun", ValeurAttributsDos(0x10), 0x10},
        // The oldest form: only the hex string, with or without its NUL.
        CasAttributs {"texte_seul", "0x12"s, 0x12}, CasAttributs {"texte_seul_nul", "0x6\0"s, 0x6},
        // A hex string in front of a record: the record decides, as Samba reads it.
        CasAttributs {"v3_avec_texte", "0x2\0\3\0\3\0\x11\0\0\0\x04\0\0\0"s + std::string(36, '\0'), 0x4},
        // An odd-length string: NDR pads before the version and before the record.
        CasAttributs {"v3_texte_impair", "0x12\0_\3\0\3\0__\x11\0\0\0\x06\0\0\0"s + std::string(36, '\0'), 0x6},
        CasAttributs {"v3_tronque", "0x2\0\3\0\3\0\x11\0\0\0\x04\0\0\0"s + std::string(35, '\0'), std::nullopt},
        CasAttributs {"v1", "\0\0\1\0\1\0\0\0\x02\0\0\0"s + std::string(36, '\0'), 0x2},
        CasAttributs {"v4", "\0\0\4\0\4\0\0\0\x11\0\0\0\x06\0\0\0"s + std::string(16, '\0'), 0x6},
        CasAttributs {"vide", ""s, std::nullopt},
        // A string sscanf cannot read: Samba's listings show such a folder as system.
        CasAttributs {"texte_non_hex", "zz"s, 0x4}, CasAttributs {"texte_non_hex_nul", "zz\0"s, 0x4},
        CasAttributs {"nul_seul", "\0"s, 0x4}, CasAttributs {"espaces_seuls", "  "s, 0x4},
        CasAttributs {"texte_0x_seul", "0x"s, 0x0},
        // Version 2 ends with a name in UTF-8, which Samba must be able to convert.
        CasAttributs {"v2_nom_vide", Version2(""s), 0x12}, CasAttributs {"v2_nom_sans_nul", Version2("ab"s), 0x12},
        CasAttributs {"v2_nom_utf8", Version2("\xc3\xa9\xf0\x9f\x98\x80\0"s), 0x12},
        CasAttributs {"v2_octet_apres_nul", Version2("\0\x80"s), 0x12},
        CasAttributs {"v2_sans_nom", Version2(""s).substr(0, Version2(""s).size() - 1), std::nullopt},
        CasAttributs {"v2_octet_invalide", Version2("\x80"s), std::nullopt},
        CasAttributs {"v2_forme_longue", Version2("\xc0\x80"s), std::nullopt},
        CasAttributs {"v2_demi_paire", Version2("\xed\xa0\x80\0"s), std::nullopt},
        CasAttributs {"v2_au_dela_10ffff", Version2("\xf4\x90\x80\x80"s), std::nullopt},
        CasAttributs {"v2_sequence_coupee", Version2("\xe2\x82"s), std::nullopt},
        CasAttributs {"version_inconnue", "\0\0\7\0\7\0\0\0\x11\0\0\0\x12\0\0\0"s + std::string(8, '\0'), std::nullopt},
        CasAttributs {"niveau_different", "\0\0\5\0\4\0\0\0\x11\0\0\0\x12\0\0\0"s + std::string(8, '\0'), std::nullopt},
        CasAttributs {"enregistrement_tronque", ValeurAttributsDos(0x12, 4), std::nullopt},
        CasAttributs {"version_coupee", "\0\0\5"s, std::nullopt}),
    [](const auto &info) { return std::string(info.param.nom); });

} // namespace
