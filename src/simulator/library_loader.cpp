/*
 * Finds the folder that holds the running program's file by asking the system for that file's path
 * and cutting it after the last separator.
 */
#include "library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace orvan::host {

#if defined(_WIN32)
std::string ProgramFolder() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string p(buf, n);
    auto pos = p.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : p.substr(0, pos + 1);
}
#else
std::string ProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A failed or empty read gives an empty folder. readlink writes no terminator, so the string
    // is built from the length.
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<size_t>(n));
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? std::string() : p.substr(0, pos + 1);
}
#endif

}  // namespace orvan::host
