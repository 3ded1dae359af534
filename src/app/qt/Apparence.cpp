#include "app/qt/Apparence.h"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QStyleOptionGroupBox>
#include <qdrawutil.h>

#include <algorithm>

namespace {

// Left of the title and room on each side of it, as in the layout's group boxes.
constexpr int RetraitTitre = 6;
constexpr int MargeTitre = 2;

bool estUnCadreSimple(const QStyleOptionComplex *option)
{
    const auto *cadre = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    return cadre && !(cadre->subControls & QStyle::SC_GroupBoxCheckBox) && !(cadre->features & QStyleOptionFrame::Flat);
}

} // namespace

void ChargerPolices()
{
    static const bool chargees = [] {
        for (const char *fichier : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
            if (QFile::exists(QString::fromLatin1(fichier)))
                QFontDatabase::addApplicationFont(QString::fromLatin1(fichier));
        }
        return true;
    }();
    (void)chargees;
}

QIcon IconeProgramme()
{
    // The icon is compiled into a static library: its resource must be registered by hand.
    Q_INIT_RESOURCE(ressources);
    return QIcon::fromTheme(QStringLiteral("modeles-ini"), QIcon(QStringLiteral(":/icones/modeles-ini.svg")));
}

StyleFenetre::StyleFenetre() = default;

QRect StyleFenetre::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sousControle,
                                   const QWidget *widget) const
{
    if (control != CC_GroupBox || !estUnCadreSimple(option))
        return QProxyStyle::subControlRect(control, option, sousControle, widget);
    const auto *cadre = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    const int hauteurTitre = cadre->fontMetrics.height();
    const QRect tout = cadre->rect;
    switch (sousControle) {
    case SC_GroupBoxFrame: return tout.adjusted(0, hauteurTitre / 2, 0, 0);
    case SC_GroupBoxContents: return tout.adjusted(2, hauteurTitre, -2, -2);
    case SC_GroupBoxLabel: {
        const int largeur = cadre->fontMetrics.horizontalAdvance(cadre->text) + 2 * MargeTitre;
        return QRect(tout.left() + RetraitTitre, tout.top(), std::min(largeur, tout.width() - 2 * RetraitTitre),
                     hauteurTitre);
    }
    default: return QProxyStyle::subControlRect(control, option, sousControle, widget);
    }
}

void StyleFenetre::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                      const QWidget *widget) const
{
    if (control != CC_GroupBox || !estUnCadreSimple(option)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const auto *cadre = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    const QRect ligne = subControlRect(control, option, SC_GroupBoxFrame, widget);
    // Etched: a dark line with a light one beside it, as a frame cut into the surface.
    qDrawShadeRect(painter, ligne, cadre->palette, true, 1, 0);

    if (cadre->text.isEmpty())
        return;
    const QRect titre = subControlRect(control, option, SC_GroupBoxLabel, widget);
    // The title interrupts the frame line.
    painter->fillRect(titre, cadre->palette.brush(QPalette::Window));
    drawItemText(painter, titre, Qt::AlignCenter | Qt::TextShowMnemonic, cadre->palette, cadre->state & State_Enabled,
                 cadre->text, QPalette::WindowText);
}

void StyleFenetre::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                 const QWidget *widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_PanelStatusBar) {
        // One simple text panel, sunken, below a thin gap along the top edge.
        qDrawShadePanel(painter, option->rect.adjusted(0, 2, 0, 0), option->palette, true, 1);
    }
}
