/*
 * Writes configuration files into a folder and points environment variables at them, for this
 * process and those it starts afterwards. Each Install function writes its files first and sets
 * the variable only once they are closed, so a failed write leaves the variable as it was. The
 * environment belongs to the whole process, so a later call replaces what an earlier one set.
 */
#include "proxy_settings.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orvan::host {

// A null value removes the variable.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    // Both the process block (what CreateProcess passes on) and the C
    // runtime's copy.
    SetEnvironmentVariableA(name, value);
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

namespace {
bool WriteText(const std::string& path, const char* text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fputs(text, f) >= 0;
    // The file is closed whether or not the text went in, and both results count.
    return std::fclose(f) == 0 && ok;
}
}  // namespace

bool InstallTestSaneConfig(const std::string& folder, std::string* error) {
    if (!WriteText(folder + "/dll.conf", "test\n") ||
        !WriteText(folder + "/test.conf", "number_of_devices 2\ngeometry_max 300\n")) {
        *error = "cannot write the SANE configuration in " + folder;
        return false;
    }
    SetEnvironment("SANE_CONFIG_DIR", folder.c_str());
    return true;
}

bool InstallProxySettings(const std::string& folder, const ProxySettings& s, std::string* error) {
    const std::string path = folder + "/QelTwnPa.conf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path;
        return false;
    }
    std::fprintf(f, "# Written by orvan-sim for its proxies.\n");
    std::string list;
    // The separator goes before each name but the first: a and b give "a, b".
    for (const std::string& n : s.sources) list += (list.empty() ? "" : ", ") + n;
    std::fprintf(f, "sources = %s\n", list.c_str());
    // Settings left empty get no line at all, rather than a line without a value.
    if (!s.defaultSource.empty()) std::fprintf(f, "default = %s\n", s.defaultSource.c_str());
    if (!s.virtualPage.empty()) std::fprintf(f, "virtual.page = %s\n", s.virtualPage.c_str());
    if (!s.virtualSecond.empty()) std::fprintf(f, "virtual.second = %s\n", s.virtualSecond.c_str());
    for (const auto& [name, value] : s.saneOptions)
        std::fprintf(f, "sane.option.%s = %s\n", name.c_str(), value.c_str());
    const bool ok = std::fclose(f) == 0;
    if (!ok) {
        *error = "cannot write " + path;
        return false;
    }
    SetEnvironment("ORVAN_PROXY_CONFIG", path.c_str());
    // One run's log: the proxies append, so the last run's goes first.
    const std::string log = folder + "/QelTwnPa.log";
    // Opening for writing is enough to empty the log; if that fails, the setup still goes on.
    if (std::FILE* l = std::fopen(log.c_str(), "wb")) std::fclose(l);
    SetEnvironment("ORVAN_PROXY_LOG", log.c_str());
    return true;
}

}  // namespace orvan::host
