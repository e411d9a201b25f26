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

// Physical memory available now; false when the query fails.
bool AvailablePhysicalMemory(std::uint64_t* bytes);

// ---------------------------------------------------------------- locks
// A re-entrant lock that lives inside the record that uses it.
struct Lock {
    alignas(16) unsigned char storage[64];
};
bool LockInit(Lock* lock);  // false: could not be set up
void LockEnter(Lock* lock);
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
// Releases the handle. Without a wait first the thread runs on detached;
// a thread may close its own handle.
void ThreadClose(OsHandle thread);

// ---------------------------------------------------------------- pipes
// Both ends inheritable; size 0 takes the platform's default.
bool PipeCreate(OsHandle* readEnd, OsHandle* writeEnd, std::uint32_t size);
// One blocking read of at most n bytes. False when it fails, which it does
// once the other end is closed and the pipe is empty.
bool PipeRead(OsHandle h, void* buffer, std::uint32_t n, std::uint32_t* got);
// One write; false on failure (a pipe whose reader has gone fails, and
// never raises a signal in the host).
bool PipeWrite(OsHandle h, const void* data, std::uint32_t n, std::uint32_t* written);
void PipeFlush(OsHandle h);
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

// ---------------------------------------------------------------- time
std::uint64_t MonotonicMicros();
void SleepMillis(std::uint32_t ms);

}  // namespace orvan::platform
