#pragma once

#include <QIcon>
#include <QProxyStyle>

// What the window needs to look like a finished program, whatever the desktop's style.

// Loads the Tahoma that Debian's fonts-wine installs (outside fontconfig's folders),
// where it is present, so that the window gets the font it was laid out for. Once.
void ChargerPolices();

// The program's icon: the desktop theme's "modeles-ini" when it has one, else ours.
QIcon IconeProgramme();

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
