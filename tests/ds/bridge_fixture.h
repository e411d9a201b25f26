// Starts orvan-sim --bridge (the real driver and proxies behind the tests'
// wtsapi32.dll) for the data-source tests under wine, and ends it.
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace orvan::dstest {

namespace fs = std::filesystem;

// The folder of the project's programs: the data-source tests live in a
// folder of their own beside it, where the tests' wtsapi32.dll is.
inline fs::path ProgramsFolder() {
    char exe[1024];
    const std::uint32_t n = platform::ExecutablePath(exe, sizeof exe);
    return fs::path(std::string(exe, n)).parent_path().parent_path() / "bin";
}

class Bridge {
public:
    Bridge() = default;
    ~Bridge() { Stop(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts it with extra options, waits for its port and points the tests'
    // wtsapi32.dll at it. False with *error when it does not come up.
    bool Start(const std::string& name, const std::string& extra, std::string* error) {
        folder_ = fs::temp_directory_path() / ("orvan-ds-" + name + "-" + std::to_string(GetCurrentProcessId()));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_, ec);
        const fs::path portFile = folder_ / "port";
        const fs::path sim = ProgramsFolder() / "orvan-sim.exe";
        std::string cmd = "\"" + sim.string() + "\" --bridge --quiet --out \"" + (folder_ / "out").string() +
                          "\" --bridge-port-file \"" + portFile.string() + "\" --bridge-parent " +
                          std::to_string(GetCurrentProcessId()) + " " + extra;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(sim.string().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi)) {
            *error = "cannot start " + sim.string();
            return false;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(portFile);
            unsigned port = 0;
            if (in >> port && port != 0) {
                port_ = port;
                SetEnvironmentVariableA("ORVAN_DS_BRIDGE_PORT", std::to_string(port).c_str());
                return true;
            }
            if (WaitForSingleObject(process_, 50) == WAIT_OBJECT_0) {
                *error = "orvan-sim --bridge ended before it listened";
                return false;
            }
        }
        *error = "orvan-sim --bridge gave no port in 30 s";
        return false;
    }
    // Ends the simulator, as a client that vanishes; its proxies go with it.
    void Stop() {
        if (process_) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
            process_ = nullptr;
        }
        SetEnvironmentVariableA("ORVAN_DS_BRIDGE_PORT", nullptr);
    }
    bool Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    unsigned port() const { return port_; }
    DWORD pid() const { return process_ ? GetProcessId(process_) : 0; }
    const fs::path& folder() const { return folder_; }

private:
    HANDLE process_ = nullptr;
    unsigned port_ = 0;
    fs::path folder_;
};

}  // namespace orvan::dstest
