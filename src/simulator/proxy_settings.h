// The settings file the demo's proxies read: orvan-sim writes it under its
// output folder and names it in ORVAN_PROXY_CONFIG, which the driver passes
// on to every proxy with its environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvan::host {

struct ProxySettings {
    std::vector<std::string> sources;  // "virtual", "sane"
    std::string defaultSource;
    std::vector<std::pair<std::string, std::string>> saneOptions;
    std::string virtualPage;  // the virtual scanner's page kind; empty: its default
    std::string virtualSecond;  // a second virtual scanner's page kind; empty: none
};

// Writes folder/QelTwnPa.conf and points ORVAN_PROXY_CONFIG (and the
// proxy's log, ORVAN_PROXY_LOG, beside it) at it. False with *error.
bool InstallProxySettings(const std::string& folder, const ProxySettings& settings, std::string* error);

// A private SANE configuration under folder: SANE's test backend alone,
// with a bed large enough for A4, named in SANE_CONFIG_DIR.
bool InstallTestSaneConfig(const std::string& folder, std::string* error);

// Sets or clears an environment variable of this process.
void SetEnvironment(const char* name, const char* value);

}  // namespace orvan::host
