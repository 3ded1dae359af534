#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// Another process that holds a file open for as long as this object lives: the real
// situation of a file in use by someone else. With `verrou`, it also holds a write lock
// on the whole file, as smbd does for a Windows client's byte-range lock.
class AutreProcessus
{
public:
    AutreProcessus(const std::string &chemin, int mode, bool verrou = false)
    {
        int pret[2], fin[2];
        if (::pipe(pret) != 0 || ::pipe(fin) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pret[0]);
            ::close(fin[1]);
            const int fd = ::open(chemin.c_str(), mode);
            struct flock tout = {};
            tout.l_type = F_WRLCK;
            tout.l_whence = SEEK_SET;
            const bool ok = fd >= 0 && (!verrou || ::fcntl(fd, F_SETLK, &tout) == 0);
            const char etat = ok ? 'o' : 'e';
            (void)!::write(pret[1], &etat, 1);
            char c;
            (void)!::read(fin[0], &c, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(pret[1]);
        ::close(fin[0]);
        fin_ = fin[1];
        char etat = 0;
        (void)!::read(pret[0], &etat, 1);
        ::close(pret[0]);
        EXPECT_EQ(etat, 'o') << "the other process could not open " << chemin;
    }
    ~AutreProcessus()
    {
        ::close(fin_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    AutreProcessus(const AutreProcessus &) = delete;
    AutreProcessus &operator=(const AutreProcessus &) = delete;

private:
    pid_t pid_ = -1;
    int fin_ = -1;
};

// Runs `travail` in a child process without root's privileges (as nobody when the test
// runs as root, as the current user otherwise) and returns the code it returned. With
// `gardes`, nobody keeps root's CAP_LEASE, CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH, which a
// rewrite needs to keep others off a file (plateforme/Capacites.h), and nothing else: the
// account an operator gives the tool without making it root.
inline int SansPrivileges(const std::function<int()> &travail, bool gardes = false)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            if ((gardes && ::prctl(PR_SET_KEEPCAPS, 1) != 0) || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0
                || ::setuid(nobody) != 0)
                ::_exit(125);
            if (gardes) {
                __user_cap_header_struct entete = {_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct droits[_LINUX_CAPABILITY_U32S_3] = {};
                for (int droit : {CAP_LEASE, CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH})
                    droits[droit / 32].effective |= 1u << (droit % 32);
                for (auto &d : droits)
                    d.permitted = d.effective;
                if (::syscall(SYS_capset, &entete, droits) != 0)
                    ::_exit(125);
            }
        }
        ::_exit(travail());
    }
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 126;
}
