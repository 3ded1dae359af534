#pragma once

#include "AccesTForm1.h"
#include "DossierTemporaire.h"
#include "RepondeurScripte.h"

#include "app/qt/Fenetre.h"

#include <QCheckBox>

#include <cstdlib>
#include <filesystem>
#include <string>

// A share folder and a state folder of the test's own: runs save their originals there.
struct PartageEtEtat
{
    DossierTemporaire partage;
    DossierTemporaire etat;

    PartageEtEtat() { ::setenv("XDG_STATE_HOME", etat.chemin().c_str(), 1); }
    ~PartageEtEtat() { ::unsetenv("XDG_STATE_HOME"); }

    std::string executions() const { return etat / "modeles-ini"; }
    std::string modeles(const std::string &sousParc) const { return partage / sousParc + "/Modeles.ini"; }
    void sousParc(const std::string &nom, const std::string &contenu) const
    {
        std::filesystem::create_directory(partage / nom);
        EcrireOctets(modeles(nom), contenu);
    }
};

// A whole run as the Ok button makes it, the action ticked and no confirmation asked:
// every warning and error answered Oui, then the summary OK.
inline void Executer(const std::string &partage, int messagesAvantBilan = 0)
{
    Fenetre fenetre;
    AccesTForm1::CheminPartage(fenetre) = partage;
    fenetre.CheckBoxLocalAppData->setChecked(true);
    fenetre.CheckBoxConfirme->setChecked(false);
    RepondeurScripte repondeur;
    for (int i = 0; i < messagesAvantBilan; ++i)
        repondeur.ajouter(plateforme::Bouton::Oui);
    repondeur.ajouter(plateforme::Bouton::Ok);
    fenetre.ButtonOkClick();
    EXPECT_EQ(repondeur.reponsesRestantes(), 0u);
}

// The runs saved in `executions`, by name.
inline std::vector<std::string> NomsDesExecutions(const std::string &executions)
{
    std::vector<std::string> noms;
    std::error_code ignore;
    for (const auto &entree : std::filesystem::directory_iterator(executions, ignore))
        noms.push_back(entree.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}
