#pragma once

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdint>
#include <string>

// user.DOSATTRIB as Samba 4 writes it (version 5): empty hex string, padding, version,
// the union's level, padding, valid flags, the attribute bits, then the creation time.
inline std::string ValeurAttributsDos(std::uint8_t attributs, std::size_t tailleDate = 8)
{
    using namespace std::string_literals;
    return "\0\0\5\0\5\0\0\0\x11\0\0\0"s + char(attributs) + "\0\0\0"s + std::string(tailleDate, '\x01');
}

inline void PoserAttributsDos(const std::string &chemin, const std::string &valeur)
{
    ASSERT_EQ(::setxattr(chemin.c_str(), "user.DOSATTRIB", valeur.data(), valeur.size(), 0), 0) << chemin;
}
