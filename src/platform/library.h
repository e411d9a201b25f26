// The driver loaded the way a host engine loads it, by path at run time and
// unloaded at the end: the host simulator's engine and the remote-desktop
// plug-in both hold one.
#pragma once

#include <string>

#include "platform/platform.h"

namespace orvan::platform {

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { Close(); }

    bool Open(const std::string& path, std::string* error) {
        Close();
        char why[256] = {};
        handle_ = LibraryOpen(path.c_str(), why, sizeof why);
        if (!handle_ && error) *error = why;
        return handle_ != nullptr;
    }
    void* Symbol(const char* name) const { return LibrarySymbol(handle_, name); }
    void Close() {
        LibraryClose(handle_);
        handle_ = nullptr;
    }
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// The driver's file name on this system.
inline const char* DriverFileName() {
#if defined(_WIN32)
    return "orvan.dll";
#else
    return "liborvan.so";
#endif
}

}  // namespace orvan::platform
