#pragma once

#include "RepondeurScripte.h"

#include "sousparc/TForm1.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A switch a test sets, as the operator ticks a box.
class InterrupteurDeTest : public Interrupteur
{
public:
    explicit InterrupteurDeTest(bool coche)
        : coche_(coche)
    { }
    bool Checked() const override { return coche_; }
    bool isChecked() const { return coche_; }
    void setChecked(bool coche) { coche_ = coche; }

private:
    bool coche_;
};

// The controls of a form under test: what it shows is recorded, its messages are answered
// by `repondre` when set, otherwise by the RepondeurScripte alive.
struct ControlesDeTest : BarreEtat, DialogueMessages, SuiviExecution, RecherchePartage, Fermeture
{
    using Repondre = std::function<plateforme::Bouton(std::string_view texte, plateforme::GenreMessage genre,
                                                      plateforme::Boutons boutons, std::string_view sousParc)>;

    explicit ControlesDeTest(ReponsePartage partage)
        : partage(std::move(partage))
    { }

    Controles liens() { return {confirme, localAppData, *this, *this, *this, *this, *this}; }

    void Afficher(std::string_view texte) override { barre = std::string(texte); }
    void AfficherManque(std::string_view texte) override { manques.emplace_back(texte); }

    plateforme::Bouton Afficher(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                std::string_view sousParc) override
    {
        if (repondre)
            return repondre(texte, genre, boutons, sousParc);
        if (RepondeurScripte *repondeur = RepondeurScripte::courant())
            return repondeur->repondre(texte, genre, boutons, sousParc);
        ADD_FAILURE() << "message with nobody to answer it: " << texte;
        return boutons.contient(plateforme::Bouton::Annuler) ? plateforme::Bouton::Annuler : plateforme::Bouton::Ok;
    }

    std::optional<plateforme::Bouton> ReponseSansDemander(plateforme::Boutons) const override { return sansDemander; }

    void Debut(std::size_t n) override
    {
        ++debuts;
        dossiers = n;
        vus = 0;
        sousParcs.clear();
    }
    void DossierVu() override { ++vus; }
    void SousParc(std::string_view nom) override { sousParcs.emplace_back(nom); }
    void Fin(const BilanExecution &bilan) override { bilans.push_back(bilan); }

    ReponsePartage Chercher() override
    {
        ++recherches;
        return partage;
    }

    void Fermer() override { ++fermetures; }

    InterrupteurDeTest confirme {true};
    InterrupteurDeTest localAppData {false};
    Repondre repondre;
    std::optional<plateforme::Bouton> sansDemander; // as a front end that answers unasked would tell
    ReponsePartage partage; // what FormCreate finds
    std::string barre; // the status bar's text
    std::vector<std::string> manques; // what the account lacks, as FormCreate said it
    std::size_t recherches = 0;
    std::size_t debuts = 0;
    std::size_t dossiers = 0; // as told at the start of the last run
    std::size_t vus = 0; // folders met by the last run
    std::vector<std::string> sousParcs; // of the last run, in order
    std::vector<BilanExecution> bilans; // one per click on Ok
    std::size_t fermetures = 0;
};

// TForm1 with the controls above, as a front end would make it: the switches start as
// the window's do (confirmation on, action off), and the share is the one given (none
// by default: tests set the folder with AccesTForm1).
class TForm1DeTest : private ControlesDeTest, public TForm1
{
public:
    explicit TForm1DeTest(ReponsePartage partage = {})
        : ControlesDeTest(std::move(partage))
        , TForm1(liens())
    { }

    ControlesDeTest &controles() { return *this; }

    InterrupteurDeTest *const CheckBoxConfirme = &confirme;
    InterrupteurDeTest *const CheckBoxLocalAppData = &localAppData;
};
