#include "DialogueMessage.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace plateforme {

DialogueMessage::DialogueMessage(std::string_view texte, GenreMessage, Boutons boutons, QWidget *parent)
    : QDialog(parent)
    , reponse_(boutons.contient(Bouton::Annuler) ? Bouton::Annuler : Bouton::Ok)
{
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QString::fromUtf8(texte.data(), qsizetype(texte.size())), this);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    for (auto [b, libelle] : { std::pair { Bouton::Oui, "&Oui" }, { Bouton::Non, "&Non" }, { Bouton::Ok, "OK" },
             { Bouton::Annuler, "Annuler" } }) {
        if (!boutons.contient(b))
            continue;
        auto *bouton = new QPushButton(QString::fromUtf8(libelle), this);
        connect(bouton, &QPushButton::clicked, this, [this, b = b] {
            reponse_ = b;
            accept();
        });
        layout->addWidget(bouton);
    }
}

Bouton DialogueMessage::afficher(std::string_view texte, GenreMessage genre, Boutons boutons)
{
    DialogueMessage dialogue(texte, genre, boutons);
    dialogue.exec();
    return dialogue.reponse();
}

} // namespace plateforme
