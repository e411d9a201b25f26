#include "server/ds/ds_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvan::ds {

namespace {
std::mutex g_lock;
std::FILE* g_log = nullptr;
}  // namespace

void OpenDsLog(const DsSettings& settings) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_log) return;
    std::string path = settings.log;
    if (path.empty()) {
        const char* temp = std::getenv("TEMP");
        if (!temp || !*temp) temp = std::getenv("TMP");
        if (!temp || !*temp) return;
        path = std::string(temp) + "/orvan.ds.log";
    }
    g_log = std::fopen(path.c_str(), "ab");
}

void DsLog(const std::string& line) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_log) return;
    std::fprintf(g_log, "orvan.ds: %s\n", line.c_str());
    std::fflush(g_log);
}

}  // namespace orvan::ds
