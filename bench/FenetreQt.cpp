// The least a Qt Widgets program shows: an empty dialog the size of the tool's window.
// The yardstick of the tool's start-up, started and watched the same way.
#include <QApplication>
#include <QDialog>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QDialog fenetre;
    fenetre.resize(550, 186);
    fenetre.show();
    return application.exec();
}
