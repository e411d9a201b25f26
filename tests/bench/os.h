// What the benchmarks need of the system beyond the platform seam: the
// proxies' environment, per-thread CPU time, resident memory, and plain
// one-call pipe reads and writes for the ideals.
#pragma once

#include <cstdint>
#include <map>

#include "platform/platform.h"

namespace orvan::bench {

// CPU time (user and system) of the calling thread, in nanoseconds.
std::uint64_t ThisThreadCpuNanos();
// CPU time of every other thread of this process, by thread id.
using ThreadTimes = std::map<std::uint64_t, std::uint64_t>;
ThreadTimes OtherThreadsCpu();
// What the threads in after spent since before (a new thread from zero).
inline std::uint64_t CpuSince(const ThreadTimes& before, const ThreadTimes& after) {
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : after) {
        auto it = before.find(tid);
        const std::uint64_t from = it == before.end() ? 0 : it->second;
        if (t > from) sum += t - from;
    }
    return sum;
}

// Memory of this process that is resident now, in bytes.
std::uint64_t ResidentBytes();

// One read of at most n bytes: the bytes read, 0 at end, -1 on failure.
std::int64_t RawRead(platform::OsHandle h, void* buffer, std::uint32_t n);
// All n bytes in as few writes as the system takes.
bool RawWrite(platform::OsHandle h, const void* data, std::uint32_t n);

}  // namespace orvan::bench
