#include "scanimage_check.h"

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace orvan::host {

bool SameRaster(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height || a.bitsPerPixel != b.bitsPerPixel ||
        a.data.size() != b.data.size())
        return false;
    const std::size_t row = (std::size_t(a.width) * a.bitsPerPixel + 7) / 8;
    const unsigned spare = static_cast<unsigned>(row * 8 - std::size_t(a.width) * a.bitsPerPixel);
    const std::uint8_t last = static_cast<std::uint8_t>(0xFF << spare);
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        const std::uint8_t mask = row && i % row == row - 1 ? last : 0xFF;
        if ((a.data[i] & mask) != (b.data[i] & mask)) return false;
    }
    return true;
}

#ifdef _WIN32
bool RunScanimage(const ScanimageScan&, Raster*, std::string* error) {
    *error = "scanimage runs on Linux only";
    return false;
}
#else
namespace {
std::string Num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
}  // namespace

bool RunScanimage(const ScanimageScan& s, Raster* page, std::string* error) {
    double w = 210, h = 297;
    if (s.paper == 3) {
        w = 215.9;
        h = 279.4;
    } else if (s.paper == 5) {
        w = 148;
        h = 210;
    }
    // The proxy chose the modes by these names for the test backend.
    std::vector<std::string> args = {"scanimage",    "-d",
                                     s.device,       "--format=pnm",
                                     "--mode",       s.pixelType == 2 ? "Color" : "Gray",
                                     "--depth",      s.pixelType == 0 ? "1" : "8",
                                     "--resolution", Num(s.dpi),
                                     "-l",           "0",
                                     "-t",           "0",
                                     "-x",           Num(w),
                                     "-y",           Num(h)};
    for (const auto& [k, v] : s.options) args.push_back("--" + k + "=" + v);
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "no pipe";
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        *error = "cannot start scanimage";
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("scanimage", argv.data());
        _exit(127);
    }
    close(fds[1]);
    // libsane's test backend can leave scanimage hanging in sane_exit after
    // it wrote the whole page: a page that reads whole is taken, and the
    // process ended here.
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    bool whole = false;
    const time_t deadline = time(nullptr) + 120;
    while (!whole && time(nullptr) < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        Raster probe;
        whole = RasterFromPnm(out, &probe);
    }
    close(fds[0]);
    int status = 0;
    if (whole || time(nullptr) >= deadline) {
        if (waitpid(pid, &status, WNOHANG) != pid) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *error =
                WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "scanimage is not installed" : "scanimage failed";
            return false;
        }
    }
    if (!RasterFromPnm(out, page)) {
        *error = "scanimage wrote no page this reads";
        return false;
    }
    return true;
}
#endif

}  // namespace orvan::host
