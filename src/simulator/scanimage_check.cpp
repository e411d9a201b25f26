/*
 * Makes a reference page by running scanimage as a child process, and compares two rasters pixel
 * for pixel. ScanArgs turns the scan's settings into a command line. A flatbed page is read from
 * the child's standard output through a pipe, while a feeder page is looked up in a batch of files
 * made once per distinct command line. Both ways end in RasterFromPnm, which decides whether the
 * bytes make a page. On Windows the run fails with an error and only the comparison works.
 */
#include "scanimage_check.h"

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#endif

namespace orvan::host {

bool SameRaster(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height || a.bitsPerPixel != b.bitsPerPixel ||
        a.data.size() != b.data.size())
        return false;
    // Rows are packed to whole bytes. 10 pixels of 1 bit give row = 17 / 8 = 2 bytes, spare = 6
    // and last = 0xC0, so only the top two bits of the second byte count. When the pixels fill the
    // row, spare is 0 and nothing is masked.
    const std::size_t row = (std::size_t(a.width) * a.bitsPerPixel + 7) / 8;
    const unsigned spare = static_cast<unsigned>(row * 8 - std::size_t(a.width) * a.bitsPerPixel);
    const std::uint8_t last = static_cast<std::uint8_t>(0xFF << spare);
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        // A raster of zero width has row 0; testing it first keeps the modulo from dividing by
        // zero.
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

// The arguments of a scan, without its output.
std::vector<std::string> ScanArgs(const ScanimageScan& s) {
    // Millimetres, the unit of scanimage's -x and -y. Paper 3 is US Letter and 5 is A5; every
    // other value gets the A4 area.
    double w = 210, h = 297;
    if (s.paper == 3) {
        w = 215.9;
        h = 279.4;
    } else if (s.paper == 5) {
        w = 148;
        h = 210;
    }
    // Returns before mode, depth, resolution, area and feeder source are added, so the device's
    // own values hold unless an option sets them.
    if (s.deviceDefaults) {
        std::vector<std::string> args = {"scanimage", "-d", s.device, "--format=pnm"};
        for (const auto& [k, v] : s.options) args.push_back("--" + k + "=" + v);
        return args;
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
    // The test backend's feeder, as the proxy's CAP_FEEDERENABLED picks it.
    if (s.feeder) args.push_back("--source=Automatic Document Feeder");
    return args;
}

// A file that cannot be opened gives an empty vector, not an error: RunBatch uses this to probe
// for pages that may not exist yet.
std::vector<std::uint8_t> ReadWhole(const std::string& path) {
    std::vector<std::uint8_t> out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

std::string BatchFile(const std::string& dir, std::uint32_t page) { return dir + "/page" + std::to_string(page) + ".pnm"; }

// scanimage --batch until the feeder is empty. A scanimage that hangs in
// sane_exit after its last page (docs/sane.md) is ended once no page has
// come for a few seconds.
bool RunBatch(std::vector<std::string> args, const std::string& dir, std::string* error) {
    // scanimage puts the page number in place of %d, counting from 1, which gives the names
    // BatchFile builds.
    args.push_back("--batch=" + dir + "/page%d.pnm");
    args.push_back("--batch-start=1");
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "cannot start scanimage";
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        // The pointers reach into args, which the child's copy of memory keeps alive until execvp
        // replaces the process.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("scanimage", argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 is the code the parent reads as "not installed".
        _exit(127);
    }
    int status = 0;
    std::uint32_t pages = 0;
    time_t lastPage = time(nullptr);
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        Raster probe;
        // A file counts once it reads as a raster, so one still being written is tried again on
        // the next round. The inner loop catches up when several pages came in one pause.
        while (RasterFromPnm(ReadWhole(BatchFile(dir, pages + 1)), &probe)) {
            ++pages;
            lastPage = time(nullptr);
        }
        // The first page may take 120 seconds, later ones 5. The clock has whole seconds and the
        // test is "greater than": with a last page at 100, the child is killed once the clock
        // shows 106.
        if (time(nullptr) - lastPage > (pages > 0 ? 5 : 120)) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            // Being killed is no failure here. The pages written so far stand, and BatchPage
            // reports the one it wants if it is missing.
            status = 0;
            break;
        }
        usleep(50 * 1000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        *error = "scanimage is not installed";
        return false;
    }
    return true;
}

// One batch for each scan's settings in this run; the checker's threads
// share them.
std::mutex g_batchLock;
// Maps a command line, one argument per line, to the folder with its pages. An entry is added only
// after RunBatch succeeded, so a failed batch is tried again by the next caller.
std::map<std::string, std::string> g_batches;

// The lock is held for the whole batch, so a second thread asking for the same settings waits and
// then finds the pages. The page number is not part of the key, which lets every page of a stack
// come from one run.
bool BatchPage(const ScanimageScan& s, Raster* page, std::string* error) {
    const std::vector<std::string> args = ScanArgs(s);
    std::string key;
    for (const std::string& a : args) key += a + '\n';
    std::lock_guard<std::mutex> lock(g_batchLock);
    auto found = g_batches.find(key);
    if (found == g_batches.end()) {
        const std::string dir = s.workDir + "/scanimage-batch-" + std::to_string(g_batches.size() + 1);
        mkdir(dir.c_str(), 0755);
        // Removes pages left in the folder by an earlier run, from page 1 up to the first missing
        // number. Otherwise RunBatch would count an old page as new, and BatchPage could return
        // it.
        for (std::uint32_t i = 1; unlink(BatchFile(dir, i).c_str()) == 0; ++i) {}
        if (!RunBatch(args, dir, error)) return false;
        found = g_batches.emplace(key, dir).first;
    }
    if (!RasterFromPnm(ReadWhole(BatchFile(found->second, s.page)), page)) {
        *error = "scanimage's batch has no page " + std::to_string(s.page);
        return false;
    }
    return true;
}
}  // namespace

bool RunScanimage(const ScanimageScan& s, Raster* page, std::string* error) {
    if (s.feeder) return BatchPage(s, page, error);
    std::vector<std::string> args = ScanArgs(s);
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
    // The parent must drop its write end, or read would not report end of file after the child has
    // gone.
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
        // Waits at most 200 ms at a time, so the deadline is still checked while the child writes
        // nothing.
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error leaves the loop with whole still false, which leads to the
        // exit code check below.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        Raster probe;
        whole = RasterFromPnm(out, &probe);
    }
    close(fds[0]);
    int status = 0;
    if (whole || time(nullptr) >= deadline) {
        // The exit code is not judged on this path; RasterFromPnm has the last word below, after a
        // timeout too. A child that has already ended is only reaped, and one still running is
        // killed and then waited for, so that no zombie stays behind.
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
