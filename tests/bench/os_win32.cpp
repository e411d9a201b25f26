/*
 * Takes CPU times from GetThreadTimes, finds the process's threads in a system snapshot, and moves
 * pipe bytes with synchronous ReadFile and WriteFile. Thread times are running totals that callers
 * subtract, and a failed query yields 0 or leaves the thread out.
 */
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "os.h"

namespace orvan::bench {

namespace {
HANDLE H(platform::OsHandle h) { return reinterpret_cast<HANDLE>(h); }

std::uint64_t Nanos(const FILETIME& t) {
    // FILETIME counts 100 ns units in two 32-bit halves; 100,000 units become 10,000,000 ns, or 10
    // ms.
    return ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100u;
}

std::uint64_t ThreadCpu(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
    return Nanos(kernel) + Nanos(user);
}
}  // namespace

std::uint64_t ThisThreadCpuNanos() { return ThreadCpu(GetCurrentThread()); }

ThreadTimes OtherThreadsCpu() {
    ThreadTimes out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    THREADENTRY32 e;
    // Thread32First fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    const DWORD pid = GetCurrentProcessId(), self = GetCurrentThreadId();
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        // A thread snapshot covers the whole system, whatever process id is passed, so the owner
        // is compared here.
        if (e.th32OwnerProcessID != pid || e.th32ThreadID == self) continue;
        HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID);
        if (!t) continue;
        out[e.th32ThreadID] = ThreadCpu(t);
        CloseHandle(t);
    }
    CloseHandle(snap);
    return out;
}

std::uint64_t ResidentBytes() {
    PROCESS_MEMORY_COUNTERS c;
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    return c.WorkingSetSize;
}

std::int64_t RawRead(platform::OsHandle h, void* buffer, std::uint32_t n) {
    DWORD got = 0;
    // A writer that closed its end shows up as a broken pipe, reported as 0 to match end of file
    // on POSIX.
    if (!ReadFile(H(h), buffer, n, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return got;
}

bool RawWrite(platform::OsHandle h, const void* data, std::uint32_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        DWORD w = 0;
        // Zero bytes written counts as failure, or the loop could spin forever.
        if (!WriteFile(H(h), p, n, &w, nullptr) || w == 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

}  // namespace orvan::bench
