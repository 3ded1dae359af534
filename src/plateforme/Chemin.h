#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plateforme {

// The folder a relative path is looked up from when no other is given: the current one
// (the value the system's own calls take for it).
inline constexpr int DossierCourant = -100;

// A path as the operator knows it (the full text), together with how to reach it cheaply
// and where it may lead: the part of the text from `debutRelatif` on is looked up
// relative to the directory descriptor `dossier` (a sous-parc keeps its folder open, so
// each file in it costs one lookup of one name instead of a walk of the whole path), and
// the part from `debutPartage` on relative to the share's folder `partage`, beneath which
// every lookup stays: a symbolic link that leads out of the share is refused, as Samba
// refuses it to its clients.
//
// A path built from its text alone is looked up as any program would, without that limit.
// The descriptors are borrowed: whoever built the path keeps them open while it is used.
class Chemin
{
public:
    explicit Chemin(std::string complet)
        : complet_(std::move(complet))
    { }
    Chemin(std::string complet, int partage, std::size_t debutPartage, int dossier, std::size_t debutRelatif)
        : complet_(std::move(complet))
        , partage_(partage)
        , debutPartage_(debutPartage)
        , dossier_(dossier)
        , debutRelatif_(debutRelatif)
    { }

    Chemin() = default;

    // Makes this the path of file `fichier` in sous-parc `sousParc` of the share `partage`
    // (its text, and its folder `dossierPartage` open), reached from the sous-parc's open
    // folder `dossierSousParc`. The text's room is kept from one sous-parc to the next.
    void dansSousParc(std::string_view partage, int dossierPartage, std::string_view sousParc, int dossierSousParc,
                      std::string_view fichier)
    {
        complet_.assign(partage);
        complet_ += '/';
        debutPartage_ = complet_.size();
        complet_ += sousParc;
        complet_ += '/';
        debutRelatif_ = complet_.size();
        complet_ += fichier;
        partage_ = dossierPartage;
        dossier_ = dossierSousParc;
    }

    const std::string &complet() const { return complet_; }
    int dossier() const { return dossier_; }
    const char *relatif() const { return complet_.c_str() + debutRelatif_; }
    std::string_view relatifVu() const { return std::string_view(complet_).substr(debutRelatif_); }
    std::size_t debutRelatif() const { return debutRelatif_; }

    // -1 when the path is not limited to a share.
    int partage() const { return partage_; }
    std::size_t debutPartage() const { return debutPartage_; }

private:
    std::string complet_;
    int partage_ = -1;
    std::size_t debutPartage_ = 0;
    int dossier_ = DossierCourant;
    std::size_t debutRelatif_ = 0;
};

} // namespace plateforme
