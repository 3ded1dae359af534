#include "LigneDeCommande.h"
#include "app/qt/Fenetre.h"
#include "app/terminal/ExecutionTerminal.h"

#include "plateforme/linux/ecriture/Quarantaine.h"

#include <QApplication>

#include <csignal>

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
    auto recherchePartage = Fenetre::LancerRecherchePartage();
    QApplication application(argc, argv);
    TerminerDemarrage();
    Fenetre fenetre(std::move(recherchePartage));
    fenetre.show();
    return application.exec();
}
