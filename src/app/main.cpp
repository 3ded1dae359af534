#include "LigneDeCommande.h"
#include "app/qt/Fenetre.h"
#include "app/terminal/ExecutionTerminal.h"

#include "plateforme/linux/ecriture/Quarantaine.h"

#include "app/qt/Apparence.h"

#include <QApplication>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// Without a session bus to join, Qt's accessibility bridge has libdbus start one for the
// display (dbus-launch): a daemon that the start-up waits for, that outlives the program,
// and that no screen reader listens on, since a screen reader runs in a session that has
// its bus. An address that names no transport makes the bridge give up at once.
void SansBusLanceADemande()
{
    const char *adresse = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (adresse && *adresse)
        return;
    // libdbus's own default before it launches one: the user's bus in the runtime folder.
    const char *execution = std::getenv("XDG_RUNTIME_DIR");
    struct stat etat
    {
    };
    if (execution && *execution && ::stat((std::string(execution) + "/bus").c_str(), &etat) == 0
        && S_ISSOCK(etat.st_mode))
        return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

} // namespace

int main(int argc, char *argv[])
{
    // Output read by a program that stops early (`| head`, a closed terminal) must not end
    // a restore or a run half-way: writes then fail with EPIPE, which the output ignores,
    // and the work goes on to its end and its status.
    std::signal(SIGPIPE, SIG_IGN);
    Commande commande = AnalyserLigneDeCommande(argc, argv);
    if (commande.genre == Commande::Genre::Fenetre)
        commande.genre = ChoisirInterface();
    // Without a window no GUI starts at all: over ssh no display is ever tried.
    if (commande.genre == Commande::Genre::Terminal)
        return terminal::ExecuterTerminal(commande.terminal);
    if (commande.genre != Commande::Genre::Fenetre)
        return ExecuterCommande(commande);
    if (!PreparerDemarrage())
        return 1;
    // A run holds many descriptors at once: the rewrites made ready, the old files replaced.
    (void)plateforme::ReleverLimiteDescripteurs();

    // Samba's libraries load and the server answers while Qt starts and the window is
    // built; FormCreate waits for the answer before the window is shown.
    SansBusLanceADemande(); // before any thread that could read the environment
    auto recherchePartage = Fenetre::LancerRecherchePartage();
    QApplication application(argc, argv);
    TerminerDemarrage();
    Fenetre Form1(std::move(recherchePartage));
    // What the window needs not to be seen comes after its first paint: its icon for the
    // window manager (drawn at several sizes by Qt's SVG engine) and the bold face.
    Form1.setWindowIcon(QIcon());
    ApresPremierePeinture(&Form1, [&Form1] {
        Form1.setWindowIcon(IconeProgramme());
        ChargerPolicesSecondaires();
    });
    Form1.show();
    return application.exec();
}
