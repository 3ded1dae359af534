#include "app/qt/DialogueMessage.h"

#include "app/qt/CurseurAttente.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

namespace plateforme {

namespace {

// Each kind's title and icon: the desktop theme's icon of that name, else Qt's own.
struct Apparence
{
    const char *titre;
    const char *iconeDuTheme;
    QStyle::StandardPixmap icone;
};

Apparence apparence(GenreMessage genre)
{
    switch (genre) {
    case GenreMessage::Avertissement: return {"Avertissement", "dialog-warning", QStyle::SP_MessageBoxWarning};
    case GenreMessage::Erreur: return {"Erreur", "dialog-error", QStyle::SP_MessageBoxCritical};
    case GenreMessage::Information: return {"Information", "dialog-information", QStyle::SP_MessageBoxInformation};
    case GenreMessage::Confirmation: return {"Confirmation", "dialog-question", QStyle::SP_MessageBoxQuestion};
    }
    return {"Information", "dialog-information", QStyle::SP_MessageBoxInformation};
}

// Room around the box's contents, between the icon and the text, above the buttons and
// between them; and a button's least size, as the platform's message boxes have them.
constexpr int Marge = 12;
constexpr int EntreIconeEtTexte = 12;
constexpr int AuDessusDesBoutons = 14;
constexpr int EntreBoutons = 6;
constexpr QSize TailleBouton(75, 23);

// The narrowest width, up to `largeurMax`, at which `texte` wraps into no more lines
// than at `largeurMax`: the lines come out even, and none is left with a lone word.
int largeurEquilibree(const QString &texte, const QFontMetrics &mesure, int largeurMax)
{
    auto hauteur = [&](int largeur) {
        return mesure.boundingRect(QRect(0, 0, largeur, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, texte).height();
    };
    const int naturelle = mesure.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, texte).width() + 1;
    if (naturelle <= largeurMax)
        return naturelle;
    const int hauteurMax = hauteur(largeurMax);
    int bas = largeurMax / 2;
    int haut = largeurMax;
    while (bas < haut) {
        const int milieu = (bas + haut) / 2;
        if (hauteur(milieu) <= hauteurMax)
            haut = milieu;
        else
            bas = milieu + 1;
    }
    return haut;
}

// Screen readers announce the box as an alert and read its text, as they do for QMessageBox.
class AccesDialogueMessage : public QAccessibleWidget
{
public:
    explicit AccesDialogueMessage(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::AlertMessage)
    { }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<const DialogueMessage *>(widget())->texte();
        return QAccessibleWidget::text(t);
    }
};

// QLabel wraps only between words: a long path would stretch the box beyond the screen.
// Zero-width spaces between the characters of long words let it wrap there too.
QString coupable(const QString &texte)
{
    constexpr qsizetype motLong = 40;
    QString resultat;
    QStringList mot; // the graphemes of the current word
    qsizetype longueurMot = 0;
    auto finirMot = [&] {
        resultat += mot.join(longueurMot > motLong ? QString(QChar(0x200B)) : QString());
        mot.clear();
        longueurMot = 0;
    };
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, texte);
    qsizetype debut = 0;
    for (qsizetype fin = graphemes.toNextBoundary(); fin != -1; debut = fin, fin = graphemes.toNextBoundary()) {
        const QString grapheme = texte.mid(debut, fin - debut);
        if (grapheme.front().isSpace()) {
            finirMot();
            resultat += grapheme;
        } else {
            mot.append(grapheme);
            longueurMot += grapheme.size();
        }
    }
    finirMot();
    return resultat;
}

QAccessibleInterface *fabriqueAcces(const QString &classe, QObject *objet)
{
    if (objet && objet->isWidgetType() && classe == QLatin1String(DialogueMessage::staticMetaObject.className()))
        return new AccesDialogueMessage(static_cast<QWidget *>(objet));
    return nullptr;
}

} // namespace

DialogueMessage::DialogueMessage(std::string_view texte, GenreMessage genre, Boutons boutons, QWidget *parent)
    : QDialog(parent)
{
    static const bool fabriqueInstallee = (QAccessible::installFactory(fabriqueAcces), true);
    (void)fabriqueInstallee;

    const Apparence a = apparence(genre);
    setWindowTitle(QString::fromUtf8(a.titre));
    setModal(true);

    auto *icone = new QLabel(this);
    icone->setObjectName(QStringLiteral("icone"));
    const int cote = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    const QIcon image
        = QIcon::fromTheme(QString::fromLatin1(a.iconeDuTheme), style()->standardIcon(a.icone, nullptr, this));
    icone->setPixmap(image.pixmap(QSize(cote, cote), devicePixelRatio()));
    icone->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    texte_ = new QLabel(this);
    texte_->setObjectName(QStringLiteral("texte"));
    const QString enClair = QString::fromUtf8(texte.data(), qsizetype(texte.size()));
    texte_->setText(coupable(enClair));
    texte_->setAccessibleName(enClair);
    // QLabel would wrap at half its natural width; keep each line whole up to 80 characters,
    // and share a longer one evenly between the lines it needs.
    const int largeurMax
        = std::min(texte_->fontMetrics().averageCharWidth() * 80, screen()->availableGeometry().width() * 2 / 3);
    texte_->setMinimumWidth(largeurEquilibree(texte_->text(), texte_->fontMetrics(), largeurMax));
    texte_->setTextFormat(Qt::PlainText);
    texte_->setWordWrap(true);
    texte_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto *rangee = new QHBoxLayout;
    rangee->setSpacing(EntreBoutons);
    rangee->addStretch();
    std::map<Bouton, QPushButton *> presents;
    for (auto [b, libelle] :
         {std::pair {Bouton::Oui, "&Oui"}, {Bouton::Non, "&Non"}, {Bouton::Ok, "OK"}, {Bouton::Annuler, "Annuler"}}) {
        if (!boutons.contient(b))
            continue;
        auto *bouton = new QPushButton(QString::fromUtf8(libelle), this);
        bouton->setMinimumSize(bouton->minimumSizeHint().expandedTo(TailleBouton));
        connect(bouton, &QPushButton::clicked, this, [this, b = b] {
            reponse_ = b;
            accept();
        });
        rangee->addWidget(bouton);
        presents[b] = bouton;
    }
    rangee->addStretch();
    auto premier = [&presents](std::initializer_list<Bouton> preferes) -> QPushButton * {
        for (Bouton b : preferes) {
            if (auto trouve = presents.find(b); trouve != presents.end())
                return trouve->second;
        }
        return nullptr;
    };

    if (QPushButton *defaut = premier({Bouton::Ok, Bouton::Oui})) {
        defaut->setDefault(true);
        defaut->setFocus();
    }
    boutonEchap_ = premier({Bouton::Annuler, Bouton::Non, Bouton::Ok});

    auto *grille = new QGridLayout(this);
    grille->setSizeConstraint(QLayout::SetFixedSize);
    grille->setContentsMargins(Marge, Marge, Marge, Marge);
    grille->setHorizontalSpacing(EntreIconeEtTexte);
    grille->setVerticalSpacing(AuDessusDesBoutons);
    grille->addWidget(icone, 0, 0, Qt::AlignTop);
    grille->addWidget(texte_, 0, 1);
    grille->addLayout(rangee, 1, 0, 1, 2);
}

Bouton DialogueMessage::afficher(std::string_view texte, GenreMessage genre, Boutons boutons)
{
    const CurseurAttente::Suspension curseurNormal;
    DialogueMessage dialogue(texte, genre, boutons);
    dialogue.exec();
    return dialogue.reponse();
}

QString DialogueMessage::texte() const { return texte_->accessibleName(); }

void DialogueMessage::reject()
{
    reponse_ = Bouton::Annuler;
    QDialog::reject();
}

void DialogueMessage::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Cancel) && boutonEchap_) {
        boutonEchap_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DialogueMessage::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    centrer();
    QAccessibleEvent alerte(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alerte);
}

bool DialogueMessage::event(QEvent *event)
{
    // A window manager frames the box only once it is mapped: centre it again, frame included.
    if (event->type() == QEvent::WindowActivate && !centreAvecCadre_) {
        centreAvecCadre_ = true;
        if (frameGeometry() != geometry())
            centrer();
    }
    return QDialog::event(event);
}

void DialogueMessage::centrer()
{
    const QWidget *actif = QApplication::activeWindow();
    QScreen *ecran = actif && actif != this ? actif->screen() : screen();
    QRect cadre = frameGeometry();
    cadre.moveCenter(ecran->availableGeometry().center());
    move(cadre.topLeft());
}

} // namespace plateforme
