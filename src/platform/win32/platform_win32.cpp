// Windows backend: plain Win32 calls.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace orvan::platform {

namespace {
HANDLE H(OsHandle h) { return reinterpret_cast<HANDLE>(h); }
OsHandle O(HANDLE h) { return reinterpret_cast<OsHandle>(h); }
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock::storage));
CRITICAL_SECTION* Cs(Lock* l) { return reinterpret_cast<CRITICAL_SECTION*>(l->storage); }

struct ThreadStartBlock {
    ThreadProc proc;
    void* arg;
};

DWORD WINAPI ThreadMain(LPVOID p) {
    ThreadStartBlock b = *static_cast<ThreadStartBlock*>(p);
    LocalFree(p);
    return b.proc(b.arg);
}
}  // namespace

// ---------------------------------------------------------------- memory
void* HeapAlloc(std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    return LocalAlloc(LMEM_FIXED, bytes == 0 ? 1 : bytes);
}

void* HeapAllocZero(std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    return LocalAlloc(LPTR, bytes == 0 ? 1 : bytes);
}

void HeapFree(void* block) {
    if (block) LocalFree(block);
}

void* HeapRealloc(void* block, std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return nullptr;
    // A new block and a copy: LocalReAlloc took a fifth longer under wine.
    void* bigger = LocalAlloc(LMEM_FIXED, bytes == 0 ? 1 : bytes);
    if (!bigger || !block) return bigger;
    const std::size_t old = LocalSize(block);
    std::memcpy(bigger, block, old < bytes ? old : bytes);
    LocalFree(block);
    return bigger;
}

namespace {
// Below this a piece comes from the heap, which has such room already.
constexpr std::size_t kMappedPiece = 256 * 1024;
constexpr std::size_t kPage = 4096;
}  // namespace

void* PieceAlloc(std::size_t bytes) {
    if (bytes < kMappedPiece) return LocalAlloc(LMEM_FIXED, bytes == 0 ? 1 : bytes);
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) return nullptr;
    for (std::size_t at = 0; at < bytes; at += kPage) static_cast<volatile char*>(p)[at] = 0;
    return p;
}

void PieceFree(void* piece, std::size_t bytes) {
    if (!piece) return;
    if (bytes < kMappedPiece)
        LocalFree(piece);
    else
        VirtualFree(piece, 0, MEM_RELEASE);
}

bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return false;
    *bytes = ms.ullAvailPhys;
    return true;
}

// ---------------------------------------------------------------- locks
bool LockInit(Lock* lock) {
    if (FaultHit(Fault::Lock)) return false;
    // Since Vista this never raises; it may still report failure.
    return InitializeCriticalSectionAndSpinCount(Cs(lock), 0) != 0;
}

void LockEnter(Lock* lock) { EnterCriticalSection(Cs(lock)); }
bool LockTryEnter(Lock* lock) { return TryEnterCriticalSection(Cs(lock)) != 0; }
void LockLeave(Lock* lock) { LeaveCriticalSection(Cs(lock)); }
void LockDelete(Lock* lock) { DeleteCriticalSection(Cs(lock)); }

// ---------------------------------------------------------------- events
OsHandle EventCreate() {
    if (FaultHit(Fault::Event)) return kNoHandle;
    return O(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void EventSignal(OsHandle event) { SetEvent(H(event)); }
void EventWait(OsHandle event) { WaitForSingleObject(H(event), INFINITE); }
void EventClose(OsHandle event) {
    if (event) CloseHandle(H(event));
}

// ---------------------------------------------------------------- threads
OsHandle ThreadStart(ThreadProc proc, void* arg) {
    if (FaultHit(Fault::Thread)) return kNoHandle;
    auto* b = static_cast<ThreadStartBlock*>(LocalAlloc(LMEM_FIXED, sizeof(ThreadStartBlock)));
    if (!b) return kNoHandle;
    b->proc = proc;
    b->arg = arg;
    // A stack of its own size, not the host's default: a pipe reader keeps
    // a kPipeReadPiece buffer on it.
    constexpr SIZE_T kStack = 1u << 20;
    static_assert(kPipeReadPiece <= kStack / 2);
    HANDLE t = CreateThread(nullptr, kStack, ThreadMain, b, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) {
        LocalFree(b);
        return kNoHandle;
    }
    return O(t);
}

void ThreadWait(OsHandle thread) { WaitForSingleObject(H(thread), INFINITE); }
bool ThreadWaitFor(OsHandle thread, std::uint32_t ms) { return WaitForSingleObject(H(thread), ms) == WAIT_OBJECT_0; }
void ThreadClose(OsHandle thread) {
    if (thread) CloseHandle(H(thread));
}

// ---------------------------------------------------------------- pipes
bool PipeCreate(OsHandle* readEnd, OsHandle* writeEnd, std::uint32_t size) {
    if (FaultHit(Fault::Pipe)) return false;
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, size)) return false;
    *readEnd = O(r);
    *writeEnd = O(w);
    return true;
}

namespace {
// A wake-up: a manual-reset event that stays signalled, and the threads
// inside a read or write given it, whose synchronous I/O a signal cancels
// (an anonymous pipe has no overlapped I/O to wait on beside the event).
struct PipeWakeRecord {
    HANDLE signalled;
    CRITICAL_SECTION lock;
    DWORD threads[8];  // ids; 0: free
};

PipeWakeRecord* Wake(OsHandle w) { return reinterpret_cast<PipeWakeRecord*>(w); }

// Enters the calling thread as waiting on w: false when w is signalled
// already. A slot too few leaves the thread to the next signal's retry.
bool EnterWait(PipeWakeRecord* w, int* slot) {
    *slot = -1;
    if (!w) return true;
    EnterCriticalSection(&w->lock);
    for (int i = 0; i < 8 && *slot < 0; ++i) {
        if (w->threads[i] == 0) {
            w->threads[i] = GetCurrentThreadId();
            *slot = i;
        }
    }
    LeaveCriticalSection(&w->lock);
    return WaitForSingleObject(w->signalled, 0) != WAIT_OBJECT_0;
}

void LeaveWait(PipeWakeRecord* w, int slot) {
    if (!w || slot < 0) return;
    EnterCriticalSection(&w->lock);
    w->threads[slot] = 0;
    LeaveCriticalSection(&w->lock);
}
}  // namespace

OsHandle PipeWakeCreate() {
    auto* w = static_cast<PipeWakeRecord*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(PipeWakeRecord)));
    if (!w) return kNoHandle;
    w->signalled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!w->signalled) {
        LocalFree(w);
        return kNoHandle;
    }
    InitializeCriticalSection(&w->lock);
    return reinterpret_cast<OsHandle>(w);
}

void PipeWakeSignal(OsHandle wake) {
    PipeWakeRecord* w = Wake(wake);
    if (!w) return;
    SetEvent(w->signalled);
    EnterCriticalSection(&w->lock);
    for (DWORD id : w->threads) {
        if (id == 0) continue;
        if (HANDLE t = OpenThread(THREAD_TERMINATE, FALSE, id)) {
            CancelSynchronousIo(t);
            CloseHandle(t);
        }
    }
    LeaveCriticalSection(&w->lock);
}

void PipeWakeClose(OsHandle wake) {
    PipeWakeRecord* w = Wake(wake);
    if (!w) return;
    DeleteCriticalSection(&w->lock);
    CloseHandle(w->signalled);
    LocalFree(w);
}

void PipeMakeWakeable(OsHandle) {}

bool PipeRead(OsHandle h, void* buffer, std::uint32_t n, std::uint32_t* got, OsHandle wake) {
    *got = 0;
    int slot;
    if (!EnterWait(Wake(wake), &slot)) {
        LeaveWait(Wake(wake), slot);
        return false;
    }
    DWORD read = 0;
    BOOL ok = ReadFile(H(h), buffer, n, &read, nullptr);
    LeaveWait(Wake(wake), slot);
    *got = read;
    return ok != 0;
}

bool PipeWrite(OsHandle h, const void* data, std::uint32_t n, std::uint32_t* written, OsHandle wake) {
    *written = 0;
    int slot;
    if (!EnterWait(Wake(wake), &slot)) {
        LeaveWait(Wake(wake), slot);
        return false;
    }
    DWORD w = 0;
    BOOL ok = WriteFile(H(h), data, n, &w, nullptr);
    LeaveWait(Wake(wake), slot);
    *written = w;
    return ok != 0;
}

bool PipeWriteGather(OsHandle h, const void* head, std::uint32_t headSize, const void* body, std::uint32_t bodySize,
                     std::uint32_t* written, OsHandle wake) {
    // A pipe has no gathering write: the head and as much of the body as
    // fits go through one small buffer, the body's rest in a second write.
    constexpr std::uint32_t kJoined = 4096;
    *written = 0;
    if (headSize > kJoined) return false;
    std::uint8_t joined[kJoined];
    const std::uint32_t first = bodySize < kJoined - headSize ? bodySize : kJoined - headSize;
    std::memcpy(joined, head, headSize);
    if (first > 0) std::memcpy(joined + headSize, body, first);
    std::uint32_t w = 0;
    const bool ok = PipeWrite(h, joined, headSize + first, &w, wake);
    *written = w;
    if (!ok || w != headSize + first || first == bodySize) return ok;
    const bool rest = PipeWrite(h, static_cast<const std::uint8_t*>(body) + first, bodySize - first, &w, wake);
    *written += w;
    return rest;
}

// An anonymous pipe cannot be asked how much room it has, and its flush
// waits for the reader: every frame goes the way that may wait.
NoWaitWrite PipeWriteGatherNoWait(OsHandle h, const void*, std::uint32_t, const void*, std::uint32_t) {
    return h ? NoWaitWrite::WouldWait : NoWaitWrite::Failed;
}

void PipeFlush(OsHandle h, OsHandle wake) {
    // It waits until the reader has taken everything: a wait like a write's.
    int slot;
    if (EnterWait(Wake(wake), &slot)) FlushFileBuffers(H(h));
    LeaveWait(Wake(wake), slot);
}

void HandleClose(OsHandle h) {
    if (h) CloseHandle(H(h));
}

bool HandleDuplicateNonInheritable(OsHandle h, OsHandle* dup) {
    HANDLE out = nullptr;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, H(h), self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
    *dup = O(out);
    return true;
}

// ---------------------------------------------------------------- processes
std::uint32_t ExecutablePath(char* buffer, std::uint32_t size) { return GetModuleFileNameA(nullptr, buffer, size); }

char PathSeparator() { return '\\'; }

namespace {
// An attribute list that names the only handles the new process inherits.
class InheritList {
public:
    InheritList(HANDLE a, HANDLE b, HANDLE c) {
        // Each handle once: the list refuses duplicates.
        for (HANDLE h : {a, b, c}) {
            bool seen = false;
            for (DWORD i = 0; i < count_; ++i) seen = seen || handles_[i] == h;
            if (h && !seen) handles_[count_++] = h;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return;
        auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(LocalAlloc(LMEM_FIXED, size));
        if (!list) return;
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            LocalFree(list);
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, count_ * sizeof(HANDLE),
                                       nullptr, nullptr))
            Release();
    }
    ~InheritList() { Release(); }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

private:
    void Release() {
        if (!list_) return;
        DeleteProcThreadAttributeList(list_);
        LocalFree(list_);
        list_ = nullptr;
    }
    HANDLE handles_[3] = {};
    DWORD count_ = 0;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The answers with which a system refuses the handle list itself.
bool RefusesHandleList(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE || error == ERROR_NOT_SUPPORTED;
}

// A kept process: the process and the job that holds it and what it starts.
struct KeptProcess {
    HANDLE process;
    HANDLE job;  // none when the process could not be put in one
};

KeptProcess* Kept(OsHandle h) { return reinterpret_cast<KeptProcess*>(h); }

// A job that ends everything in it when its last handle goes.
HANDLE NewKillingJob() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}
}  // namespace

bool ProcessLaunch(const char* path, const char* commandLine, OsHandle stdIn, OsHandle stdOut, OsHandle stdErr,
                   OsHandle* process) {
    if (process) *process = kNoHandle;
    if (FaultHit(Fault::Process)) return false;
    KeptProcess* kept = nullptr;
    if (process) {
        kept = static_cast<KeptProcess*>(LocalAlloc(LPTR, sizeof(KeptProcess)));
        if (!kept) return false;
    }
    // A kept process starts suspended, so that it is in its job before it
    // can start anything.
    const DWORD suspended = kept ? CREATE_SUSPENDED : 0;
    STARTUPINFOEXA si;
    ZeroMemory(&si, sizeof si);
    si.StartupInfo.cb = sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = H(stdIn);
    si.StartupInfo.hStdOutput = H(stdOut);
    si.StartupInfo.hStdError = H(stdErr);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    // CreateProcessA may write into the command line, so it gets a copy.
    char cmd[80];
    lstrcpynA(cmd, commandLine, sizeof cmd);
    // Inheritance stays on, but limited to the three standard handles: the
    // host's other inheritable handles stay out of the proxy.
    InheritList inherit(si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError);
    BOOL ok = FALSE;
    bool refused = true;
    if (inherit.Get()) {
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = inherit.Get();
        ok = CreateProcessA(path, cmd, nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT | suspended, nullptr,
                            nullptr, &si.StartupInfo, &pi);
        refused = !ok && RefusesHandleList(GetLastError());
    }
    if (refused) {
        // A system that cannot limit inheritance: the plain launch.
        si.StartupInfo.cb = sizeof si.StartupInfo;
        lstrcpynA(cmd, commandLine, sizeof cmd);
        ok = CreateProcessA(path, cmd, nullptr, nullptr, TRUE, suspended, nullptr, nullptr, &si.StartupInfo, &pi);
    }
    if (!ok) {
        if (kept) LocalFree(kept);
        return false;
    }
    if (kept) {
        // Without a job (a system that refuses one) only the process itself
        // can be ended.
        kept->job = NewKillingJob();
        if (kept->job && !AssignProcessToJobObject(kept->job, pi.hProcess)) {
            CloseHandle(kept->job);
            kept->job = nullptr;
        }
        kept->process = pi.hProcess;
        ResumeThread(pi.hThread);
        *process = reinterpret_cast<OsHandle>(kept);
    } else {
        CloseHandle(pi.hProcess);
    }
    CloseHandle(pi.hThread);
    return true;
}

void ProcessTerminate(OsHandle process) {
    if (process == kNoHandle) return;
    KeptProcess* k = Kept(process);
    if (k->job) TerminateJobObject(k->job, 1);
    TerminateProcess(k->process, 1);
}

bool ProcessEnded(OsHandle process) {
    return process == kNoHandle || WaitForSingleObject(Kept(process)->process, 0) == WAIT_OBJECT_0;
}

void ProcessRelease(OsHandle process) {
    if (process == kNoHandle) return;
    KeptProcess* k = Kept(process);
    ProcessTerminate(process);
    WaitForSingleObject(k->process, INFINITE);
    CloseHandle(k->process);
    if (k->job) CloseHandle(k->job);
    LocalFree(k);
}

bool ProcessIdRunning(std::uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

void ProcessLeaveGroup() {}

OsHandle StdInput() { return O(GetStdHandle(STD_INPUT_HANDLE)); }
OsHandle StdOutput() { return O(GetStdHandle(STD_OUTPUT_HANDLE)); }

void DetachStdHandles() {
    HANDLE in =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, in);
    HANDLE out =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
}

// ---------------------------------------------------------------- time
std::uint64_t MonotonicMicros() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<std::uint64_t>(c.QuadPart / f.QuadPart * 1000000 +
                                      c.QuadPart % f.QuadPart * 1000000 / f.QuadPart);
}

void SleepMillis(std::uint32_t ms) { Sleep(ms); }

}  // namespace orvan::platform
