// POSIX backend: libraries loaded and unloaded by their loader.
#include <dlfcn.h>

#include <cstdio>

#include "platform/platform.h"

namespace orvan::platform {

void* LibraryOpen(const char* path, char* error, std::size_t errorSize) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library && error && errorSize > 0) {
        const char* why = dlerror();
        std::snprintf(error, errorSize, "%s", why ? why : "dlopen failed");
    }
    return library;
}

void LibraryClose(void* library) {
    if (library) dlclose(library);
}

}  // namespace orvan::platform
