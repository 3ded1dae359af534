#pragma once

#include "plateforme/Message.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Stands in for the message dialog while it lives: records every message shown and
// answers with the next scripted answer. A message with no answer left fails the test
// and is answered Annuler (or OK when that is the only button), which stops any run.
// The form of a test (TForm1DeTest) asks the one alive; so does the window in test
// programs (MainQt.cpp).
class RepondeurScripte
{
public:
    struct Message
    {
        std::string texte;
        plateforme::GenreMessage genre;
        plateforme::Boutons boutons;
        std::string sousParc; // as the form gave it; the window's dialog is not told
    };
    // An answer, and what happens in the world while the message is on screen.
    struct Reponse
    {
        Reponse(plateforme::Bouton b, std::function<void()> p = {})
            : bouton(b)
            , pendant(std::move(p))
        { }
        plateforme::Bouton bouton;
        std::function<void()> pendant;
    };

    explicit RepondeurScripte(std::deque<Reponse> reponses = {})
        : reponses_(std::move(reponses))
        , precedent_(std::exchange(actuel(), this))
    { }
    ~RepondeurScripte() { actuel() = precedent_; }
    RepondeurScripte(const RepondeurScripte &) = delete;
    RepondeurScripte &operator=(const RepondeurScripte &) = delete;

    // The one alive, the last made; nullptr when none is.
    static RepondeurScripte *courant() { return actuel(); }

    plateforme::Bouton repondre(std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons,
                                std::string_view sousParc = {})
    {
        messages_.push_back({std::string(texte), genre, boutons, std::string(sousParc)});
        if (reponses_.empty()) {
            ADD_FAILURE() << "message with no scripted answer: " << texte;
            return boutons.contient(plateforme::Bouton::Annuler) ? plateforme::Bouton::Annuler : plateforme::Bouton::Ok;
        }
        const Reponse reponse = reponses_.front();
        reponses_.pop_front();
        if (reponse.pendant)
            reponse.pendant();
        return reponse.bouton;
    }

    void ajouter(plateforme::Bouton bouton, std::function<void()> pendant = {})
    {
        reponses_.push_back({bouton, std::move(pendant)});
    }
    const std::vector<Message> &messages() const { return messages_; }
    std::size_t reponsesRestantes() const { return reponses_.size(); }

private:
    static RepondeurScripte *&actuel()
    {
        static RepondeurScripte *repondeur = nullptr;
        return repondeur;
    }

    std::deque<Reponse> reponses_;
    std::vector<Message> messages_;
    RepondeurScripte *precedent_;
};
