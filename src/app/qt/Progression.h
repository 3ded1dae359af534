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

// What a run shows while it works. The status bar tells which sous-parc the run is at
// ("Sous-parc 12 345 sur 100 000 : Bureau"), refreshed at most every 100 ms; before a
// message, it shows the sous-parc the run is at. Input made on the window
// meanwhile (clicks, keys, its close button) is dropped, not postponed: it can act
// neither during the run nor after it. Other windows, the message dialogs, get theirs.
// At its end the status bar's text is put back.
//
// A run given to executer() works on a thread of its own while the window's thread keeps
// answering (repaints, the window system, screen readers); dossiers, dossierVu and
// sousParc are then called from the run's thread, which touches no Qt object: the text
// is handed to the window's thread. Called on the window's thread, without executer(),
// the status bar is refreshed there and the window repainted and the window system
// answered at each refresh. Messages are shown on the window's thread.
class Progression : public QObject
{
public:
    Progression(QWidget &fenetre, QStatusBar &barre, std::size_t dossiers);
    ~Progression() override;
    Progression(const Progression &) = delete;
    Progression &operator=(const Progression &) = delete;

    // Runs `travail` on a thread of its own and returns once it has ended, the window's
    // thread handling its events meanwhile. What it throws is thrown again here.
    void executer(const std::function<void()> &travail);

    // The number of folders, once counted (by the run).
    void dossiers(std::size_t nombre) { dossiers_ = nombre; }
    // A folder of the share met by the listing, whether or not it is a sous-parc.
    void dossierVu() { ++rang_; }
    // The sous-parc about to be looked at (the last folder met).
    void sousParc(const std::string &nom);

    static QString texte(std::size_t rang, std::size_t dossiers, std::string_view nom);

    // For tests: the least time between two refreshes, and what to do right after each.
    static std::chrono::milliseconds &intervalle();
    static std::function<void()> &apresRafraichissement();
    // For tests that trace or fault one thread at exact calls: executer() then runs the
    // work on the window's thread, refreshing there as without it.
    static bool &travailSurLeFilDeLaFenetre();

protected:
    bool eventFilter(QObject *objet, QEvent *event) override;

private:
    // The status bar's text for the sous-parc at hand.
    void montrer();
    // That, and the window repainted and the window system answered.
    void rafraichir();
    // From the run's thread: the window's thread shows `texte` at its next look at its events.
    void publier(QString texte);
    bool surLeFilDeLaFenetre() const;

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
