// Entries of a /proc folder: a process's descriptors or threads, counted
// before and after the driver runs to find what it left behind.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace orvan::test {

inline std::size_t CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return 0;
    std::size_t n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

}  // namespace orvan::test
