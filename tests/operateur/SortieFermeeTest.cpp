// The restore's output read by a program that stops reading at once (`| head`, a closed
// terminal): the restore must still put every file back and say so by its status.

#include "Partage.h"
#include "PartagesDeTest.h"
#include "Programme.h"
#include "ServeurSambaPrive.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs the executable with its standard output and error on pipes whose read ends are
// closed before it starts: each of its writes meets a reader that has gone.
int LancerSansLecteur(const std::vector<std::string> &arguments)
{
    int sortie[2], erreurs[2];
    if (::pipe(sortie) != 0 || ::pipe(erreurs) != 0)
        return -1;
    ::close(sortie[0]);
    ::close(erreurs[0]);
    std::vector<std::string> args {MODELES_INI};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sortie[1], 1);
        ::dup2(erreurs[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(sortie[1]);
    ::close(erreurs[1]);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
}

TEST(SortieFermee, LaRestaurationVaJusquAuBout)
{
    EXIGER_SMBD_PRIVE();
    PartageEtEtat p;
    // The restore writes only beneath the share folder the lookup finds.
    ServeurSambaPrive::publier(Section("TALVINOR", p.partage.chemin()));
    constexpr int Nombre = 120;
    for (int i = 0; i < Nombre; ++i)
        p.sousParc("P" + std::to_string(i), "[Modeles]\nLocAppData\n" + std::to_string(i) + "\n");
    Executer(p.partage.chemin());
    ASSERT_EQ(NomsDesExecutions(p.executions()).size(), 1u);
    for (int i = 0; i < Nombre; ++i)
        ASSERT_EQ(LireOctets(p.modeles("P" + std::to_string(i))),
                  "[Modeles]\r\nSynLocAppData\r\n" + std::to_string(i) + "\r\n");

    EXPECT_EQ(LancerSansLecteur({"--lister-executions"}), 0);
    EXPECT_EQ(LancerSansLecteur({"--restaurer"}), 0) << "128 + 13: killed by SIGPIPE";
    int restaures = 0;
    for (int i = 0; i < Nombre; ++i)
        restaures
            += LireOctets(p.modeles("P" + std::to_string(i))) == "[Modeles]\nLocAppData\n" + std::to_string(i) + "\n";
    EXPECT_EQ(restaures, Nombre);

    // A restore that finds files it must not overwrite says so by its status, read or not.
    EcrireOctets(p.modeles("P0"), "changé depuis\n");
    EXPECT_EQ(LancerSansLecteur({"--restaurer"}), 1);
    EXPECT_EQ(LireOctets(p.modeles("P0")), "changé depuis\n");
}

} // namespace
