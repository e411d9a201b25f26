// Windows backend: shared libraries and the ends of a process.
#include <windows.h>

#include "platform/platform.h"

namespace orvan::platform {

void* LibraryLoad(const char* name) { return reinterpret_cast<void*>(LoadLibraryA(name)); }

void* LibrarySymbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void PrepareThreadCancellation() {}

void ProcessExitNow(int code) {
    // TerminateProcess, unlike ExitProcess, runs no DLL detach code.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) Sleep(INFINITE);
}

}  // namespace orvan::platform
