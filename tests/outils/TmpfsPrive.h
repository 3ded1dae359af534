#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Mounts a tmpfs of `options` (e.g. "size=1m") over `point`, inside a mount namespace of
// this test program's own, made the first time, so that the machine's mounts are never
// touched. Empty on success, otherwise what failed.
inline std::string MonterTmpfsPrive(const std::string &point, const std::string &options)
{
    static const bool prive
        = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!prive)
        return "private mount namespace";
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::strerror(errno);
    return {};
}
