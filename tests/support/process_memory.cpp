/*
 * Each figure has two implementations, chosen at compile time: one asks the Win32 process calls,
 * the other reads status text and walks the proxy processes, and both keep -1 for no reading.
 */
#include "process_memory.h"

#if defined(_WIN32)

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>

namespace orvan::test {

long ResidentKiB() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return -1;
    // Divided before the cast because long has 32 bits on Windows: 3 GiB in bytes would not fit,
    // its 3145728 KiB does.
    return static_cast<long>(c.WorkingSetSize / 1024);
}

long ChildProxyPeakKiB() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    long peak = -1;
    PROCESSENTRY32 e{};
    // Process32First fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
        if (e.th32ParentProcessID != self || _stricmp(e.szExeFile, "QelTwnPa.exe") != 0) continue;
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        // A process may have ended since the snapshot, so one that cannot be opened is passed
        // over.
        if (!p) continue;
        PROCESS_MEMORY_COUNTERS c{};
        c.cb = sizeof c;
        if (K32GetProcessMemoryInfo(p, &c, sizeof c) && static_cast<long>(c.PeakWorkingSetSize / 1024) > peak)
            peak = static_cast<long>(c.PeakWorkingSetSize / 1024);
        CloseHandle(p);
    }
    CloseHandle(snap);
    return peak;
}

}  // namespace orvan::test

#else

#include "proc_status.h"
#include "proxy_processes.h"

namespace orvan::test {

long ResidentKiB() { return ProcStatusKiB("VmRSS"); }

long ChildProxyPeakKiB() {
    long peak = -1;
    const long self = ThisProcess();
    ForEachProxyProcess(true, [&](const ProxyProcess& p) {
        // The largest single child counts, not the sum: 9000 and 12000 give 12000.
        if (p.parent == self && p.peakKiB > peak) peak = p.peakKiB;
    });
    return peak;
}

}  // namespace orvan::test

#endif
