#pragma once

#include <sys/types.h>

#include <filesystem>

// A private smbd kept for a whole series of runs of the real program, so that its start
// is in none of their figures: scripts/smbd-prive, in a network namespace of its own,
// publishing one folder as TALVINOR, which can be swapped for another between runs. A
// run enters that namespace (setns) between its fork and its exec.
class ServeurPrive
{
public:
    // Starts the server publishing `dossier` (which must exist); throws
    // std::runtime_error when it does not start.
    explicit ServeurPrive(const std::filesystem::path &dossier);
    // Ends the script's command: the script then stops smbd and samba-dcerpcd by PID.
    ~ServeurPrive();
    ServeurPrive(const ServeurPrive &) = delete;
    ServeurPrive &operator=(const ServeurPrive &) = delete;

    // TALVINOR is `dossier` from now on (smbd has reloaded it); nothing when it already is.
    void publier(const std::filesystem::path &dossier);

    // A descriptor of the server's network namespace, for setns(..., CLONE_NEWNET).
    int espaceReseau() const { return espace_; }

private:
    void fermer();

    pid_t pid_ = -1; // scripts/smbd-prive
    int commandes_ = -1; // the script's command reads one fragment's path a line
    int reponses_ = -1; // and answers "ok" once smbd has reloaded it
    int espace_ = -1;
    std::filesystem::path publie_;
    std::filesystem::path fragment_;
};
