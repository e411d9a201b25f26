// POSIX backend: shared libraries and the ends of a process.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"

namespace orvan::platform {

namespace {
void* IdleThread(void*) {
    for (;;) pause();  // a cancellation point
    return nullptr;
}
}  // namespace

void* LibraryLoad(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* LibrarySymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void PrepareThreadCancellation() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, IdleThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return;
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
}

void ProcessExitNow(int code) { _exit(code); }

}  // namespace orvan::platform
