// Windows backend: libraries loaded and unloaded by their loader.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace orvan::platform {

void* LibraryOpen(const char* path, char* error, std::size_t errorSize) {
    void* library = reinterpret_cast<void*>(LoadLibraryA(path));
    if (!library && error && errorSize > 0)
        std::snprintf(error, errorSize, "LoadLibraryA failed with error %lu", GetLastError());
    return library;
}

void LibraryClose(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace orvan::platform
