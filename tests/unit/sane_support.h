// What the SANE layer's tests share: a private SANE configuration with the
// test backend alone, scanimage as the oracle, and PNM files read back.
// POSIX only: SANE is not there on Windows.
#pragma once

#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/pnm_header.h"

namespace orvan::test {

// A folder for SANE_CONFIG_DIR (mode 0755, as SANE's config reader wants a
// readable folder) holding dll.conf = test and a test.conf whose scan area
// is large enough for A4. Removed by the destructor. The system's /etc is
// never read: the variable names this folder alone.
class SaneConfig {
public:
    SaneConfig() {
        char name[] = "/tmp/orvan-sane-XXXXXX";
        if (!mkdtemp(name)) return;
        dir_ = name;
        chmod(name, 0755);
        ok_ = Write("dll.conf", "test\n") && Write("test.conf", "number_of_devices 2\ngeometry_max 300\n");
    }
    ~SaneConfig() {
        if (dir_.empty()) return;
        unlink((dir_ + "/dll.conf").c_str());
        unlink((dir_ + "/test.conf").c_str());
        rmdir(dir_.c_str());
    }
    SaneConfig(const SaneConfig&) = delete;
    SaneConfig& operator=(const SaneConfig&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Dir() const { return dir_; }
    // Names this folder for libsane in this process and its children.
    void Use() const { setenv("SANE_CONFIG_DIR", dir_.c_str(), 1); }

private:
    bool Write(const char* file, const char* text) {
        FILE* f = std::fopen((dir_ + "/" + file).c_str(), "w");
        if (!f) return false;
        bool ok = std::fputs(text, f) >= 0;
        return std::fclose(f) == 0 && ok;
    }
    std::string dir_;
    bool ok_ = false;
};

// The test backend stays mapped past sane_exit (which unloads it), so that
// a leak report at the program's end can name it (support/libsane_leaks.cpp).
inline void KeepTestBackendLoaded() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane/", "/usr/lib/i386-linux-gnu/sane/"}) {
        if (dlopen((std::string(dir) + "libsane-test.so.1").c_str(), RTLD_NOW | RTLD_LOCAL)) return;
    }
}

// Runs a program with args (no shell), returns its standard output and
// exit code: -1 when it could not run or was killed, kTimedOut when it had
// not ended after timeoutSeconds (it is killed then). With whole: once its
// output is whole and it has not ended two seconds later, it is killed and
// the result is 0.
inline constexpr int kTimedOut = -2;
inline int RunProgram(const std::string& path, const std::vector<std::string>& args, std::vector<std::uint8_t>* out,
                      int timeoutSeconds = 60, bool (*whole)(const std::vector<std::uint8_t>&) = nullptr) {
    out->clear();
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    time_t deadline = time(nullptr) + timeoutSeconds, wholeSince = 0;
    bool timedOut = false, eof = false, killedWhole = false;
    std::uint8_t buf[65536];
    for (;;) {
        if (!eof) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) out->insert(out->end(), buf, buf + n);
                if (n == 0 || (n < 0 && errno != EINTR)) eof = true;
                if (n > 0 && whole && wholeSince == 0 && whole(*out)) wholeSince = time(nullptr);
            }
        } else {
            usleep(10000);
        }
        if (wholeSince != 0 && time(nullptr) > wholeSince + 2) {
            killedWhole = true;
            kill(pid, SIGKILL);
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Ended: whatever is still in the pipe is the rest of its output.
            ssize_t n;
            while (!eof && (n = read(fds[0], buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + n);
            close(fds[0]);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (time(nullptr) > deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (killedWhole) return 0;
    if (timedOut) return kTimedOut;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether file is a whole binary PNM: its header and every raster byte it
// announces.
inline bool WholePnm(const std::vector<std::uint8_t>& file) {
    host::PnmHeader h;
    if (!host::ReadPnmHeader(file, &h) || h.width == 0 || h.height == 0) return false;
    const std::uint64_t sample = h.maxval > 255 ? 2 : 1;
    const std::uint64_t row =
        h.kind == '4' ? (std::uint64_t{h.width} + 7) / 8 : std::uint64_t{h.width} * (h.kind == '6' ? 3 : 1) * sample;
    return file.size() - h.rasterAt == row * h.height;
}

// scanimage as the oracle. It is itself a process that libsane's test
// backend can leave hanging in sane_exit (docs/sane.md), after it has
// written its page: a page that is whole counts once scanimage has had two
// seconds to end. One that has not ended, its page not whole, after 20 s
// is killed and run again, up to three times in all.
inline int RunScanimage(const std::vector<std::string>& args, std::vector<std::uint8_t>* out) {
    int rc = kTimedOut;
    for (int attempt = 0; attempt < 3 && rc == kTimedOut; ++attempt) {
        rc = RunProgram("/usr/bin/scanimage", args, out, 20, WholePnm);
    }
    return rc;
}

// A binary PNM (P4, P5 or P6) as scanimage writes it.
struct Pnm {
    char kind = 0;  // '4', '5' or '6'
    int width = 0, height = 0, maxval = 1;
    std::vector<std::uint8_t> data;  // the raster, as in the file
};

inline bool ParsePnm(const std::vector<std::uint8_t>& file, Pnm* pnm) {
    host::PnmHeader h;
    if (!host::ReadPnmHeader(file, &h)) return false;
    pnm->kind = h.kind;
    pnm->width = static_cast<int>(h.width);
    pnm->height = static_cast<int>(h.height);
    pnm->maxval = static_cast<int>(h.maxval);
    pnm->data.assign(file.begin() + static_cast<std::ptrdiff_t>(h.rasterAt), file.end());
    return true;
}

}  // namespace orvan::test

#endif  // _WIN32
