// POSIX backend: shared libraries, their threads' cancellation, and the
// ends of a process.
#include <dlfcn.h>
#include <errno.h>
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

// Libraries loaded by a program that links this (the proxy's SANE backends)
// get deferred cancellation when they ask for asynchronous: a thread
// cancelled asynchronously can die anywhere, inside malloc or the loader
// with their locks held, and every later caller then waits forever (seen
// with libsane's reader threads). Deferred, the cancel acts at the
// thread's next cancellation point (a read or write of its pipe or
// device), where it holds nothing. The program exports the symbol so that
// the libraries bind to it.
extern "C" __attribute__((visibility("default"))) int pthread_setcanceltype(int type, int* oldtype) {
    using Fn = int (*)(int, int*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS) type = PTHREAD_CANCEL_DEFERRED;
    return real ? real(type, oldtype) : EINVAL;
}
