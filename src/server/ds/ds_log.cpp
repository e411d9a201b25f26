/*
 * Keeps one log file for the process, which OpenDsLog opens at most once and DsLog writes to under
 * the tag orvan.ds.
 */
#include "server/ds/ds_log.h"

#include <cstdlib>

#include "config/log_file.h"

namespace orvan::ds {

namespace {
config::LogFile& Log() {
    static config::LogFile log;
    return log;
}
}  // namespace

void OpenDsLog(const DsSettings& settings) {
    // Once the log is open, later settings do not move it.
    if (Log().IsOpen()) return;
    std::string path = settings.log;
    if (path.empty()) {
        const char* temp = std::getenv("TEMP");
        if (!temp || !*temp) temp = std::getenv("TMP");
        // With neither variable set the log stays unopened, and a later call tries again.
        if (!temp || !*temp) return;
        path = std::string(temp) + "/orvan.ds.log";
    }
    Log().Open(path);
}

void DsLog(const std::string& line) { Log().Write("orvan.ds", line); }

}  // namespace orvan::ds
