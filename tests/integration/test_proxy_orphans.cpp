// A host that dies without DriverClose while its proxy is inside a long call
// (an answer delayed a minute, as a back-end stuck in a scanner call): the
// proxy must not live on holding the device. The host is this test program
// started again for one test, which opens a session, gets its proxy busy and
// ends at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

constexpr char kHostFd[] = "ORVAN_TEST_ORPHAN_HOST_FD";

using ProxyOrphans = ProxyHost;

#if defined(__linux__)
// This process's proxy (a child whose program is QelTwnPa.exe); 0 if none.
long ProxyChild() {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    long found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char exe[1024];
        const ssize_t m = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (m <= 0) continue;
        exe[m] = 0;
        const std::string path(exe);
        if (path.size() < 13 || path.compare(path.size() - 13, 13, "/QelTwnPa.exe") != 0) continue;
        std::FILE* f = std::fopen((base + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        long ppid = -1;
        while (std::fgets(line, sizeof line, f)) std::sscanf(line, "PPid: %ld", &ppid);
        std::fclose(f);
        if (ppid == getpid()) found = std::atol(e->d_name);
    }
    closedir(d);
    return found;
}

bool Alive(long pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
    // A zombie has ended; only its parent's reaping is left.
    char state = 0;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        std::fscanf(f, "%*d %*s %c", &state);
        std::fclose(f);
    }
    return state != 'Z';
}

// The dying host: only when started by the test below.
TEST_F(ProxyOrphans, HostPart) {
    const char* fdText = std::getenv(kHostFd);
    if (!fdText) GTEST_SKIP() << "the host that AProxyEndsWithItsHost starts";
    Start();
    const std::uint32_t sub = 9;
    ProxyEnv("ORVAN_PROXY_ANSWER_DELAY_MS", "60000@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    SendGranted(StatusRequest(sub, NextSeq()));
    // The proxy takes the request and goes into its long answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long pid = ProxyChild();
    const std::string text = std::to_string(pid) + "\n";
    (void)!write(std::atoi(fdText), text.data(), text.size());
    _exit(0);  // no DriverClose: the host is gone
}

TEST(ProxyOrphansOf, AProxyEndsWithItsHost) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    char self[1024];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        const int keep = dup(fds[1]);  // without close-on-exec
        setenv(kHostFd, std::to_string(keep).c_str(), 1);
        execl(self, self, "--gtest_filter=ProxyOrphans.HostPart", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char text[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << "the host never told its proxy";
    ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
    close(fds[0]);
    const long proxy = std::atol(text);
    int status = 0;
    waitpid(host, &status, 0);
    const auto died = std::chrono::steady_clock::now();
    ASSERT_GT(proxy, 0) << "the host found no proxy";
    while (Alive(proxy) && std::chrono::steady_clock::now() - died < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died);
    std::printf("the proxy ended %lld ms after its host\n", static_cast<long long>(took.count()));
    const bool alive = Alive(proxy);
    if (alive) kill(static_cast<pid_t>(proxy), SIGKILL);
    EXPECT_FALSE(alive) << "the proxy outlived its host by 30 s";
}
#endif

}  // namespace
}  // namespace orvan::test
