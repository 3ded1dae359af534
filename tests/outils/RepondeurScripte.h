#pragma once

#include "plateforme/Message.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// Stands in for the message dialog while it lives: records every message shown and
// answers with the next scripted answer. A message with no answer left fails the test
// and is answered Annuler (or OK when that is the only button), which stops any run.
class RepondeurScripte
{
public:
    struct Message
    {
        std::string texte;
        plateforme::GenreMessage genre;
        plateforme::Boutons boutons;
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
    {
        precedent_ = plateforme::RemplacerAfficheur(
            [this](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
                messages_.push_back({std::string(texte), genre, boutons});
                if (reponses_.empty()) {
                    ADD_FAILURE() << "message with no scripted answer: " << texte;
                    return boutons.contient(plateforme::Bouton::Annuler) ? plateforme::Bouton::Annuler
                                                                         : plateforme::Bouton::Ok;
                }
                const Reponse reponse = reponses_.front();
                reponses_.pop_front();
                if (reponse.pendant)
                    reponse.pendant();
                return reponse.bouton;
            });
    }
    ~RepondeurScripte() { plateforme::RemplacerAfficheur(std::move(precedent_)); }
    RepondeurScripte(const RepondeurScripte &) = delete;
    RepondeurScripte &operator=(const RepondeurScripte &) = delete;

    void ajouter(plateforme::Bouton bouton, std::function<void()> pendant = {})
    {
        reponses_.push_back({bouton, std::move(pendant)});
    }
    const std::vector<Message> &messages() const { return messages_; }
    std::size_t reponsesRestantes() const { return reponses_.size(); }

private:
    std::deque<Reponse> reponses_;
    std::vector<Message> messages_;
    plateforme::Afficheur precedent_;
};
