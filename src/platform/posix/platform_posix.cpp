// POSIX backend: plain calls for Linux.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

extern char** environ;

namespace orvan::platform {

namespace {
int Fd(OsHandle h) { return static_cast<int>(h) - 1; }
OsHandle FromFd(int fd) { return static_cast<OsHandle>(fd) + 1; }

struct PosixLock {
    pthread_mutex_t mutex;
};
static_assert(sizeof(PosixLock) <= sizeof(Lock::storage));

// 0: not signalled; 1: signalled; 2: not signalled, a waiter may sleep.
struct PosixEvent {
    std::atomic<int> state;
};

struct PosixThread {
    pthread_t thread;
    ThreadProc proc;
    void* arg;
    std::atomic<int> refs;  // the handle and the running thread
};

void ReleaseThread(PosixThread* t) {
    if (t->refs.fetch_sub(1) == 1) free(t);
}

// Set on the threads ThreadStart made: they start with every signal blocked
// but the synchronous faults and keep it so, and a write there need not
// block SIGPIPE itself.
thread_local bool t_signalsBlocked = false;

void* ThreadMain(void* p) {
    auto* t = static_cast<PosixThread*>(p);
    t_signalsBlocked = true;
    t->proc(t->arg);
    ReleaseThread(t);
    return nullptr;
}

bool ReadAvailableMemory(std::uint64_t* bytes) {
    // MemAvailable counts reclaimable cache, as the Windows figure does.
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = 0;
            const char* p = strstr(buf, "MemAvailable:");
            if (p) {
                unsigned long long kb = strtoull(p + 13, nullptr, 10);
                *bytes = static_cast<std::uint64_t>(kb) * 1024u;
                return true;
            }
        }
    }
    struct sysinfo si;
    if (sysinfo(&si) != 0) return false;
    *bytes = static_cast<std::uint64_t>(si.freeram) * si.mem_unit;
    return true;
}
}  // namespace

// ---------------------------------------------------------------- memory
void* HeapAlloc(std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    return malloc(bytes == 0 ? 1 : bytes);
}

void* HeapAllocZero(std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    return calloc(1, bytes == 0 ? 1 : bytes);
}

void HeapFree(void* block) { free(block); }

void* HeapRealloc(void* block, std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    return realloc(block, bytes == 0 ? 1 : bytes);
}

namespace {
// Below this a piece comes from the heap, which has such room already.
constexpr std::size_t kMappedPiece = 256 * 1024;
constexpr std::size_t kPage = 4096;
std::size_t MappedSize(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }
}  // namespace

void* PieceAlloc(std::size_t bytes) {
    if (bytes < kMappedPiece) return malloc(bytes == 0 ? 1 : bytes);
    const std::size_t size = MappedSize(bytes);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
        // No huge pages asked for: on a busy machine the first ones took
        // compaction, and a fresh process's first message got slower, not faster.
#ifdef MADV_POPULATE_WRITE
    if (madvise(p, size, MADV_POPULATE_WRITE) == 0) return p;
#endif
    for (std::size_t at = 0; at < size; at += kPage) static_cast<volatile char*>(p)[at] = 0;
    return p;
}

void PieceFree(void* piece, std::size_t bytes) {
    if (!piece) return;
    if (bytes < kMappedPiece) {
        free(piece);
        return;
    }
    munmap(piece, MappedSize(bytes));
}

bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    // Read at most every 100 ms: a request's first packet asks, and opening,
    // reading and closing the file each time would cost more than the rest
    // of a small request. The figure is that much older at worst.
    constexpr std::uint64_t kRefreshMicros = 100000;
    static std::atomic<std::uint64_t> cached{0};
    static std::atomic<std::uint64_t> readAt{0};  // 0: nothing read yet
    const std::uint64_t now = MonotonicMicros();
    const std::uint64_t at = readAt.load(std::memory_order_acquire);
    if (at != 0 && now - at < kRefreshMicros) {
        *bytes = cached.load(std::memory_order_relaxed);
        return true;
    }
    std::uint64_t fresh = 0;
    if (!ReadAvailableMemory(&fresh)) return false;
    // Two threads that both refresh store figures equally fresh.
    cached.store(fresh, std::memory_order_relaxed);
    readAt.store(now, std::memory_order_release);
    *bytes = fresh;
    return true;
}

// ---------------------------------------------------------------- locks
bool LockInit(Lock* lock) {
    if (FaultHit(Fault::Lock)) return false;
    auto* l = new (lock->storage) PosixLock;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&l->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0;
}

void LockEnter(Lock* lock) { pthread_mutex_lock(&reinterpret_cast<PosixLock*>(lock->storage)->mutex); }
bool LockTryEnter(Lock* lock) {
    return pthread_mutex_trylock(&reinterpret_cast<PosixLock*>(lock->storage)->mutex) == 0;
}
void LockLeave(Lock* lock) { pthread_mutex_unlock(&reinterpret_cast<PosixLock*>(lock->storage)->mutex); }
void LockDelete(Lock* lock) { pthread_mutex_destroy(&reinterpret_cast<PosixLock*>(lock->storage)->mutex); }

// ---------------------------------------------------------------- events
// A futex word: a signal to a thread that does not sleep is one atomic
// exchange, and a woken waiter takes no lock on its way out.
namespace {
void FutexWait(std::atomic<int>* word, int expected) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWakeOne(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

OsHandle EventCreate() {
    if (FaultHit(Fault::Event)) return kNoHandle;
    auto* e = static_cast<PosixEvent*>(calloc(1, sizeof(PosixEvent)));
    if (!e) return kNoHandle;
    new (&e->state) std::atomic<int>(0);
    return reinterpret_cast<OsHandle>(e);
}

void EventSignal(OsHandle event) {
    auto* e = reinterpret_cast<PosixEvent*>(event);
    // The exchange is the last touch of the record in user space: a waiter
    // that sees it may close the event at once. A wake on a word that has
    // gone is harmless to the kernel.
    if (e->state.exchange(1, std::memory_order_acq_rel) == 2) FutexWakeOne(&e->state);
}

void EventWait(OsHandle event) {
    auto* e = reinterpret_cast<PosixEvent*>(event);
    // Once this waiter has slept, others may sleep beside it: taking the
    // signal leaves 2, so that the next signal wakes one of them.
    int after = 0;
    for (;;) {
        int s = 1;
        if (e->state.compare_exchange_strong(s, after, std::memory_order_acq_rel)) return;
        if (s == 0 && !e->state.compare_exchange_strong(s, 2, std::memory_order_acq_rel)) continue;
        FutexWait(&e->state, 2);
        after = 2;
    }
}

void EventClose(OsHandle event) {
    auto* e = reinterpret_cast<PosixEvent*>(event);
    if (!e) return;
    e->state.~atomic();
    free(e);
}

// ---------------------------------------------------------------- threads
OsHandle ThreadStart(ThreadProc proc, void* arg) {
    if (FaultHit(Fault::Thread)) return kNoHandle;
    auto* t = static_cast<PosixThread*>(calloc(1, sizeof(PosixThread)));
    if (!t) return kNoHandle;
    t->proc = proc;
    t->arg = arg;
    t->refs.store(2);
    // The driver's threads never take the host's signals. A fault is the
    // thread's own: blocked, a raised one would stay pending while the
    // faulting code went on, so that a back-end that faults would not end
    // its proxy.
    sigset_t all, old;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&t->thread, nullptr, ThreadMain, t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        free(t);
        return kNoHandle;
    }
    return reinterpret_cast<OsHandle>(t);
}

void ThreadWait(OsHandle thread) {
    auto* t = reinterpret_cast<PosixThread*>(thread);
    pthread_join(t->thread, nullptr);
    t->thread = pthread_t{};
    t->proc = nullptr;  // marks the thread as joined
}

bool ThreadWaitFor(OsHandle thread, std::uint32_t ms) {
    auto* t = reinterpret_cast<PosixThread*>(thread);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(t->thread, nullptr, &until) != 0) return false;
    t->thread = pthread_t{};
    t->proc = nullptr;  // marks the thread as joined
    return true;
}

void ThreadClose(OsHandle thread) {
    auto* t = reinterpret_cast<PosixThread*>(thread);
    if (!t) return;
    if (t->proc) pthread_detach(t->thread);
    ReleaseThread(t);
}

// ---------------------------------------------------------------- pipes
bool PipeCreate(OsHandle* readEnd, OsHandle* writeEnd, std::uint32_t size) {
    if (FaultHit(Fault::Pipe)) return false;
    int fds[2];
    if (pipe2(fds, 0) != 0) return false;
    if (size != 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    *readEnd = FromFd(fds[0]);
    *writeEnd = FromFd(fds[1]);
    return true;
}

OsHandle PipeWakeCreate() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? kNoHandle : FromFd(fd);
}

void PipeWakeSignal(OsHandle wake) {
    if (wake == kNoHandle) return;
    const std::uint64_t one = 1;
    // Level: it stays readable, so every later wait sees it too.
    (void)!write(Fd(wake), &one, sizeof one);
}

void PipeWakeClose(OsHandle wake) {
    if (wake != kNoHandle) close(Fd(wake));
}

void PipeMakeWakeable(OsHandle h) {
    if (h == kNoHandle) return;
    const int flags = fcntl(Fd(h), F_GETFL);
    if (flags >= 0) fcntl(Fd(h), F_SETFL, flags | O_NONBLOCK);
}

namespace {
// A non-blocking h would wait: until it is ready for events (true; a
// broken pipe counts as ready, the next call tells), or wake is signalled.
bool AwaitPipe(OsHandle h, short events, OsHandle wake) {
    struct pollfd p[2] = {{Fd(h), events, 0}, {wake != kNoHandle ? Fd(wake) : -1, POLLIN, 0}};
    for (;;) {
        const int r = poll(p, wake != kNoHandle ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (wake != kNoHandle && (p[1].revents & POLLIN)) return false;
        return true;
    }
}
}  // namespace

bool PipeRead(OsHandle h, void* buffer, std::uint32_t n, std::uint32_t* got, OsHandle wake) {
    *got = 0;
    if (h == kNoHandle) return false;
    for (;;) {
        ssize_t r = read(Fd(h), buffer, n);
        if (r > 0) {
            *got = static_cast<std::uint32_t>(r);
            return true;
        }
        if (r == 0) return n == 0;  // end of file: the writer has gone
        if (errno == EINTR) continue;
        if (errno == EAGAIN && AwaitPipe(h, POLLIN, wake)) continue;
        return false;
    }
}

namespace {
// Runs write (true when it succeeded, false with errno set) so that a
// reader that has gone gives an error and never SIGPIPE in the host. On a
// thread of ours SIGPIPE is blocked already; on a host's thread it is
// blocked around the write and the thread's mask is left as it was found.
// A SIGPIPE the write raised is taken back, one pending before is kept.
template <typename Write>
bool WithoutSigpipe(Write write) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t old;
    bool restore = false, wasPending = false;
    if (!t_signalsBlocked) {
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        // Unblocked, a SIGPIPE cannot have been waiting.
        restore = !sigismember(&old, SIGPIPE);
        if (!restore) {
            sigset_t pending;
            sigpending(&pending);
            wasPending = sigismember(&pending, SIGPIPE);
        }
    }
    const bool ok = write();
    if (!ok && errno == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    if (restore) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}
}  // namespace

bool PipeWrite(OsHandle h, const void* data, std::uint32_t n, std::uint32_t* written, OsHandle wake) {
    *written = 0;
    if (h == kNoHandle) return false;
    const char* p = static_cast<const char*>(data);
    std::uint32_t done = 0;
    const bool ok = WithoutSigpipe([&] {
        while (done < n) {
            ssize_t r = write(Fd(h), p + done, n - done);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN && AwaitPipe(h, POLLOUT, wake)) continue;
                return false;
            }
            done += static_cast<std::uint32_t>(r);
        }
        return true;
    });
    *written = done;
    return ok;
}

bool PipeWriteGather(OsHandle h, const void* head, std::uint32_t headSize, const void* body, std::uint32_t bodySize,
                     std::uint32_t* written, OsHandle wake) {
    *written = 0;
    if (h == kNoHandle) return false;
    const std::uint64_t total = static_cast<std::uint64_t>(headSize) + bodySize;
    std::uint64_t done = 0;
    const bool ok = WithoutSigpipe([&] {
        while (done < total) {
            // What is left of the two parts after done bytes.
            struct iovec parts[2];
            int count = 0;
            if (done < headSize) {
                parts[count++] = {const_cast<char*>(static_cast<const char*>(head)) + done,
                                  static_cast<std::size_t>(headSize - done)};
            }
            const std::uint64_t intoBody = done > headSize ? done - headSize : 0;
            if (bodySize > intoBody) {
                parts[count++] = {const_cast<char*>(static_cast<const char*>(body)) + intoBody,
                                  static_cast<std::size_t>(bodySize - intoBody)};
            }
            ssize_t r = writev(Fd(h), parts, count);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN && AwaitPipe(h, POLLOUT, wake)) continue;
                return false;
            }
            done += static_cast<std::uint64_t>(r);
        }
        return true;
    });
    *written = static_cast<std::uint32_t>(done);
    return ok;
}

namespace {
// Cleared when the kernel cannot write a pipe without waiting.
std::atomic<bool> g_noWaitWrites{true};
}  // namespace

NoWaitWrite PipeWriteGatherNoWait(OsHandle h, const void* head, std::uint32_t headSize, const void* body,
                                  std::uint32_t bodySize) {
    if (h == kNoHandle) return NoWaitWrite::Failed;
    if (static_cast<std::uint64_t>(headSize) + bodySize > kNoWaitWriteMax) return NoWaitWrite::WouldWait;
    if (!g_noWaitWrites.load(std::memory_order_relaxed)) return NoWaitWrite::WouldWait;
    struct iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
    const int count = bodySize > 0 ? 2 : 1;
    NoWaitWrite result = NoWaitWrite::Written;
    WithoutSigpipe([&] {
        for (;;) {
            // Up to the pipe's atomic size a write is whole or nothing, so a
            // full pipe leaves no part of the frame behind.
            const ssize_t r = pwritev2(Fd(h), parts, count, -1, RWF_NOWAIT);
            if (r >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                result = NoWaitWrite::WouldWait;
                return true;
            }
            if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
                g_noWaitWrites.store(false, std::memory_order_relaxed);
                result = NoWaitWrite::WouldWait;
                return true;
            }
            result = NoWaitWrite::Failed;
            return false;
        }
    });
    return result;
}

void PipeFlush(OsHandle, OsHandle) {}

void HandleClose(OsHandle h) {
    if (h != kNoHandle) close(Fd(h));
}

bool HandleDuplicateNonInheritable(OsHandle h, OsHandle* dup) {
    if (h == kNoHandle) return false;
    int fd = fcntl(Fd(h), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return false;
    *dup = FromFd(fd);
    return true;
}

// ---------------------------------------------------------------- processes
std::uint32_t ExecutablePath(char* buffer, std::uint32_t size) {
    if (size == 0) return 0;
    char tmp[4096];
    ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof tmp) {
        buffer[0] = 0;
        return 0;
    }
    std::uint32_t len = static_cast<std::uint32_t>(n);
    if (len >= size) {
        memcpy(buffer, tmp, size - 1);
        buffer[size - 1] = 0;
        return size;
    }
    memcpy(buffer, tmp, len);
    buffer[len] = 0;
    return len;
}

char PathSeparator() { return '/'; }

namespace {
// In the new child: the standard handles, nothing else of this process, the
// default signal state, then the program. Only async-signal-safe calls.
[[noreturn]] void ExecChild(const char* path, char* const* argv, int in, int out, int errFd, int report) {
    int a = fcntl(in, F_DUPFD, 3), b = fcntl(out, F_DUPFD, 3), c = fcntl(errFd, F_DUPFD, 3);
    if (a < 0 || b < 0 || c < 0 || dup2(a, 0) < 0 || dup2(b, 1) < 0 || dup2(c, 2) < 0) {
        int e = errno;
        (void)!write(report, &e, sizeof e);
        _exit(127);
    }
    if (report > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, environ);
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
}

// Whether the exec went through: the close-on-exec pipe closes without a
// word then.
bool ExecSucceeded(int report) {
    int childErr = 0;
    ssize_t r;
    do {
        r = read(report, &childErr, sizeof childErr);
    } while (r < 0 && errno == EINTR);
    close(report);
    return r == 0;
}

pid_t Pid(OsHandle process) { return static_cast<pid_t>(process); }

void Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}
}  // namespace

bool ProcessLaunch(const char* path, const char* commandLine, OsHandle stdIn, OsHandle stdOut, OsHandle stdErr,
                   OsHandle* process) {
    if (process) *process = kNoHandle;
    if (FaultHit(Fault::Process)) return false;
    if (!path || !*path) return false;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    char* argv[2] = {const_cast<char*>(commandLine), nullptr};
    const int in = Fd(stdIn), out = Fd(stdOut), errFd = Fd(stdErr);
    if (process) {
        // Kept: the caller's child, leader of a process group of its own, so
        // that its end also ends whatever it started and left holding a pipe.
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            close(err[0]);
            close(err[1]);
            return false;
        }
        if (pid == 0) {
            setpgid(0, 0);
            // Killed when the thread that started it ends, so that a host
            // that dies without ending it leaves no child behind; the owner
            // starts kept children from a thread that outlives them. A
            // parent already gone by now is seen here.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            ExecChild(path, argv, in, out, errFd, err[1]);
        }
        setpgid(pid, pid);  // either side may be first; the other's call then fails harmlessly
        close(err[1]);
        if (!ExecSucceeded(err[0])) {
            Reap(pid);
            return false;
        }
        *process = static_cast<OsHandle>(pid);
        return true;
    }
    // Not kept: started through an intermediate child that exits at once,
    // so that the program is re-parented and reaped by the system, and no
    // zombie is left here.
    pid_t mid = fork();
    if (mid < 0) {
        close(err[0]);
        close(err[1]);
        return false;
    }
    if (mid == 0) {
        pid_t pid = fork();
        if (pid != 0) _exit(pid < 0 ? 1 : 0);
        ExecChild(path, argv, in, out, errFd, err[1]);
    }
    close(err[1]);
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {}
    const bool execed = ExecSucceeded(err[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && execed;
}

void ProcessTerminate(OsHandle process) {
    if (process == kNoHandle) return;
    // The pid is not reaped before ProcessRelease, so neither it nor its
    // group's id can have been given to anybody else; unless a host that
    // ignores SIGCHLD had the system reap it already: then nothing is sent.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(Pid(process)), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
        return;
    kill(-Pid(process), SIGKILL);
    kill(Pid(process), SIGKILL);
}

bool ProcessEnded(OsHandle process) {
    if (process == kNoHandle) return true;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT: looked at, not reaped.
    if (waitid(P_PID, static_cast<id_t>(Pid(process)), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
}

void ProcessRelease(OsHandle process) {
    if (process == kNoHandle) return;
    ProcessTerminate(process);
    Reap(Pid(process));
}

bool ProcessIdRunning(std::uint32_t pid) {
    return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void ProcessLeaveGroup() { setsid(); }

OsHandle StdInput() { return FromFd(0); }
OsHandle StdOutput() { return FromFd(1); }

void DetachStdHandles() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}

// ---------------------------------------------------------------- time
std::uint64_t MonotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepMillis(std::uint32_t ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

}  // namespace orvan::platform
