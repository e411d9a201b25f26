// Processes that scan through the SANE layer and end: each must be gone
// within a second of its scan, every time. Half of them cancel a page
// halfway, which is when libsane's test backend ends its reader thread by
// cancelling it (see docs/sane.md).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sane_support.h"

namespace orvan::test {
namespace {

std::string BesideThisProgram(const char* name) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string self(path, std::size_t(n));
    return self.substr(0, self.rfind('/') + 1) + name;
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Cycle {
    int exitCode = -1;       // -1: killed or never ended
    double endSeconds = -1;  // from "scanned" to the process's end
    bool scanned = false;
};

// Runs one child; gives it 10 s to end before it is killed.
Cycle RunCycle(const std::string& path, const std::vector<std::string>& args) {
    Cycle c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    pid_t pid = fork();
    if (pid < 0) return c;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string said;
    char buf[64];
    ssize_t n;
    while (said.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, n);
    double from = Now();
    c.scanned = said == "scanned\n";
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (Now() - from > 10) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[0]);
            return c;
        }
        usleep(1000);
    }
    c.endSeconds = Now() - from;
    close(fds[0]);
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

TEST(SaneStress, ThreeHundredProxyLikeProcessesEachEndWithinASecond) {
    SaneConfig config;
    ASSERT_TRUE(config.Ok());
    config.Use();
    // ThreadSanitizer sleeps a second at every exit by default (to catch
    // races at exit); that second is its own, not the child's end.
    std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
    setenv("TSAN_OPTIONS", (tsan + " atexit_sleep_ms=0").c_str(), 1);
    const std::string child = BesideThisProgram("sane_cycle");
    int fallbacks = 0;
    double slowest = 0;
    for (int i = 0; i < 300; ++i) {
        // Even cycles: a small page read to its end; odd: a page larger
        // than the backend's pipe, cancelled halfway.
        std::vector<std::string> args = i % 2 == 0 ? std::vector<std::string>{"Color", "100", "30", "30", "1"}
                                                   : std::vector<std::string>{"Color", "150", "100", "100", "0"};
        Cycle c = RunCycle(child, args);
        ASSERT_TRUE(c.scanned) << "cycle " << i << " did not scan (exit " << c.exitCode << ")";
        ASSERT_GE(c.endSeconds, 0) << "cycle " << i << " did not end within 10 s";
        EXPECT_LT(c.endSeconds, 1.0) << "cycle " << i;
        // 3: sane_exit did not come back and the child took the immediate
        // exit; it ended in time, but libsane had wedged it.
        ASSERT_TRUE(c.exitCode == 0 || c.exitCode == 3) << "cycle " << i << " exit " << c.exitCode;
        if (c.exitCode == 3) ++fallbacks;
        if (c.endSeconds > slowest) slowest = c.endSeconds;
    }
    EXPECT_EQ(fallbacks, 0) << "children that libsane left wedged at their end";
    std::printf("slowest end: %.3f s, immediate exits: %d\n", slowest, fallbacks);
}

}  // namespace
}  // namespace orvan::test

#endif  // _WIN32
