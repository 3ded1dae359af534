#include "app/qt/Apparence.h"

#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <qdrawutil.h>

#include <algorithm>
#include <memory>
#include <optional>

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

// The icon is compiled into a static library: its resource must be registered by hand
// (outside any namespace, where the resource's function is).
static void enregistrerRessources() { Q_INIT_RESOURCE(ressources); }

namespace {

void chargerPolice(const char *fichier)
{
    if (QFile::exists(QString::fromLatin1(fichier)))
        QFontDatabase::addApplicationFont(QString::fromLatin1(fichier));
}

// Stands for the program's icon until something draws it or asks its sizes; then makes it
// (one for all the copies the widgets keep) and hands every request on to it.
class IconeDifferee : public QIconEngine
{
public:
    IconeDifferee()
        : reelle(std::make_shared<std::optional<QIcon>>())
    { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icone().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &taille, QIcon::Mode mode, QIcon::State state) override
    {
        return icone().pixmap(taille, mode, state);
    }
    QPixmap scaledPixmap(const QSize &taille, QIcon::Mode mode, QIcon::State state, qreal echelle) override
    {
        return icone().pixmap(taille / echelle, echelle, mode, state);
    }
    QSize actualSize(const QSize &taille, QIcon::Mode mode, QIcon::State state) override
    {
        return icone().actualSize(taille, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icone().availableSizes(mode, state);
    }
    QString iconName() override { return icone().name(); }
    QString key() const override { return QStringLiteral("IconeDifferee"); }
    QIconEngine *clone() const override { return new IconeDifferee(*this); }

private:
    const QIcon &icone()
    {
        if (!*reelle) {
            enregistrerRessources();
            *reelle
                = QIcon::fromTheme(QStringLiteral("modeles-ini"), QIcon(QStringLiteral(":/icones/modeles-ini.svg")));
        }
        return **reelle;
    }

    std::shared_ptr<std::optional<QIcon>> reelle;
};

class PremierePeinture : public QObject
{
public:
    PremierePeinture(QWidget *fenetre, std::function<void()> action)
        : QObject(fenetre)
        , action(std::move(action))
    {
        fenetre->installEventFilter(this);
    }

    bool eventFilter(QObject *objet, QEvent *evenement) override
    {
        if (evenement->type() == QEvent::Paint) {
            objet->removeEventFilter(this);
            // Posted: the paint and the flush of the window's backing store come first.
            QTimer::singleShot(0, parent(), std::move(action));
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> action;
};

} // namespace

void ChargerPolices()
{
    static const bool chargee = (chargerPolice("/usr/share/wine/fonts/tahoma.ttf"), true);
    (void)chargee;
}

void ChargerPolicesSecondaires()
{
    static const bool chargee = (chargerPolice("/usr/share/wine/fonts/tahomabd.ttf"), true);
    (void)chargee;
}

QFont PoliceFenetre()
{
    ChargerPolices();
    QFont police(QStringLiteral("Tahoma"));
    police.setPixelSize(11);
    police.setStyleHint(QFont::SansSerif);
    return police;
}

QIcon IconeProgramme() { return QIcon(new IconeDifferee); }

void ApresPremierePeinture(QWidget *fenetre, std::function<void()> action)
{
    new PremierePeinture(fenetre, std::move(action));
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
