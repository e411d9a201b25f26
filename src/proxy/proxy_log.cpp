/*
 * Appends lines to one process-wide log file; OpenProxyLog chooses its path, and until it succeeds
 * ProxyLog does nothing.
 */
#include "proxy_log.h"

#include <cstdio>
#include <cstdlib>

namespace orvan::refproxy {

namespace {
// Only the main thread logs.
std::FILE* g_log = nullptr;
unsigned g_subchannel = 0;
}  // namespace

void OpenProxyLog(const Settings& settings, unsigned subchannel) {
    CloseProxyLog();
    g_subchannel = subchannel;
    std::string path;
    const char* env = std::getenv("ORVAN_PROXY_LOG");
    if (env && *env) {
        path = env;
    } else if (!settings.log.empty()) {
        path = settings.log;
    } else {
        path = settings.path;
        const std::size_t dot = path.rfind('.');
        const std::size_t slash = path.find_last_of("/\\");
        // A dot inside a directory name is not an extension: "conf.d/proxy" becomes
        // "conf.d/proxy.log", not "conf.log".
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
        path += ".log";
    }
    g_log = std::fopen(path.c_str(), "ab");
}

void ProxyLog(const std::string& line) {
    if (!g_log) return;
    std::fprintf(g_log, "QelTwnPa %d: %s\n", static_cast<int>(g_subchannel), line.c_str());
    // Flushed per line, so lines already logged survive an abrupt end of the process.
    std::fflush(g_log);
}

void CloseProxyLog() {
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

}  // namespace orvan::refproxy
