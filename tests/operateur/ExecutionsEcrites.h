#pragma once

#include "DossierTemporaire.h"

#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/Manifeste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// A run's folder written by the test itself, as a run (or a kill in the middle of one)
// leaves it: each entry's original bytes as its copy, what the run wrote hashed in it.
struct EntreeEcrite
{
    EntreeEcrite(std::string sousParc_, std::string chemin_, std::string original_, std::string nouveau_,
                 bool fait_ = true, std::string copie_ = {})
        : sousParc(std::move(sousParc_))
        , chemin(std::move(chemin_))
        , original(std::move(original_))
        , nouveau(std::move(nouveau_))
        , fait(fait_)
        , copie(std::move(copie_))
    { }

    std::string sousParc;
    std::string chemin;
    std::string original;
    std::string nouveau;
    bool fait = true; // its "fait" line (version 2)
    std::string copie; // empty: N.original after its rank
};

// Names and paths in the manifest, as the writer escapes them.
inline std::string Echappe(const std::string &octets) { return plateforme::manifeste::Echapper(octets); }

// The manifest's text: version 2 with its share's line when `partage` is given, version 3
// when its rank `ordre` is given too, version 1 otherwise (every entry then counts as
// written).
inline std::string TexteManifeste(const std::vector<EntreeEcrite> &entrees, const std::string *partage,
                                  std::uint64_t ordre = 0)
{
    std::string texte = !partage ? std::string("modeles-ini\tsauvegarde\t1\n")
        : ordre == 0
        ? "modeles-ini\tsauvegarde\t2\npartage\t" + Echappe(*partage) + "\n"
        : "modeles-ini\tsauvegarde\t3\npartage\t" + Echappe(*partage) + "\nordre\t" + std::to_string(ordre) + "\n";
    for (std::size_t i = 0; i < entrees.size(); ++i) {
        const EntreeEcrite &e = entrees[i];
        const std::string copie = e.copie.empty() ? std::to_string(i + 1) + ".original" : e.copie;
        texte += Echappe(e.sousParc) + "\t" + Echappe(e.chemin) + "\t" + std::to_string(e.original.size()) + "\t"
            + plateforme::Empreinte(e.original) + "\t" + plateforme::Empreinte(e.nouveau) + "\t" + copie + "\n";
        if (partage && e.fait)
            texte += "fait\t" + copie + "\n";
    }
    return texte;
}

// Writes run `nom` in the store `executions` (made if need be, 0700), its copies 0600.
inline void EcrireExecution(const std::string &executions, const std::string &nom,
                            const std::vector<EntreeEcrite> &entrees, const std::string *partage,
                            std::uint64_t ordre = 0)
{
    std::filesystem::create_directories(executions);
    ::chmod(executions.c_str(), 0700);
    const std::string dossier = executions + "/" + nom;
    std::filesystem::create_directory(dossier);
    ::chmod(dossier.c_str(), 0700);
    for (std::size_t i = 0; i < entrees.size(); ++i) {
        const std::string copie
            = dossier + "/" + (entrees[i].copie.empty() ? std::to_string(i + 1) + ".original" : entrees[i].copie);
        EcrireOctets(copie, entrees[i].original);
        ::chmod(copie.c_str(), 0600);
    }
    EcrireOctets(dossier + "/manifeste", TexteManifeste(entrees, partage, ordre));
    ::chmod((dossier + "/manifeste").c_str(), 0600);
}

// Makes `chemin` look `secondes` old, as a folder a run left long ago.
inline void Vieillir(const std::string &chemin, long secondes)
{
    const timespec quand[2] = {{::time(nullptr) - secondes, 0}, {::time(nullptr) - secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), quand, AT_SYMLINK_NOFOLLOW), 0) << chemin;
}

// A run's name for a time `secondes` ago, as the store makes them.
inline std::string NomIlYA(long secondes, int micro = 0)
{
    const std::time_t t = ::time(nullptr) - secondes;
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    char texte[64];
    const std::size_t n = std::strftime(texte, sizeof texte, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(texte + n, sizeof texte - n, ".%06dZ", micro);
    return texte;
}
