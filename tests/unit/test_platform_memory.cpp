// The available-memory figure that bounds a request's announced size: what
// the system reports as available, also when it is read from the cache.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdio>
#endif

namespace orvan {
namespace {

#if defined(_WIN32)
std::uint64_t SystemFigure() {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    return GlobalMemoryStatusEx(&ms) ? ms.ullAvailPhys : 0;
}
#else
// MemAvailable as the kernel reports it, read here on its own.
std::uint64_t SystemFigure() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
    std::fclose(f);
    return static_cast<std::uint64_t>(kb) * 1024;
}
#endif

TEST(AvailableMemory, IsWhatTheSystemReportsAvailable) {
    // Other programs change the figure meanwhile; a quarter of a GiB is far
    // less than what a wrong figure (free memory alone, say) is off by.
    constexpr double kSlack = 256.0 * 1024 * 1024;
    for (int i = 0; i < 3; ++i) {
        std::uint64_t ours = 0;
        ASSERT_TRUE(platform::AvailablePhysicalMemory(&ours));
        const std::uint64_t system = SystemFigure();
        ASSERT_GT(system, 0u);
        EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(system), kSlack) << "reading " << i;
        // Past the cache's life, the next reading is a fresh one.
        platform::SleepMillis(150);
    }
}

}  // namespace
}  // namespace orvan
