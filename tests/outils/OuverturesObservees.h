#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

// Tells which of the watched files or folders' entries something opened (for reading,
// writing or executing; a look-up that opens nothing is not reported). The kernel reports
// every real open of a device node or a pipe too, before any driver can act on it.
class OuverturesObservees
{
public:
    OuverturesObservees()
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0) << "inotify_init1";
    }
    ~OuverturesObservees() { ::close(fd_); }
    OuverturesObservees(const OuverturesObservees &) = delete;
    OuverturesObservees &operator=(const OuverturesObservees &) = delete;

    // Watches `chemin` itself, and when it is a folder every entry in it.
    void surveiller(const std::string &chemin)
    {
        const int w = ::inotify_add_watch(fd_, chemin.c_str(), IN_OPEN | IN_DONT_FOLLOW);
        EXPECT_GE(w, 0) << "inotify_add_watch " << chemin;
        if (w >= 0) {
            if (std::size_t(w) >= noms_.size())
                noms_.resize(std::size_t(w) + 1);
            noms_[std::size_t(w)] = chemin;
        }
    }

    // What was opened since the last call, as "watched path" or "watched folder/entry".
    std::vector<std::string> ouverts()
    {
        std::vector<std::string> vus;
        alignas(inotify_event) char tampon[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = ::read(fd_, tampon, sizeof tampon);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(tampon + i);
                std::string nom = std::size_t(e->wd) < noms_.size() ? noms_[std::size_t(e->wd)] : "?";
                if (e->len > 0)
                    nom += "/" + std::string(e->name);
                vus.push_back(nom);
                i += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return vus;
    }

private:
    int fd_;
    std::vector<std::string> noms_;
};
