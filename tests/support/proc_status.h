// One figure of the test process's /proc/self/status in KiB ("VmRSS",
// "VmSize", ...); -1 where it cannot be told.
#pragma once

#include <cstdio>
#include <cstring>

namespace orvan::test {

inline long ProcStatusKiB(const char* field) {
#if defined(__linux__)
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    const std::size_t n = std::strlen(field);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':' && std::sscanf(line + n + 1, "%ld", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
#else
    (void)field;
    return -1;
#endif
}

}  // namespace orvan::test
