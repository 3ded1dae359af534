#pragma once

#include "app/qt/DialogueMessage.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QStatusBar;
class QWidget;

// What a run shows while it keeps the window thread busy. The status bar tells which
// sous-parc the run is at ("Sous-parc 12 345 sur 100 000 : Bureau"); at most every
// 100 ms the window is repainted and the window system answered, so that the desktop
// never sees it as hung; a message's dialog does that itself, with the status bar showing
// the sous-parc it is about. Input made on the window
// meanwhile (clicks, keys, its close button) is dropped, not postponed: it can act
// neither during the run nor after it. Other windows, the message dialogs, get theirs.
// At its end the status bar's text is put back.
class Progression : public QObject
{
public:
    Progression(QWidget &fenetre, QStatusBar &barre, std::size_t dossiers);
    ~Progression() override;
    Progression(const Progression &) = delete;
    Progression &operator=(const Progression &) = delete;

    // A folder of the share met by the listing, whether or not it is a sous-parc.
    void dossierVu() { ++rang_; }
    // The sous-parc about to be looked at (the last folder met).
    void sousParc(const std::string &nom);

    // True while a run is on, for the handlers that must not start or end another.
    static bool enCours();

    static QString texte(std::size_t rang, std::size_t dossiers, std::string_view nom);

    // For tests: the least time between two refreshes, and what to do right after each.
    static std::chrono::milliseconds &intervalle();
    static std::function<void()> &apresRafraichissement();

protected:
    bool eventFilter(QObject *objet, QEvent *event) override;

private:
    // The status bar's text for the sous-parc at hand.
    void montrer();
    // That, and the window repainted and the window system answered.
    void rafraichir();

    QWidget &fenetre_;
    QStatusBar &barre_;
    QString texteAvant_;
    std::size_t dossiers_;
    std::size_t rang_ = 0;
    std::string nom_;
    bool aAfficher_ = false;
    QElapsedTimer depuis_;
    plateforme::Afficheur afficheur_;
};
