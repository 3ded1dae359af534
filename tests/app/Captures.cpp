// Takes the README's pictures from the real window and a real confirmation dialog:
// a run over a throw-away share folder holding one sous-parc to convert.
//   captures DOSSIER   writes DOSSIER/fenetre.png and DOSSIER/confirmation.png

#include "AccesTForm1.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

bool enregistrer(QWidget *w, const QString &chemin)
{
    QCoreApplication::sendPostedEvents(); // pending layouts
    if (w->grab().save(chemin, "PNG"))
        return true;
    std::fprintf(stderr, "captures: cannot write %s\n", qPrintable(chemin));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Qt's offscreen platform knows no icon theme: take the one Debian's desktop installs,
    // so that the dialogs show the icons an operator sees.
    if (!QIcon::hasThemeIcon(QStringLiteral("dialog-question"))) {
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: captures DOSSIER\n");
        return 2;
    }
    const QDir sortie(QString::fromLocal8Bit(argv[1]));

    Fenetre Form1;
    // scripts/captures publishes a folder as TALVINOR when it can run a private Samba
    // server; otherwise the run uses a throw-away folder and the status bar shows no path.
    QTemporaryDir temporaire;
    std::string &cheminPartage = AccesTForm1::CheminPartage(Form1);
    if (cheminPartage.empty())
        cheminPartage = QFile::encodeName(temporaire.path()).toStdString();
    const QDir partage(QFile::decodeName(cheminPartage.c_str()));
    partage.mkdir(QStringLiteral("B"));
    QFile modeles(partage.filePath(QStringLiteral("B/Modeles.ini")));
    if (!modeles.open(QIODevice::WriteOnly) || modeles.write("[Profil]\r\nLocAppData\r\n") < 0) {
        std::fprintf(stderr, "captures: cannot prepare the share folder\n");
        return 1;
    }
    modeles.close();

    // The window as the operator finds it at start: the action not yet ticked.
    Form1.show();
    if (!enregistrer(&Form1, sortie.filePath(QStringLiteral("fenetre.png"))))
        return 1;
    Form1.CheckBoxLocalAppData->setChecked(true);

    // The run asks to confirm the change of B's file: that dialog is photographed, then
    // closed, which stops the run before anything is written; the summary is closed too.
    bool ok = true;
    int vus = 0;
    QPointer<QWidget> precedent;
    QTimer sonde;
    QObject::connect(&sonde, &QTimer::timeout, [&] {
        auto *dialogue = qobject_cast<plateforme::DialogueMessage *>(QApplication::activeModalWidget());
        if (!dialogue || dialogue == precedent || !dialogue->isActiveWindow())
            return;
        precedent = dialogue;
        if (++vus == 1)
            ok = enregistrer(dialogue, sortie.filePath(QStringLiteral("confirmation.png")));
        dialogue->reject();
    });
    sonde.start(10);
    Form1.ButtonOk->click();
    if (vus == 0) {
        std::fprintf(stderr, "captures: the run showed no dialog\n");
        return 1;
    }
    return ok ? 0 : 1;
}
