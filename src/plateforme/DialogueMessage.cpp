/*
 * Builds and runs the modal message box: an icon and title chosen by the message's kind, the text
 * made breakable inside long words, and the requested buttons in a fixed order. Each button click
 * stores its Bouton and accepts. Escape clicks a chosen cancel button, and any other rejection
 * records Annuler. The box is centred when shown, and once more when the window manager adds its
 * frame. An accessibility factory, installed by the first box built, lets screen readers announce
 * it as an alert and read the text without the inserted break marks.
 */
#include "DialogueMessage.h"

#include "CurseurAttente.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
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

struct Apparence
{
    const char *titre;
    QStyle::StandardPixmap icone;
};

Apparence apparence(GenreMessage genre)
{
    switch (genre) {
    case GenreMessage::Avertissement: return {"Avertissement", QStyle::SP_MessageBoxWarning};
    case GenreMessage::Erreur: return {"Erreur", QStyle::SP_MessageBoxCritical};
    case GenreMessage::Information: return {"Information", QStyle::SP_MessageBoxInformation};
    case GenreMessage::Confirmation: return {"Confirmation", QStyle::SP_MessageBoxQuestion};
    }
    // Reached only for a GenreMessage value outside the listed cases.
    return {"Information", QStyle::SP_MessageBoxInformation};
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
    // Length is counted in UTF-16 units: a 50-unit word gets a zero-width space between each pair
    // of its graphemes, while a 40-unit word is left as it is.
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
    // toNextBoundary gives -1 past the last grapheme; debut trails fin, so each step takes exactly
    // one grapheme.
    for (qsizetype fin = graphemes.toNextBoundary(); fin != -1; debut = fin, fin = graphemes.toNextBoundary()) {
        const QString grapheme = texte.mid(debut, fin - debut);
        // A whitespace grapheme ends the word and is copied unchanged, so newlines and spaces keep
        // their places.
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
    // The static's initialiser runs once per process, so the factory is installed by the first box
    // only.
    static const bool fabriqueInstallee = (QAccessible::installFactory(fabriqueAcces), true);
    (void)fabriqueInstallee;

    const Apparence a = apparence(genre);
    setWindowTitle(QString::fromUtf8(a.titre));
    setModal(true);

    auto *icone = new QLabel(this);
    icone->setObjectName(QStringLiteral("icone"));
    const int cote = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icone->setPixmap(style()->standardIcon(a.icone, nullptr, this).pixmap(QSize(cote, cote), devicePixelRatio()));
    icone->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    texte_ = new QLabel(this);
    texte_->setObjectName(QStringLiteral("texte"));
    const QString enClair = QString::fromUtf8(texte.data(), qsizetype(texte.size()));
    texte_->setText(coupable(enClair));
    // The accessible name keeps the text without zero-width spaces; texte() reads it back for
    // screen readers.
    texte_->setAccessibleName(enClair);
    // QLabel would wrap at half its natural width; keep each line whole up to 80 characters.
    const QFontMetricsF mesure(texte_->font());
    qreal largeur = 0;
    for (const QString &ligne : enClair.split(QLatin1Char('\n')))
        largeur = std::max(largeur, mesure.horizontalAdvance(ligne));
    // With an average character width of 7 px and an available width of 1200 px, the cap is
    // min(560, 800) = 560. A widest line of 300 px then gives a minimum width of 301.
    const int largeurMax
        = std::min(texte_->fontMetrics().averageCharWidth() * 80, screen()->availableGeometry().width() * 2 / 3);
    texte_->setMinimumWidth(std::min(int(std::ceil(largeur)) + 1, largeurMax));
    texte_->setTextFormat(Qt::PlainText);
    texte_->setWordWrap(true);
    texte_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto *rangee = new QHBoxLayout;
    rangee->addStretch();
    std::map<Bouton, QPushButton *> presents;
    for (auto [b, libelle] :
         {std::pair {Bouton::Oui, "&Oui"}, {Bouton::Non, "&Non"}, {Bouton::Ok, "OK"}, {Bouton::Annuler, "Annuler"}}) {
        if (!boutons.contient(b))
            continue;
        auto *bouton = new QPushButton(QString::fromUtf8(libelle), this);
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

    // Ok, else Oui, takes Enter and the focus: with Oui and Non offered, Enter answers Oui.
    if (QPushButton *defaut = premier({Bouton::Ok, Bouton::Oui})) {
        defaut->setDefault(true);
        defaut->setFocus();
    }
    // With Oui and Non offered, Escape clicks Non, so the answer is Non rather than Annuler.
    boutonEchap_ = premier({Bouton::Annuler, Bouton::Non, Bouton::Ok});

    auto *grille = new QGridLayout(this);
    // The box takes exactly its layout's size and cannot be resized.
    grille->setSizeConstraint(QLayout::SetFixedSize);
    grille->setHorizontalSpacing(style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, this) * 2);
    grille->addWidget(icone, 0, 0, Qt::AlignTop);
    grille->addWidget(texte_, 0, 1);
    grille->addLayout(rangee, 1, 0, 1, 2);
}

Bouton DialogueMessage::afficher(std::string_view texte, GenreMessage genre, Boutons boutons)
{
    const CurseurAttente::Suspension curseurNormal;
    DialogueMessage dialogue(texte, genre, boutons);
    dialogue.exec();
    // reponse_ was set either by a button's click or by reject before exec returned.
    return dialogue.reponse();
}

QString DialogueMessage::texte() const { return texte_->accessibleName(); }

void DialogueMessage::reject()
{
    // Closing the window answers Annuler even when no Annuler button was offered.
    reponse_ = Bouton::Annuler;
    QDialog::reject();
}

void DialogueMessage::keyPressEvent(QKeyEvent *event)
{
    // Without a chosen button, Escape falls through to QDialog, which rejects and so answers
    // Annuler.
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
    // Sent after showing, so assistive tools announce the box that is now visible.
    QAccessibleEvent alerte(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alerte);
}

bool DialogueMessage::event(QEvent *event)
{
    // A window manager frames the box only once it is mapped: centre it again, frame included.
    if (event->type() == QEvent::WindowActivate && !centreAvecCadre_) {
        // Set before the check, so only the first activation may recentre; a box the user moves
        // later stays where it is.
        centreAvecCadre_ = true;
        if (frameGeometry() != geometry())
            centrer();
    }
    return QDialog::event(event);
}

void DialogueMessage::centrer()
{
    const QWidget *actif = QApplication::activeWindow();
    // Prefers the screen of another active window, such as the one that raised the box, over the
    // box's own screen.
    QScreen *ecran = actif && actif != this ? actif->screen() : screen();
    QRect cadre = frameGeometry();
    cadre.moveCenter(ecran->availableGeometry().center());
    move(cadre.topLeft());
}

} // namespace plateforme
