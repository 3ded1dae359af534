// Temporary: the terminal session driven through the hidden window.
#include "sousparc/TForm1.h"
#include "terminal/Session.h"

#include "plateforme/Executions.h"
#include "plateforme/Message.h"

#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QRegularExpression>
#include <QStatusBar>

int ExecuterTerminal(const terminal::OptionsTerminal &options, int argc, char *argv[])
{
    // The session reads answers from fd 0 and writes to stdout and stderr.
    terminal::SessionTerminal session(options, 0, stdout, stderr);
    // The share search starts before the QApplication exists, and its handle is moved into the
    // form.
    auto recherche = TForm1::LancerRecherchePartage();
    // Set before the QApplication is built so that a run without a display still gets a working
    // platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    TForm1 Form1(std::move(recherche));
    const std::string barre = Form1.StatusBar1->currentMessage().toStdString();
    std::optional<std::string> dossier;
    const std::string prefixe = "Dossier TALVINOR : ";
    // A status bar text that is no longer than the prefix, or that mentions "délai", leaves the
    // folder unknown. Otherwise the first prefixe.size() bytes are dropped.
    if (barre.size() > prefixe.size() && barre.find("délai") == std::string::npos)
        dossier = barre.substr(prefixe.size());
    if (!session.Debut(barre, dossier))
        return session.Terminer();
    Form1.CheckBoxLocalAppData->setChecked(session.Action());
    Form1.CheckBoxConfirme->setChecked(session.Confirmation());
    static const QRegularExpression enCours("^Sous-parc ([0-9\u00A0]+) sur ([0-9\u00A0]+) : (.*)$");
    bool debut = false;
    bool annulee = false;
    std::optional<terminal::BilanExecution> bilan;
    plateforme::RemplacerAfficheur(
        [&](std::string_view texte, plateforme::GenreMessage genre, plateforme::Boutons boutons) {
            std::optional<std::string> sousParc;
            const auto m = enCours.match(Form1.StatusBar1->currentMessage());
            // Only messages other than Information are tied to the sub-park shown in the status
            // bar.
            if (m.hasMatch() && genre != plateforme::GenreMessage::Information)
                sousParc = m.captured(3).toStdString();
            const auto reponse = session.Afficher(texte, genre, boutons, sousParc);
            if (reponse == plateforme::Bouton::Annuler)
                annulee = true;
            if (genre == plateforme::GenreMessage::Information) {
                terminal::BilanExecution b;
                // The Information message is read as the final tally. Its first three ": N"
                // numbers are taken in order as files read, files modified and changes.
                static const QRegularExpression nombres(": (\\d+)");
                auto it = nombres.globalMatch(QString::fromUtf8(texte.data(), qsizetype(texte.size())));
                b.fichiers = it.next().captured(1).toInt();
                b.modifies = it.next().captured(1).toInt();
                b.changements = it.next().captured(1).toInt();
                b.arretee = annulee;
                bilan = b;
            }
            return reponse;
        });
    QObject::connect(Form1.StatusBar1, &QStatusBar::messageChanged, [&](const QString &t) {
        const auto m = enCours.match(t);
        if (!m.hasMatch())
            return;
        if (!debut) {
            debut = true;
            session.DebutParcours(m.captured(2).remove(QChar(0xA0)).toULongLong());
        }
        session.DossierVu();
        session.SousParc(m.captured(3).toStdString());
    });
    // Only saved runs that hold at least one file count.
    const auto executions = [] {
        std::set<std::string> noms;
        plateforme::MagasinExecutions magasin;
        std::vector<plateforme::Execution> liste;
        if (magasin.ouvrir() && magasin.lister(liste))
            for (const auto &e : liste)
                if (e.nombreFichiers > 0)
                    noms.insert(e.nom);
        return noms;
    };
    const std::set<std::string> avant = executions();
    Form1.ButtonOkClick();
    if (bilan) {
        // The run saved by this execution is a name absent before the click. If several appear,
        // the last one in set order is kept.
        for (const std::string &nom : executions())
            if (!avant.count(nom))
                bilan->execution = nom;
        session.FinParcours(*bilan);
    }
    return session.Terminer();
}
