// Loaded (LD_PRELOAD) only under callgrind, whose valgrind does not know openat2 and
// answers ENOSYS, which would turn every read of the measured run into a failure: the
// call is made as the openat it reduces to on the benchmark's plain trees, and every other
// system call goes through unchanged. Never loaded by the tool itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <sys/syscall.h>

extern "C" long syscall(long numero, ...)
{
    va_list arguments;
    va_start(arguments, numero);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(arguments, long);
    va_end(arguments);
    if (numero == SYS_openat2) {
        const auto *comment = reinterpret_cast<const open_how *>(a[2]);
        return ::openat(int(a[0]), reinterpret_cast<const char *>(a[1]), int(comment->flags), mode_t(comment->mode));
    }
    using Syscall = long (*)(long, ...);
    static const auto suivant = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
    return suivant(numero, a[0], a[1], a[2], a[3], a[4], a[5]);
}
