/*
 * Runs the built executable in a child process as an operator would, optionally under a wrapper
 * such as strace, with standard input from /dev/null and its two outputs captured in files of a
 * temporary folder. The environment is the test's own, edited by the caller's list before the
 * exec, and the result holds the status and both outputs.
 */
#pragma once

#include "DossierTemporaire.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

// The real executable, run as an operator would, with its outputs and status.
struct Sortie
{
    int statut = -1;
    std::string sortie;
    std::string erreurs;
};

// `environnement`: "NOM=valeur" sets a variable, "-NOM" removes it; the rest is inherited.
// `devant`: a program the executable is run under (strace...), with its arguments.
inline Sortie Lancer(const std::vector<std::string> &arguments, const std::vector<std::string> &environnement = {},
                     const std::vector<std::string> &devant = {})
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    // Each change first drops every entry of that name, matched on "NOM=" so that NOM never
    // removes NOMBRE; "-NOM" stops there, "NOM=valeur" is then appended.
    for (const std::string &changement : environnement) {
        const std::string nom
            = changement[0] == '-' ? changement.substr(1) : changement.substr(0, changement.find('='));
        std::erase_if(env, [&](const std::string &v) { return v.compare(0, nom.size() + 1, nom + "=") == 0; });
        if (changement[0] != '-')
            env.push_back(changement);
    }
    std::vector<std::string> args = devant;
    args.push_back(MODELES_INI);
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers point into args and env, which must stay unchanged until the exec.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    DossierTemporaire sorties;
    const std::string cheminSortie = sorties / "sortie", cheminErreurs = sorties / "erreurs";
    const int fdSortie = ::open(cheminSortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdErreurs = ::open(cheminErreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdEntree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Sortie resultat;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fdEntree, 0);
        ::dup2(fdSortie, 1);
        ::dup2(fdErreurs, 2);
        // Without a wrapper the executable's path is run as given; with one, execvpe finds the
        // wrapper in PATH. A failed exec exits 127.
        if (devant.empty())
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fdSortie);
    ::close(fdErreurs);
    ::close(fdEntree);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    // A child killed by a signal gives 128 plus its number: SIGKILL gives 137.
    resultat.statut = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    resultat.sortie = LireOctets(cheminSortie);
    resultat.erreurs = LireOctets(cheminErreurs);
    return resultat;
}
