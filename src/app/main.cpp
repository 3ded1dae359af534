#include "LigneDeCommande.h"
#include "TForm1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    const Commande commande = AnalyserLigneDeCommande(argc, argv);
    if (commande.genre != Commande::Genre::Fenetre)
        return ExecuterCommande(commande);
    if (!PreparerDemarrage())
        return 1;

    QApplication application(argc, argv);
    TerminerDemarrage();
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
