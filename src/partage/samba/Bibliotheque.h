#pragma once

#include <string>

// A shared library opened while the program runs, by its SONAME, and never closed: the
// addresses found in it stay valid until the program ends.
class Bibliotheque
{
public:
    explicit Bibliotheque(const char *soname);
    Bibliotheque(const Bibliotheque &) = delete;
    Bibliotheque &operator=(const Bibliotheque &) = delete;

    // Sets `fonction` to the function `nom` of the library; false when the library could
    // not be opened or has no such function.
    template <typename Fonction>
    bool trouver(Fonction *&fonction, const char *nom)
    {
        fonction = reinterpret_cast<Fonction *>(adresse(nom));
        return fonction != nullptr;
    }

    // Why the library could not be opened or the last function not found, as the dynamic
    // loader says it; empty when all went well.
    const std::string &erreur() const { return erreur_; }

private:
    void *adresse(const char *nom);

    void *poignee_ = nullptr;
    std::string erreur_;
};
