#pragma once

#include "Message.h"

#include <QDialog>

namespace plateforme {

// The modal message box behind AfficherMessage.
class DialogueMessage : public QDialog {
    Q_OBJECT

public:
    DialogueMessage(std::string_view texte, GenreMessage genre, Boutons boutons, QWidget *parent = nullptr);

    // Shows the box modally and returns the answer.
    static Bouton afficher(std::string_view texte, GenreMessage genre, Boutons boutons);

    Bouton reponse() const { return reponse_; }

private:
    Bouton reponse_;
};

} // namespace plateforme
