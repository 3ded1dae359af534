#pragma once

#include "plateforme/Message.h"

#include <QDialog>

#include <functional>
#include <string_view>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace plateforme {

// Shows `texte` (UTF-8, plain text, a line feed starts a new line) in a modal box
// of the given kind with the given buttons, and returns the button chosen.
Bouton AfficherMessage(std::string_view texte, GenreMessage genre, Boutons boutons);

// What AfficherMessage calls. By default the dialog below; tests put a scripted
// answerer in its place. Returns the one it replaces.
using Afficheur = std::function<Bouton(std::string_view texte, GenreMessage genre, Boutons boutons)>;
Afficheur RemplacerAfficheur(Afficheur afficheur);

// The modal message box behind AfficherMessage. Unlike QMessageBox, its buttons keep
// one order whatever the desktop, its close button answers Annuler, and it is centred
// on the screen rather than on a parent.
class DialogueMessage : public QDialog
{
    Q_OBJECT

public:
    DialogueMessage(std::string_view texte, GenreMessage genre, Boutons boutons, QWidget *parent = nullptr);

    // Shows the box modally and returns the answer.
    static Bouton afficher(std::string_view texte, GenreMessage genre, Boutons boutons);

    Bouton reponse() const { return reponse_; }
    QString texte() const;

    // Any way of leaving the box other than one of its buttons answers Annuler.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void centrer();

    Bouton reponse_ = Bouton::Annuler;
    QLabel *texte_;
    QPushButton *boutonEchap_ = nullptr;
    bool centreAvecCadre_ = false;
};

} // namespace plateforme
