#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>

// Answers the modal dialogs that a click opens, from inside their own event loop.
// Arm it before the click: the n-th new modal dialog gets the n-th action. A dialog
// with no action left, or one still open after the delay, fails the test and is
// rejected, so that a forgotten dialog cannot hang the test.
class RepondeurModal
{
public:
    using Action = std::function<void(QWidget *dialogue)>;

    explicit RepondeurModal(std::chrono::milliseconds delaiMax = std::chrono::seconds(5))
        : delaiMax_(delaiMax)
    {
        sonde_.setInterval(5);
        QObject::connect(&sonde_, &QTimer::timeout, &sonde_, [this] { sonder(); });
        sonde_.start();
    }
    ~RepondeurModal()
    {
        sonde_.stop();
        EXPECT_TRUE(actions_.empty()) << actions_.size() << " modal dialog(s) expected but never shown";
    }
    RepondeurModal(const RepondeurModal &) = delete;
    RepondeurModal &operator=(const RepondeurModal &) = delete;

    RepondeurModal &puis(Action action)
    {
        actions_.push_back(std::move(action));
        return *this;
    }

    int dialoguesVus() const { return vus_; }

    // Common answers.
    static Action touche(int touche, Qt::KeyboardModifiers modificateurs = Qt::NoModifier)
    {
        return [=](QWidget *dialogue) {
            QWidget *cible = dialogue->focusWidget() ? dialogue->focusWidget() : dialogue;
            QTest::keyClick(cible, Qt::Key(touche), modificateurs);
        };
    }
    static Action cliquer(const QString &texte)
    {
        return [=](QWidget *dialogue) {
            for (QAbstractButton *bouton : dialogue->findChildren<QAbstractButton *>()) {
                if (bouton->text() == texte) {
                    bouton->click();
                    return;
                }
            }
            ADD_FAILURE() << "no button \"" << texte.toStdString() << "\" in the dialog";
        };
    }

private:
    void sonder()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // A dialog may be created at the address of the one just destroyed: the
        // QPointer tells them apart, since it went null when the old one died.
        if (modal != courant_.data()) {
            courant_ = modal;
            depuis_.start();
            repondu_ = false;
            ++vus_;
        }
        // Keys reach access keys and the focus only once the dialog is the active window.
        if (!repondu_ && (modal->isActiveWindow() || depuis_.hasExpired(delaiMax_.count() / 2))) {
            repondu_ = true;
            if (actions_.empty()) {
                ADD_FAILURE() << "unexpected modal dialog \"" << modal->windowTitle().toStdString() << "\"";
                fermer(modal);
                return;
            }
            Action action = std::move(actions_.front());
            actions_.pop_front();
            action(modal);
            return;
        }
        if (modal->isVisible() && depuis_.hasExpired(delaiMax_.count())) {
            ADD_FAILURE() << "modal dialog \"" << modal->windowTitle().toStdString() << "\" still open after "
                          << delaiMax_.count() << " ms";
            fermer(modal);
            depuis_.start();
        }
    }
    static void fermer(QWidget *modal)
    {
        if (auto *dialogue = qobject_cast<QDialog *>(modal))
            dialogue->reject();
        else
            modal->close();
    }

    std::chrono::milliseconds delaiMax_;
    QTimer sonde_;
    QPointer<QWidget> courant_;
    QElapsedTimer depuis_;
    bool repondu_ = false;
    std::deque<Action> actions_;
    int vus_ = 0;
};
