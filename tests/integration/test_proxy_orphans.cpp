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
#elif defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

#include "integration/support/proxy_fixture.h"
#include "support/proxy_processes.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

using ProxyOrphans = ProxyHost;

// This process's proxy (a child of it whose program is QelTwnPa.exe); 0
// if none.
#if defined(__linux__)
long ProxyChild() {
    long found = 0;
    ForEachProxyProcess(true, [&](const ProxyProcess& p) {
        if (p.parent == ThisProcess()) found = p.pid;
    });
    return found;
}
#elif defined(_WIN32)
long ProxyChild() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    long found = 0;
    for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
        if (e.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiA(e.szExeFile, "QelTwnPa.exe") == 0)
            found = static_cast<long>(e.th32ProcessID);
    CloseHandle(snap);
    return found;
}
#endif

#if defined(__linux__) || defined(_WIN32)
// Set in the dying host's environment by the test below. On Linux it names
// the descriptor where the host tells its proxy's id; on Windows the host
// tells it as its exit code (ids there are multiples of 4, so no failure's
// code is one).
constexpr char kHostTell[] = "ORVAN_TEST_ORPHAN_HOST_TELL";

// The dying host: only when started by the test below.
TEST_F(ProxyOrphans, HostPart) {
    const char* where = std::getenv(kHostTell);
    if (!where) GTEST_SKIP() << "the host that AProxyEndsWithItsHost starts";
    Start();
    const std::uint32_t sub = 9;
    ProxyEnv("ORVAN_PROXY_ANSWER_DELAY_MS", "60000@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    SendGranted(StatusRequest(sub, NextSeq()));
    // The proxy takes the request and goes into its long answer. A list of
    // processes can lag behind a start a little (under wine): looked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long proxy = ProxyChild();
    for (int i = 0; i < 100 && proxy == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        proxy = ProxyChild();
    }
    // No DriverClose: the host is gone.
#if defined(__linux__)
    const std::string text = std::to_string(proxy) + "\n";
    (void)!write(std::atoi(where), text.data(), text.size());
    _exit(0);
#else
    ExitProcess(static_cast<UINT>(proxy));
#endif
}
#endif

#if defined(__linux__)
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
        setenv(kHostTell, std::to_string(keep).c_str(), 1);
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
#elif defined(_WIN32)
TEST(ProxyOrphansOf, AProxyEndsWithItsHost) {
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    SetEnvironmentVariableA(kHostTell, "1");
    std::string commandLine = std::string("\"") + self + "\" --gtest_filter=ProxyOrphans.HostPart";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessA(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA(kHostTell, nullptr);
    ASSERT_TRUE(started);
    CloseHandle(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0) << "the host did not end";
    DWORD proxy = 0;
    GetExitCodeProcess(pi.hProcess, &proxy);
    CloseHandle(pi.hProcess);
    const auto died = std::chrono::steady_clock::now();
    ASSERT_TRUE(proxy != 0 && proxy % 4 == 0) << "the host found no proxy (it ended with " << proxy << ")";
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, proxy);
    bool alive = false;
    if (h) {
        alive = WaitForSingleObject(h, 30000) != WAIT_OBJECT_0;
        if (alive) TerminateProcess(h, 1);
        CloseHandle(h);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died);
    std::printf("the proxy ended %lld ms after its host\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(alive) << "the proxy outlived its host by 30 s";
}
#endif

}  // namespace
}  // namespace orvan::test
