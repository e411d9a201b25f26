// The only door to the operating system. Everything above this header is
// portable; posix/ and win32/ hold one plain backend each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvan::platform {

// An operating-system handle. 0 is "none" on every platform, so that a
// zero-filled record holds no handle. The POSIX backend stores fd + 1.
using OsHandle = std::uintptr_t;
inline constexpr OsHandle kNoHandle = 0;

// ---------------------------------------------------------------- faults
// A test arms a countdown for one kind of resource; the n-th creation of
// that kind from then on fails. Off by default: one relaxed load.
enum class Fault : unsigned { Heap, Pipe, Thread, Event, Lock, Process, Count };

void FaultFailNth(Fault kind, std::uint32_t nth);  // nth >= 1; 0 disarms
void FaultReset();
// Creations of a kind seen while any fault was armed, since the last reset.
std::uint32_t FaultSeen(Fault kind);

namespace detail {
extern std::atomic<std::uint32_t> g_faultsArmed;
bool FaultHitSlow(Fault kind);
}  // namespace detail

// True when this creation must fail.
inline bool FaultHit(Fault kind) {
    if (detail::g_faultsArmed.load(std::memory_order_relaxed) == 0) return false;
    return detail::FaultHitSlow(kind);
}

// ---------------------------------------------------------------- memory
void* HeapAlloc(std::size_t bytes);      // contents undefined
void* HeapAllocZero(std::size_t bytes);  // zero-filled
void HeapFree(void* block);              // none is fine
// The block made bytes long, its contents kept up to the smaller size;
// none when that cannot be had, the block then as it was. A large block
// may grow where it lies, or have its pages moved rather than copied.
void* HeapRealloc(void* block, std::size_t bytes);
// A piece of memory that many small blocks are carved from, its pages
// faulted in at once (a fresh process would otherwise fault its heap in
// page by page as the blocks are filled), and given back to the system
// whole by PieceFree with the same size. No fault countdown: the blocks
// carved from it have their own. None when it cannot be had.
void* PieceAlloc(std::size_t bytes);
void PieceFree(void* piece, std::size_t bytes);

// Physical memory available now; false when the query fails.
bool AvailablePhysicalMemory(std::uint64_t* bytes);

// ---------------------------------------------------------------- locks
// A re-entrant lock that lives inside the record that uses it.
struct Lock {
    alignas(16) unsigned char storage[64];
};
bool LockInit(Lock* lock);  // false: could not be set up
void LockEnter(Lock* lock);
// Takes the lock only when that needs no wait; true when it was taken.
bool LockTryEnter(Lock* lock);
void LockLeave(Lock* lock);
void LockDelete(Lock* lock);

// ---------------------------------------------------------------- events
// Auto-reset, unnamed, initially not signalled.
OsHandle EventCreate();  // kNoHandle on failure
void EventSignal(OsHandle event);
void EventWait(OsHandle event);  // no time limit
void EventClose(OsHandle event);

// ---------------------------------------------------------------- threads
using ThreadProc = std::uint32_t (*)(void* arg);
OsHandle ThreadStart(ThreadProc proc, void* arg);  // runs at once; kNoHandle on failure
void ThreadWait(OsHandle thread);                  // no time limit
// Waits at most ms: true when the thread has ended, and it is then waited
// for as ThreadWait waits.
bool ThreadWaitFor(OsHandle thread, std::uint32_t ms);
// Releases the handle. Without a wait first the thread runs on detached;
// a thread may close its own handle.
void ThreadClose(OsHandle thread);

// ---------------------------------------------------------------- pipes
// Both ends inheritable; size 0 takes the platform's default.
bool PipeCreate(OsHandle* readEnd, OsHandle* writeEnd, std::uint32_t size);
// What one read of a pipe is worth taking at most. A pipe read under
// Windows costs far more than the copy (under wine a round trip to its
// server), so fewer, larger reads pay there; elsewhere a piece the size of
// a pipe's buffer keeps the copy in the cache. Threads from ThreadStart have
// the stack for a buffer this size.
#ifdef _WIN32
inline constexpr std::uint32_t kPipeReadPiece = 256u << 10;
#else
inline constexpr std::uint32_t kPipeReadPiece = 64u << 10;
#endif
// A wake-up of a pipe's own user, given to its reads and writes: once it is
// signalled, each of them that waits for the pipe, or would have to, gives
// up and fails, now and from then on, whether or not the peer ever moves.
// kNoHandle when it cannot be made; the pipe then works without one.
OsHandle PipeWakeCreate();
// Also cancels the waits under way; a wait that was just about to begin may
// miss it on Windows: a caller that waits for a thread signals again.
void PipeWakeSignal(OsHandle wake);
void PipeWakeClose(OsHandle wake);
// Lets a wake-up end the waits of h: on POSIX h is made non-blocking, so
// its open file description must be this process's alone (the ends a
// parent keeps of the pipes it made). Nothing to do on Windows.
void PipeMakeWakeable(OsHandle h);
// One blocking read of at most n bytes. False when it fails, which it does
// once the other end is closed and the pipe is empty, or once wake is
// signalled while it would wait.
bool PipeRead(OsHandle h, void* buffer, std::uint32_t n, std::uint32_t* got, OsHandle wake = kNoHandle);
// One write; false on failure (a pipe whose reader has gone fails, and
// never raises a signal in the host; a write that would wait fails once
// wake is signalled, with what it wrote so far in *written).
bool PipeWrite(OsHandle h, const void* data, std::uint32_t n, std::uint32_t* written, OsHandle wake = kNoHandle);
// head and then body as one write where the platform can gather them, so
// that the reader wakes once; *written counts both. As PipeWrite otherwise.
bool PipeWriteGather(OsHandle h, const void* head, std::uint32_t headSize, const void* body, std::uint32_t bodySize,
                     std::uint32_t* written, OsHandle wake = kNoHandle);
// What a write that must not wait did.
enum class NoWaitWrite { Written, WouldWait, Failed };
// Frames up to this size can be written whole without waiting.
inline constexpr std::uint32_t kNoWaitWriteMax = 4096;
// head and then body as one write, made only when the pipe takes all of it
// at once (headSize + bodySize at most kNoWaitWriteMax): Written, or
// WouldWait with nothing written (the pipe is too full, or the platform
// cannot write without the chance of a wait), or Failed as PipeWrite.
NoWaitWrite PipeWriteGatherNoWait(OsHandle h, const void* head, std::uint32_t headSize, const void* body,
                                  std::uint32_t bodySize);
// On Windows it waits until the reader has taken everything (as long as
// wake allows); nothing to do on POSIX.
void PipeFlush(OsHandle h, OsHandle wake = kNoHandle);
void HandleClose(OsHandle h);
// A non-inheritable duplicate; false leaves nothing changed.
bool HandleDuplicateNonInheritable(OsHandle h, OsHandle* dup);

// ---------------------------------------------------------------- processes
// Full path of the current process's executable, as GetModuleFileNameA:
// the number of characters written; size when the path was cut (the buffer
// then holds size - 1 characters and a NUL); 0 on failure.
std::uint32_t ExecutablePath(char* buffer, std::uint32_t size);
// Path separator of this platform's paths.
char PathSeparator();
// Starts path with the single argument commandLine (the process sees it as
// its whole command line on Windows, as argv[0] on POSIX), the given standard
// handles, the caller's environment and current directory. Without process
// it keeps no handle on the new process. With it, *process is the new
// process, kept until ProcessRelease: it and whatever it starts (its process
// group on POSIX, its job on Windows) can be ended.
bool ProcessLaunch(const char* path, const char* commandLine, OsHandle stdIn, OsHandle stdOut, OsHandle stdErr,
                   OsHandle* process = nullptr);
// Ends a kept process and every process it started that is still with it;
// does not wait.
void ProcessTerminate(OsHandle process);
// Whether a kept process has ended; never waits.
bool ProcessEnded(OsHandle process);
// Ends a kept process (as ProcessTerminate) if it still runs, waits for its
// end and releases the handle.
void ProcessRelease(OsHandle process);
// Whether the process with this id, another program's (such as the one
// that started the caller), still runs; false for an id the system does
// not know. Never waits.
bool ProcessIdRunning(std::uint32_t pid);

// Leaves the caller's process group for a session of its own (setsid) where
// the platform has them; nothing on Windows, whose jobs a process cannot
// leave unless its job allows it. For test programs that play a child
// escaping its parent's end.
void ProcessLeaveGroup();

// For a program that must end when it faults rather than wait in front of
// the user: no critical-error, fault or missing-file dialogs and no error
// reporting window (Windows); nothing to do on POSIX, where a fault ends the
// process with its signal and no dialog exists.
void SuppressErrorDialogs();

// The current process's standard input and output.
OsHandle StdInput();
OsHandle StdOutput();
// Points standard input, output and error away from the pipes: at the
// console on Windows, at /dev/null on POSIX.
void DetachStdHandles();

// ---------------------------------------------------------------- system libraries
// The folders a system library may come from. A library is only ever loaded
// from one of them by its full path, so that a planted copy in the program's
// or the current folder is never taken.
enum class SystemFolder { System, Windows };
// Loads name from folder; kNoHandle when it is not there or the platform has
// no such libraries. path (if given) receives the full path tried.
OsHandle SystemLibraryLoad(SystemFolder folder, const char* name, char* path, std::uint32_t pathSize);
void* SystemLibrarySymbol(OsHandle library, const char* name);  // nullptr when absent
void SystemLibraryFree(OsHandle library);

// ---------------------------------------------------------------- movable memory
// The system's global memory blocks, as libraries that hand memory across
// their interface by handle expect (GlobalAlloc on Windows; none on POSIX).
OsHandle MovableAlloc(std::size_t bytes);  // zero-filled; kNoHandle on failure
void* MovableLock(OsHandle block);         // nullptr on failure
void MovableUnlock(OsHandle block);
void MovableFree(OsHandle block);
std::size_t MovableSize(OsHandle block);  // 0 when unknown

// ---------------------------------------------------------------- window thread
// A thread that owns a message-only window and runs its message loop. Work
// handed to it runs on it one item at a time, never nested inside another
// item (a modal loop that an item enters does not start the next one).
struct WindowThread;
// Sees each message the loop takes before it is dispatched; true: handled,
// not dispatched. osMessage is the platform's message record.
using MessageFilter = bool (*)(void* context, const void* osMessage);
using WindowTask = void (*)(void* arg, std::uintptr_t value);
// nullptr when the thread or its window cannot be made, or on POSIX.
WindowThread* WindowThreadStart(MessageFilter filter, void* context);
OsHandle WindowThreadWindow(const WindowThread* thread);
// Runs task on the thread and returns once it has run; on the thread itself
// it runs at once. False: the thread is stopping and the task did not run.
bool WindowThreadRun(WindowThread* thread, WindowTask task, void* arg, std::uintptr_t value);
// Queues task without waiting for it; callable from any thread.
bool WindowThreadPost(WindowThread* thread, WindowTask task, void* arg, std::uintptr_t value);
// From a task on the thread: the window gets a timer message every periodMs
// (0 stops it), so that the filter sees a message now and then even when
// nothing else arrives.
void WindowThreadTimer(WindowThread* thread, std::uint32_t periodMs);
// Ends the loop, waits for the thread and releases it; tasks still queued are
// dropped (their Run callers get false). Never from the thread itself.
void WindowThreadStop(WindowThread* thread);
// True when w names an existing window (of any process).
bool WindowUsable(OsHandle w);

// ---------------------------------------------------------------- libraries
// Loads a shared library for good: it is never unloaded, since code of a
// library may still run on a thread it started. nullptr when it cannot be
// loaded.
void* LibraryLoad(const char* name);
void* LibrarySymbol(void* library, const char* name);  // nullptr when absent
// A library its loader unloads when done with it (a host engine and the
// driver it loads): nullptr when it cannot be loaded, with the system's
// reason in error (errorSize bytes, cut and NUL-terminated). LibrarySymbol
// finds its symbols; LibraryClose unloads it (nullptr: nothing).
void* LibraryOpen(const char* path, char* error, std::size_t errorSize);
void LibraryClose(void* library);
// Cancels one idle thread of our own, so that the one-time work of the
// first thread cancellation in the process (POSIX: loading the unwinder)
// is done now and not inside a library's cancelled thread. Nothing to do
// on Windows.
void PrepareThreadCancellation();

// Ends the process at once with the given code: no atexit handlers, no
// destructors, no library unloading. The end for a process whose loader a
// library has left locked.
[[noreturn]] void ProcessExitNow(int code);

// ---------------------------------------------------------------- loopback sockets
// TCP on 127.0.0.1 only: the simulator's bridge to a data source under test.
// Listens on port (0: any free one); *bound gets the port. kNoHandle on failure.
OsHandle LoopbackListen(std::uint16_t port, std::uint16_t* bound);
// The next connection, or kNoHandle when none came within timeoutMs.
OsHandle LoopbackAccept(OsHandle listener, std::uint32_t timeoutMs);
// Sends all n bytes; false when the peer has gone.
bool LoopbackSend(OsHandle socket, const void* data, std::uint32_t n);
// Waits up to timeoutMs for bytes: > 0 bytes read, 0 none came, -1 the peer
// closed or the socket failed.
int LoopbackReceive(OsHandle socket, void* buffer, std::uint32_t n, std::uint32_t timeoutMs);
void LoopbackClose(OsHandle socket);

// ---------------------------------------------------------------- time
std::uint64_t MonotonicMicros();
void SleepMillis(std::uint32_t ms);

}  // namespace orvan::platform
