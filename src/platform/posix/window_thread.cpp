// POSIX has no system libraries of the Windows kind, no global memory blocks
// and no windows: everything here answers "not available".
#include "platform/platform.h"

namespace orvan::platform {

OsHandle SystemLibraryLoad(SystemFolder, const char*, char* path, std::uint32_t pathSize) {
    if (path && pathSize > 0) path[0] = 0;
    return kNoHandle;
}
void* SystemLibrarySymbol(OsHandle, const char*) { return nullptr; }
void SystemLibraryFree(OsHandle) {}

OsHandle MovableAlloc(std::size_t) { return kNoHandle; }
void* MovableLock(OsHandle) { return nullptr; }
void MovableUnlock(OsHandle) {}
void MovableFree(OsHandle) {}
std::size_t MovableSize(OsHandle) { return 0; }

WindowThread* WindowThreadStart(MessageFilter, void*) { return nullptr; }
OsHandle WindowThreadWindow(const WindowThread*) { return kNoHandle; }
bool WindowThreadRun(WindowThread*, WindowTask, void*, std::uintptr_t) { return false; }
bool WindowThreadPost(WindowThread*, WindowTask, void*, std::uintptr_t) { return false; }
void WindowThreadTimer(WindowThread*, std::uint32_t) {}
void WindowThreadStop(WindowThread*) {}
bool WindowUsable(OsHandle) { return false; }

}  // namespace orvan::platform
