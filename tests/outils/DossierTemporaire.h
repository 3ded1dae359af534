/*
 * Gives a test a real folder of its own, by default under the system temporary directory, removed
 * with its contents when the object dies, plus helpers that read and write whole files as bytes
 * and a root check.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A real folder for one test, removed with everything in it at the end.
class DossierTemporaire
{
public:
    explicit DossierTemporaire(const std::string &parent = std::filesystem::temp_directory_path().string())
    {
        std::string modele = parent + "/modeles-ini-test.XXXXXX";
        // mkdtemp replaces the six X with random characters in place and creates the folder; on
        // failure the test fails, but chemin_ keeps the unfilled template.
        if (!::mkdtemp(modele.data()))
            ADD_FAILURE() << "mkdtemp in " << parent << " failed";
        chemin_ = modele;
    }
    ~DossierTemporaire()
    {
        std::error_code ignore;
        // Giving the owner full rights first lets remove_all enter a folder a test left
        // unreadable; the error_code overloads keep this cleanup from throwing.
        std::filesystem::permissions(chemin_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignore);
        std::filesystem::remove_all(chemin_, ignore);
    }
    DossierTemporaire(const DossierTemporaire &) = delete;
    DossierTemporaire &operator=(const DossierTemporaire &) = delete;

    const std::string &chemin() const { return chemin_; }
    std::string operator/(const std::string &nom) const { return chemin_ + "/" + nom; }

private:
    std::string chemin_;
};

inline void EcrireOctets(const std::string &chemin, const std::string &octets)
{
    std::ofstream sortie(chemin, std::ios::binary | std::ios::trunc);
    sortie.write(octets.data(), std::streamsize(octets.size()));
    ASSERT_TRUE(sortie.good()) << "cannot write " << chemin;
}

inline std::string LireOctets(const std::string &chemin)
{
    std::ifstream entree(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>());
}

inline bool EstRoot() { return ::geteuid() == 0; }
