#include "library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace orvan::host {

Library::~Library() { Close(); }

#if defined(_WIN32)
bool Library::Open(const std::string& path, std::string* error) {
    Close();
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (!handle_ && error) *error = "LoadLibraryA failed with error " + std::to_string(GetLastError());
    return handle_ != nullptr;
}
void* Library::Symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}
void Library::Close() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}
std::string ProgramFolder() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string p(buf, n);
    auto pos = p.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : p.substr(0, pos + 1);
}
const char* DriverFileName() { return "orvan.dll"; }
#else
bool Library::Open(const std::string& path, std::string* error) {
    Close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_ && error) *error = dlerror();
    return handle_ != nullptr;
}
void* Library::Symbol(const char* name) const { return dlsym(handle_, name); }
void Library::Close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}
std::string ProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<size_t>(n));
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? std::string() : p.substr(0, pos + 1);
}
const char* DriverFileName() { return "liborvan.so"; }
#endif

}  // namespace orvan::host
