// The live processes started from a QelTwnPa.exe (Linux, through /proc):
// for a test to find its proxies, their holders and their memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

namespace orvan::test {

// This process's id where ForEachProxyProcess can tell parents; else -1.
inline long ThisProcess() {
#if defined(__linux__)
    return static_cast<long>(getpid());
#else
    return -1;
#endif
}

struct ProxyProcess {
    long pid = 0;
    long parent = -1;
    long peakKiB = -1;      // VmHWM
    std::string firstArg;   // argv[0], at most 15 characters
};

// Calls visit for each live process whose program is a QelTwnPa.exe (the
// one beside this program when besideThis); false where this cannot be
// told.
inline bool ForEachProxyProcess(bool besideThis, const std::function<void(const ProxyProcess&)>& visit) {
#if defined(__linux__)
    std::string wanted = "/QelTwnPa.exe";
    if (besideThis) {
        char self[1024];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = 0;
        wanted = std::string(self);
        wanted = wanted.substr(0, wanted.rfind('/') + 1) + "QelTwnPa.exe";
    }
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char exe[1024];
        const ssize_t m = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (m <= 0) continue;
        exe[m] = 0;
        const std::string path(exe);
        if (path.size() < wanted.size() || path.compare(path.size() - wanted.size(), wanted.size(), wanted) != 0)
            continue;
        ProxyProcess p;
        p.pid = std::atol(e->d_name);
        if (std::FILE* f = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                std::sscanf(line, "PPid: %ld", &p.parent);
                std::sscanf(line, "VmHWM: %ld", &p.peakKiB);
            }
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen((base + "/cmdline").c_str(), "r")) {
            char cmd[16] = {};
            if (std::fread(cmd, 1, sizeof cmd - 1, f) > 0) p.firstArg = cmd;
            std::fclose(f);
        }
        visit(p);
    }
    closedir(d);
    return true;
#else
    (void)besideThis;
    (void)visit;
    return false;
#endif
}

}  // namespace orvan::test
