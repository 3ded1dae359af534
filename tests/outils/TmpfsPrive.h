#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Mounts a tmpfs of `options` (e.g. "size=1m") over `point`, inside a mount namespace of
// this test program's own, made the first time, so that the machine's mounts are never
// touched. Empty on success, otherwise what failed.
inline bool EspaceDeMontagePrive()
{
    static const bool prive
        = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return prive;
}

inline std::string MonterTmpfsPrive(const std::string &point, const std::string &options)
{
    if (!EspaceDeMontagePrive())
        return "private mount namespace";
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::strerror(errno);
    return {};
}

// The same folder `source` seen again at `point`: the same file system, another mount.
inline std::string MonterLiaisonPrivee(const std::string &source, const std::string &point)
{
    if (!EspaceDeMontagePrive())
        return "private mount namespace";
    if (::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::strerror(errno);
    return {};
}
