#pragma once

#include <QFont>
#include <QIcon>
#include <QIconEngine>
#include <QProxyStyle>

#include <functional>

// What the window needs to look like a finished program, whatever the desktop's style.

// Loads the Tahoma that Debian's fonts-wine installs (outside fontconfig's folders),
// where it is present, so that the window gets the font it was laid out for. Once.
// Only the regular face, which the window draws with: each file is parsed when added.
void ChargerPolices();

// The font the window was laid out for, Tahoma at 11 pixels (loaded by ChargerPolices;
// a proportional sans-serif where it is missing). The message boxes use it too, so that
// they read as the window's own.
QFont PoliceFenetre();
// The bold face beside it, for text that asks for bold (else drawn emboldened from the
// regular one). Once; after the window's first paint is soon enough.
void ChargerPolicesSecondaires();

// The program's icon: the desktop theme's "modeles-ini" when it has one, else ours.
// Looked up and loaded (the theme, Qt's SVG engine and its library) when first drawn.
QIcon IconeProgramme();

// Calls `action` once, just after `fenetre`'s first paint has reached the screen: for
// what the window does not need to be seen.
void ApresPremierePeinture(QWidget *fenetre, std::function<void()> action);

// The desktop's style, with two details of the window drawn as the layout wants them:
// a group box whose title sits on its frame line (etched), and a status bar whose text
// lies in a sunken panel.
class StyleFenetre : public QProxyStyle
{
public:
    StyleFenetre();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sousControle,
                         const QWidget *widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
};
