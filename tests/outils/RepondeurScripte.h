#pragma once

#include "plateforme/Message.h"

#include <gtest/gtest.h>

#include <deque>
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

    explicit RepondeurScripte(std::deque<plateforme::Bouton> reponses = {}) : reponses_(std::move(reponses))
    {
        precedent_ = plateforme::RemplacerAfficheur(
            [this](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
                messages_.push_back({std::string(texte), genre, boutons});
                if (reponses_.empty()) {
                    ADD_FAILURE() << "message with no scripted answer: " << texte;
                    return boutons.contient(plateforme::Bouton::Annuler) ? plateforme::Bouton::Annuler
                                                                          : plateforme::Bouton::Ok;
                }
                const plateforme::Bouton reponse = reponses_.front();
                reponses_.pop_front();
                return reponse;
            });
    }
    ~RepondeurScripte() { plateforme::RemplacerAfficheur(std::move(precedent_)); }
    RepondeurScripte(const RepondeurScripte &) = delete;
    RepondeurScripte &operator=(const RepondeurScripte &) = delete;

    void ajouter(plateforme::Bouton reponse) { reponses_.push_back(reponse); }
    const std::vector<Message> &messages() const { return messages_; }
    std::size_t reponsesRestantes() const { return reponses_.size(); }

private:
    std::deque<plateforme::Bouton> reponses_;
    std::vector<Message> messages_;
    plateforme::Afficheur precedent_;
};
