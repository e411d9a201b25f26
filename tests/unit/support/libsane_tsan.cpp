// ThreadSanitizer cannot survive a thread that is cancelled asynchronously
// while inside one of its interceptors: the dead thread keeps the
// runtime's internal lock, and every thread that later touches the same
// sync object waits forever (seen with libsane's reader threads, which
// sanei_thread runs with PTHREAD_CANCEL_ASYNCHRONOUS). Under TSan only, the
// test programs hand such threads deferred cancellation instead: the
// backend's cancel then ends the reader at its next cancellation point
// (its write to the pipe), which is all the backend relies on. The other
// presets test the asynchronous case as it is.
#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <pthread.h>

extern "C" __attribute__((visibility("default"))) int pthread_setcanceltype(int type, int* oldtype) {
    using Fn = int (*)(int, int*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS) type = PTHREAD_CANCEL_DEFERRED;
    return real ? real(type, oldtype) : 0;
}

#endif
