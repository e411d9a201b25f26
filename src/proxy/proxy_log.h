// The proxy's log: a text file, never its standard handles (they are the
// pipe to the driver). ORVAN_PROXY_LOG names it, else the "log" setting,
// else QelTwnPa.log beside the settings file. Lines are appended; a file
// that cannot be opened means no log.
#pragma once

#include <string>

#include "settings.h"

namespace orvan::refproxy {

void OpenProxyLog(const Settings& settings, unsigned subchannel);
// One line, with the proxy's Subchannel in front.
void ProxyLog(const std::string& line);
void CloseProxyLog();

}  // namespace orvan::refproxy
