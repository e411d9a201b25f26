// System libraries by full path, and global memory blocks.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace orvan::platform {

namespace {
HANDLE H(OsHandle h) { return reinterpret_cast<HANDLE>(h); }
OsHandle O(HANDLE h) { return reinterpret_cast<OsHandle>(h); }
}  // namespace

OsHandle SystemLibraryLoad(SystemFolder folder, const char* name, char* path, std::uint32_t pathSize) {
    char full[MAX_PATH];
    UINT n =
        folder == SystemFolder::System ? GetSystemDirectoryA(full, MAX_PATH) : GetWindowsDirectoryA(full, MAX_PATH);
    const std::size_t nameLen = std::strlen(name);
    if (n == 0 || n + 1 + nameLen >= MAX_PATH) return kNoHandle;
    if (full[n - 1] != '\\') full[n++] = '\\';
    std::memcpy(full + n, name, nameLen + 1);
    if (path && pathSize > 0) lstrcpynA(path, full, static_cast<int>(pathSize));
    if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) return kNoHandle;
    // The current folder leaves the search for every later load too (the
    // libraries that this one loads by bare name), and the library's own
    // dependencies are looked for beside it first.
    SetDllDirectoryA("");
    return O(LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* SystemLibrarySymbol(OsHandle library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(H(library)), name));
}

void SystemLibraryFree(OsHandle library) {
    if (library) FreeLibrary(static_cast<HMODULE>(H(library)));
}

OsHandle MovableAlloc(std::size_t bytes) {
    if (FaultHit(Fault::Heap)) return kNoHandle;
    return O(GlobalAlloc(GHND, bytes == 0 ? 1 : bytes));
}

void* MovableLock(OsHandle block) { return block ? GlobalLock(H(block)) : nullptr; }
void MovableUnlock(OsHandle block) {
    if (block) GlobalUnlock(H(block));
}
void MovableFree(OsHandle block) {
    if (block) GlobalFree(H(block));
}
std::size_t MovableSize(OsHandle block) { return block ? GlobalSize(H(block)) : 0; }

}  // namespace orvan::platform
