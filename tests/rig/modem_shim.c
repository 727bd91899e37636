/* LD_PRELOAD shim for Wine on pseudo-terminals. Ptys have no modem lines, so TIOCMGET fails
 * and Wine's port-event wait completes at once with an empty mask. Report CTS|DSR|CD instead,
 * and success for setting the lines. Every other failure stays real: a closed descriptor must
 * still fail, or Wine's wait helper would outlive its port. Test scaffolding only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int fake_modem(int result, unsigned long request, void* arg)
{
    if (result != -1 || (errno != ENOTTY && errno != EINVAL))
        return result;
    if (request == TIOCMGET && arg != 0) {
        *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        return 0;
    }
    if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)
        return 0;
    return result;
}

static int forward(const char* name, int fd, unsigned long request, void* arg)
{
    ioctl_fn real = (ioctl_fn)dlsym(RTLD_NEXT, name);
    if (real == 0) {
        errno = ENOSYS;
        return -1;
    }
    return fake_modem(real(fd, request, arg), request, arg);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("ioctl", fd, request, arg);
}

#if defined(__i386__)
/* 32-bit glibc with 64-bit time routes ioctl here; 32-bit Wine's ntdll.so calls it directly. */
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("__ioctl_time64", fd, request, arg);
}
#endif
