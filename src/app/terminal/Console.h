#pragma once

#include "Touches.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace terminal {

// The terminal on `fd` in single-key mode (no line editing, no echo; Ctrl-C and Ctrl-Z
// still signal) for the life of the object, its previous settings put back by the
// destructor and by every signal that ends or stops the program meanwhile. Does nothing
// when `fd` is not a terminal.
class ModeTouches
{
public:
    explicit ModeTouches(int fd);
    ~ModeTouches();
    ModeTouches(const ModeTouches &) = delete;
    ModeTouches &operator=(const ModeTouches &) = delete;

    bool actif() const { return actif_; }

private:
    bool actif_ = false;
};

// Drops the keys typed on the terminal `fd` and not read yet: a key pressed before a
// question was shown must not answer it. Nothing when `fd` is not a terminal.
void OublierFrappes(int fd);

// Reads keys on `fd` (in single-key mode) until one chooses a button of `boutons`;
// others are ignored. The end of input, or a read that fails, chooses the Escape answer.
plateforme::Bouton LireReponse(int fd, plateforme::Boutons boutons);

// "Sous-parc 12 345 sur 100 000 : Bureau", as the window's status bar shows a run's
// progress (digits in groups of three, joined by no-break spaces; the name as shown,
// from the bytes the listing gave).
std::string TexteProgression(std::size_t rang, std::size_t dossiers, std::string_view nom);

// The run's progress on one line of the terminal, rewritten in place ("\r", the text,
// clear to the end of the line), at most once per interval; nothing when inactive.
class LigneProgression
{
public:
    using Horloge = std::function<std::chrono::steady_clock::time_point()>;

    LigneProgression(std::FILE *sortie, bool actif,
                     std::chrono::milliseconds intervalle = std::chrono::milliseconds(100),
                     Horloge horloge = std::chrono::steady_clock::now);

    // The text to show now, if the last one was shown long enough ago.
    void montrer(const std::string &texte);
    // Whether montrer would show a text now: a text costly to make is made only then.
    bool pret() const;
    // The line emptied, before anything else is written, if something is shown.
    void effacer();

private:
    std::FILE *sortie_;
    bool actif_;
    std::chrono::milliseconds intervalle_;
    Horloge horloge_;
    bool affiche_ = false;
    bool jamais_ = true;
    std::chrono::steady_clock::time_point dernier_ {};
};

} // namespace terminal
