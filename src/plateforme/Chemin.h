#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

namespace plateforme {

// A path as the operator knows it (the full text), together with how to reach
// it cheaply: the part of the text from `debutRelatif` on is looked up relative
// to the directory descriptor `dossier`. A sous-parc keeps its folder open, so
// each file in it costs one lookup of one name instead of a walk of the whole path.
// The descriptor is borrowed: whoever built the path keeps it open while it is used.
class Chemin
{
public:
    explicit Chemin(std::string complet)
        : complet_(std::move(complet))
    { }
    Chemin(std::string complet, int dossier, std::size_t debutRelatif)
        : complet_(std::move(complet))
        , dossier_(dossier)
        , debutRelatif_(debutRelatif)
    { }

    const std::string &complet() const { return complet_; }
    int dossier() const { return dossier_; }
    const char *relatif() const { return complet_.c_str() + debutRelatif_; }

private:
    std::string complet_;
    int dossier_ = AT_FDCWD;
    std::size_t debutRelatif_ = 0;
};

} // namespace plateforme
