/*
 * Builds on-disk test shares: many sous-parc folders with generated CR LF Modeles.ini files, some
 * holding an empty Bloque.tmp, folders and files carrying a user.DOSATTRIB extended attribute; a
 * single very large Modeles.ini; and copies made with cp -a. Each builder first removes whatever
 * was at its target path.
 */
#include "Arbres.h"

#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace arbres {

namespace {

// Samba's version 5 record: empty string, version and level 5, valid flags, attributes,
// creation time.
std::string attributDos(std::uint32_t attributs)
{
    // The value is these 12 fixed bytes, then the 4 bytes of attributs from the lowest, then 8
    // fixed bytes: 24 bytes in all.
    std::string valeur("\0\0\x05\0\x05\0\0\0\x11\0\0\0", 12);
    for (int i = 0; i < 4; ++i)
        valeur += char((attributs >> (8 * i)) & 0xFF);
    valeur += std::string("\x00\x80\x3e\xd5\xde\xb1\x9d\x01", 8);
    return valeur;
}

void poserAttributDos(const fs::path &chemin, std::uint32_t attributs)
{
    // The result of setxattr is not checked, so the files are still made where the attribute
    // cannot be set.
    const std::string valeur = attributDos(attributs);
    ::setxattr(chemin.c_str(), "user.DOSATTRIB", valeur.data(), valeur.size(), 0);
}

std::string contenuModeles(int numero)
{
    std::string contenu = "[Modeles]\r\n";
    // Lines are added until the text reaches 1900 bytes, so it ends a little past that;
    // "LocAppData" follows Modele20, once.
    for (int i = 0; contenu.size() < 1900; ++i) {
        contenu += "Modele" + std::to_string(i) + "=\\\\serveur\\modeles\\sous-parc" + std::to_string(numero)
            + "\\modele" + std::to_string(i) + ".dot\r\n";
        if (i == 20)
            contenu += "LocAppData\r\n";
    }
    return contenu;
}

void ecrire(const fs::path &chemin, const std::string &contenu) { std::ofstream(chemin, std::ios::binary) << contenu; }

} // namespace

void creerPartage(const fs::path &partage, int sousParcs)
{
    fs::remove_all(partage);
    fs::create_directories(partage);
    for (int i = 0; i < sousParcs; ++i) {
        const fs::path parc = partage / ("Sous-parc " + std::to_string(i));
        fs::create_directory(parc);
        poserAttributDos(parc, 0x10);
        // Index 49 modulo 50 gets no Modeles.ini and index 7 modulo 20 gets Bloque.tmp: 100
        // folders give 98 Modeles.ini and 5 markers.
        if (i % 50 != 49) {
            ecrire(parc / "Modeles.ini", contenuModeles(i));
            poserAttributDos(parc / "Modeles.ini", 0x20);
        }
        if (i % 20 == 7)
            ecrire(parc / "Bloque.tmp", "");
    }
}

std::size_t creerGrandFichier(const fs::path &partage, std::size_t octets)
{
    fs::remove_all(partage);
    fs::create_directories(partage / "Grand");
    std::ofstream fichier(partage / "Grand/Modeles.ini", std::ios::binary);
    std::size_t taille = 0;
    for (int i = 0; taille < octets; ++i) {
        const std::string ligne
            = (i % 8 == 0) ? "LocAppData\r\n" : "Cle" + std::to_string(i) + "=une valeur assez ordinaire\r\n";
        fichier << ligne;
        taille += ligne.size();
    }
    return taille;
}

void copier(const fs::path &source, const fs::path &cible)
{
    fs::remove_all(cible);
    // Runs through the shell; a nonzero exit throws with the full command.
    const std::string commande = "cp -a --reflink=never '" + source.string() + "' '" + cible.string() + "'";
    if (std::system(commande.c_str()) != 0)
        throw std::runtime_error("copy failed: " + commande);
}

} // namespace arbres
