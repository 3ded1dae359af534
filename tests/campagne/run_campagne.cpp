// Whole runs of the tool over a share folder, without a display or dialogs, for the fault
// campaign (scripts/campagne): every message is printed on standard output and answered
// so that the run goes on, then the counters are printed.
//
//   run_campagne SHARE_FOLDER [--sans-action]     one run
//   run_campagne --serveur                         runs on request, each in a fresh child
//
// A run prints, one line each (a line feed in a message shown as \n):
//   DEBUT
//   MESSAGE <genre> <text>
//   COMPTEURS fichiers=N modifies=N changements=N
// Everything is printed with write(2) as it happens, so a run killed half-way leaves what
// it said.
//
// The server starts Qt and the window once, then reads requests on standard input:
//   RUN <0|1|2|3> <share folder>  (1: the replacement is ticked; 2: so, with every file
//                                 read as a flow, as files too large to be held are; 3:
//                                 ticked, with each write confirmed first)
// answers "PID <child>", and the child stops itself (SIGSTOP) before it runs, which lets
// strace attach to it first; SIGCONT starts the run. Its system calls are then counted from
// the start of the run, the same way each time, whatever the start-up cost. Once the child
// has ended the server prints "STATUT exit N" or "STATUT signal N". An empty line or the
// end of input stops the server.

#include "AccesTForm1.h"

#include "app/qt/DialogueMessage.h"
#include "app/qt/Fenetre.h"
#include "app/qt/Progression.h"
#include "plateforme/Sauvegarde.h"
#include "plateforme/commun/EtapesLecture.h"

#include <QApplication>
#include <QCheckBox>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <sys/uio.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace plateforme;

namespace {

// Through writev, a call the tool itself never makes, so that failures injected into the
// tool's writes never reach the report of what it did.
void imprimer(std::string_view ligne)
{
    while (!ligne.empty()) {
        iovec morceau {const_cast<char *>(ligne.data()), ligne.size()};
        const ssize_t n = ::writev(STDOUT_FILENO, &morceau, 1);
        if (n <= 0)
            return;
        ligne.remove_prefix(std::size_t(n));
    }
}

// One byte at a time: what follows the line stays in the pipe for a child to read.
std::optional<std::string> lireLigne()
{
    std::string ligne;
    char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return ligne.empty() ? std::nullopt : std::optional(ligne);
        if (c == '\n')
            return ligne;
        ligne += c;
    }
}

std::string_view nomGenre(GenreMessage genre)
{
    switch (genre) {
    case GenreMessage::Avertissement: return "avertissement";
    case GenreMessage::Erreur: return "erreur";
    case GenreMessage::Information: return "information";
    case GenreMessage::Confirmation: return "confirmation";
    }
    return "?";
}

void executer(Fenetre &form, const std::string &partage, bool action, bool confirmation = false)
{
    AccesTForm1::CheminPartage(form) = partage;
    form.CheckBoxLocalAppData->setChecked(action);
    form.CheckBoxConfirme->setChecked(confirmation);

    imprimer("DEBUT\n");
    form.ButtonOkClick();
    imprimer("COMPTEURS fichiers=" + std::to_string(AccesTForm1::NbFichiers(form))
             + " modifies=" + std::to_string(AccesTForm1::NbFichiersModifies(form))
             + " changements=" + std::to_string(AccesTForm1::NbChangements(form)) + "\n");
}

int servir(Fenetre &form)
{
    while (const auto requete = lireLigne()) {
        if (requete->empty())
            break;
        if (requete->rfind("RUN ", 0) != 0 || requete->size() < 7 || (*requete)[5] != ' ') {
            imprimer("ERREUR requête inconnue\n");
            continue;
        }
        const bool action = (*requete)[4] != '0';
        const bool enFlux = (*requete)[4] == '2';
        const bool confirmation = (*requete)[4] == '3';
        const std::string partage = requete->substr(6);
        const pid_t pid = ::fork();
        if (pid < 0) {
            imprimer("ERREUR fork\n");
            continue;
        }
        if (pid == 0) {
            if (enFlux)
                TailleEnMemoire = 0;
            ::raise(SIGSTOP);
            executer(form, partage, action, confirmation);
            ::_exit(0); // the parent's Qt state is the parent's to tear down
        }
        imprimer("PID " + std::to_string(pid) + "\n");
        int statut = 0;
        while (::waitpid(pid, &statut, 0) < 0)
            ;
        imprimer(WIFSIGNALED(statut) ? "STATUT signal " + std::to_string(WTERMSIG(statut)) + "\n"
                                     : "STATUT exit " + std::to_string(WEXITSTATUS(statut)) + "\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool serveur = argc == 2 && std::strcmp(argv[1], "--serveur") == 0;
    const bool sansAction = argc == 3 && std::strcmp(argv[2], "--sans-action") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !sansAction)) {
        imprimer("usage: run_campagne SHARE_FOLDER [--sans-action] | run_campagne --serveur\n");
        return 2;
    }
    QApplication application(argc, argv);

    RemplacerAfficheur([](std::string_view texte, GenreMessage genre, Boutons boutons) {
        std::string ligne = "MESSAGE " + std::string(nomGenre(genre)) + " ";
        for (char c : texte)
            ligne += c == '\n' ? std::string("\\n") : std::string(1, c);
        imprimer(ligne + "\n");
        // Go on wherever the tool asks: the campaign wants the whole run.
        return boutons.contient(Bouton::Oui) ? Bouton::Oui : Bouton::Ok;
    });

    // The campaign traces the run's thread alone, and kills or faults it at the n-th call
    // of a kind: the run works on the one thread it traces.
    Progression::travailSurLeFilDeLaFenetre() = true;
    // So is a large file's saved copy, made on a thread of its own alongside its rewrite
    // elsewhere: here its calls come on the traced thread, each killed or faulted in turn.
    plateforme::Sauvegarde::copieEnFond() = false;
    Fenetre form;
    if (serveur)
        return servir(form);
    executer(form, argv[1], !sansAction);
    return 0;
}
