#include "proxy_log.h"

#include <cstdlib>

#include "config/key_value_file.h"
#include "config/log_file.h"

namespace orvan::refproxy {

namespace {
config::LogFile g_log;
std::string g_tag;
}  // namespace

void OpenProxyLog(const Settings& settings, unsigned subchannel) {
    g_tag = "QelTwnPa " + std::to_string(static_cast<int>(subchannel));
    const char* env = std::getenv("ORVAN_PROXY_LOG");
    if (env && *env)
        g_log.Open(env);
    else if (!settings.log.empty())
        g_log.Open(settings.log);
    else
        g_log.Open(config::WithExtension(settings.path, ".log"));
}

void ProxyLog(const std::string& line) { g_log.Write(g_tag, line); }

void CloseProxyLog() { g_log.Close(); }

}  // namespace orvan::refproxy
