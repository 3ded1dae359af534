#pragma once

#include <QCursor>
#include <QGuiApplication>

namespace plateforme {

// Shows the wait cursor over the whole application while it lives, for work that keeps
// the window thread busy. Nested guards stack.
class CurseurAttente
{
public:
    CurseurAttente()
    {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        ++actifs();
    }
    ~CurseurAttente()
    {
        --actifs();
        QGuiApplication::restoreOverrideCursor();
    }
    CurseurAttente(const CurseurAttente &) = delete;
    CurseurAttente &operator=(const CurseurAttente &) = delete;

    // Gives the normal cursor back while it lives, e.g. while a dialog waits for the
    // operator, and puts the wait cursor back afterwards.
    class Suspension
    {
    public:
        Suspension()
            : suspendus_(actifs())
        {
            for (int i = 0; i < suspendus_; ++i)
                QGuiApplication::restoreOverrideCursor();
            actifs() = 0;
        }
        ~Suspension()
        {
            for (int i = 0; i < suspendus_; ++i)
                QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
            actifs() = suspendus_;
        }
        Suspension(const Suspension &) = delete;
        Suspension &operator=(const Suspension &) = delete;

    private:
        int suspendus_;
    };

private:
    static int &actifs()
    {
        static int nombre = 0;
        return nombre;
    }
};

} // namespace plateforme
