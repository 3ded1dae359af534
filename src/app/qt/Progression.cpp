#include "app/qt/Progression.h"

#include "plateforme/commun/TexteAffichable.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QStatusBar>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Adds the digits of `nombre` in groups of three, joined by no-break spaces: "100 000".
void ajouterEnGroupes(QString &texte, std::size_t nombre)
{
    char chiffres[24];
    int n = 0;
    do {
        chiffres[n++] = char('0' + nombre % 10);
        nombre /= 10;
    } while (nombre != 0);
    for (int i = n - 1; i >= 0; --i) {
        texte += QLatin1Char(chiffres[i]);
        if (i > 0 && i % 3 == 0)
            texte += QChar(0x00A0);
    }
}

// What the operator does to a window: pressing, typing, closing it.
bool estUneEntree(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::Close: return true;
    default: return false;
    }
}

} // namespace

Progression::Progression(QWidget &fenetre, QStatusBar &barre, std::size_t dossiers)
    : fenetre_(fenetre)
    , barre_(barre)
    , texteAvant_(barre.currentMessage())
    , dossiers_(dossiers)
{
    QCoreApplication::instance()->installEventFilter(this);
    // Before a message, the status bar says which sous-parc it is about.
    afficheur_ = plateforme::RemplacerAfficheur(
        [this](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
            // The dialog's own loop repaints the window and answers the window system.
            montrer();
            const plateforme::Bouton reponse = afficheur_(texte, genre, boutons);
            depuis_.start();
            return reponse;
        });
    depuis_.start();
}

Progression::~Progression()
{
    plateforme::RemplacerAfficheur(std::move(afficheur_));
    // Input still queued for the window is dropped too, not handled once the run is over.
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(this);
    barre_.showMessage(texteAvant_);
}

void Progression::executer(const std::function<void()> &travail)
{
    if (travailSurLeFilDeLaFenetre()) {
        travail();
        return;
    }
    // The window's thread handles its events here as it does between runs, the input on
    // the window dropped by eventFilter; the loop ends once the run has.
    QEventLoop boucle;
    std::exception_ptr erreur;
    std::atomic<bool> fini = false;
    std::thread fil;
    try {
        fil = std::thread([&] {
            try {
                travail();
            } catch (...) {
                erreur = std::current_exception();
            }
            fini = true;
            QMetaObject::invokeMethod(&boucle, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error &) {
        // No thread to be had (a low limit of tasks): the run, not begun, works here, the
        // window refreshed at each sous-parc as above.
        travail();
        return;
    }
    boucle.exec();
    // An exit of the whole application ends every loop at once; the run still needs this
    // thread for its messages until it has ended.
    while (!fini)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    fil.join();
    if (erreur)
        std::rethrow_exception(erreur);
}

void Progression::sousParc(const std::string &nom)
{
    nom_ = nom;
    aAfficher_ = true;
    if (depuis_.elapsed() < intervalle().count())
        return;
    if (surLeFilDeLaFenetre()) {
        rafraichir();
        return;
    }
    publier(texte(rang_, dossiers_, nom_));
    aAfficher_ = false;
    depuis_.start();
}

QString Progression::texte(std::size_t rang, std::size_t dossiers, std::string_view nom)
{
    // Built in place: it is made before every message.
    const QString affiche = QString::fromStdString(plateforme::TexteAffichable(nom));
    QString resultat;
    resultat.reserve(48 + affiche.size());
    resultat += QLatin1String("Sous-parc ");
    ajouterEnGroupes(resultat, rang);
    resultat += QLatin1String(" sur ");
    // Folders added since they were counted must not make the rank pass the total.
    ajouterEnGroupes(resultat, std::max(rang, dossiers));
    resultat += QLatin1String(" : ");
    resultat += affiche;
    return resultat;
}

std::chrono::milliseconds &Progression::intervalle()
{
    static std::chrono::milliseconds intervalle(100);
    return intervalle;
}

std::function<void()> &Progression::apresRafraichissement()
{
    static std::function<void()> action;
    return action;
}

bool &Progression::travailSurLeFilDeLaFenetre()
{
    static bool surLeFil = false;
    return surLeFil;
}

bool Progression::eventFilter(QObject *objet, QEvent *event)
{
    if (!estUneEntree(event->type()))
        return false;
    const bool surLaFenetre = objet == fenetre_.windowHandle()
        || (objet->isWidgetType() && static_cast<QWidget *>(objet)->window() == &fenetre_);
    if (!surLaFenetre)
        return false;
    // A close event that is not refused would close the window all the same.
    event->ignore();
    return true;
}

void Progression::montrer()
{
    if (aAfficher_)
        barre_.showMessage(texte(rang_, dossiers_, nom_));
    aAfficher_ = false;
}

void Progression::publier(QString texte)
{
    QMetaObject::invokeMethod(
        this,
        [this, texte = std::move(texte)] {
            barre_.showMessage(texte);
            if (apresRafraichissement())
                apresRafraichissement()();
        },
        Qt::QueuedConnection);
}

bool Progression::surLeFilDeLaFenetre() const { return QThread::currentThread() == thread(); }

void Progression::rafraichir()
{
    montrer();
    QCoreApplication::processEvents();
    if (apresRafraichissement())
        apresRafraichissement()();
    depuis_.start();
}
