/*
 * Takes thread CPU times from the kernel's per-thread clocks and the thread list and resident size
 * from /proc, and moves pipe bytes with bare read and write calls. The CPU figures are running
 * totals, so a caller takes one before and one after and subtracts. A figure that cannot be had
 * comes back as 0 or an empty map, while the pipe calls report failure.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "os.h"

namespace orvan::bench {

namespace {
// The platform's handles hold fd + 1.
int Fd(platform::OsHandle h) { return static_cast<int>(h) - 1; }

std::uint64_t Nanos(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The CPU clock of any thread of the process, as pthread_getcpuclockid
// makes it from a thread id.
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }
}  // namespace

std::uint64_t ThisThreadCpuNanos() { return Nanos(CLOCK_THREAD_CPUTIME_ID); }

ThreadTimes OtherThreadsCpu() {
    ThreadTimes out;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        const long tid = strtol(e->d_name, nullptr, 10);
        // The entries "." and ".." parse as 0 and drop out here.
        if (tid <= 0 || tid == self) continue;
        // A thread that ended after it was listed has no clock any more and is stored as 0, which
        // CpuSince adds as nothing.
        out[static_cast<std::uint64_t>(tid)] = Nanos(ThreadClock(static_cast<pid_t>(tid)));
    }
    closedir(d);
    return out;
}

std::uint64_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    // statm counts pages: 2560 resident pages of 4096 bytes are 10 MiB.
    return n == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::int64_t RawRead(platform::OsHandle h, void* buffer, std::uint32_t n) {
    for (;;) {
        const ssize_t r = read(Fd(h), buffer, n);
        if (r >= 0) return r;
        // A signal that interrupts the read before any byte came is no failure; the read is
        // repeated.
        if (errno != EINTR) return -1;
    }
}

bool RawWrite(platform::OsHandle h, const void* data, std::uint32_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t r = write(Fd(h), p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pipe may take only part of the data, so the rest goes out in the next pass.
        p += r;
        n -= static_cast<std::uint32_t>(r);
    }
    return true;
}

}  // namespace orvan::bench
