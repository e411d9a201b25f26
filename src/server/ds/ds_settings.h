// The data source's settings: orvan.ds.conf beside orvan.ds, or the file
// that ORVAN_DS_CONFIG names. "key = value" lines as in QelTwnPa.conf; '#'
// starts a comment; a line that is unknown or malformed goes to the log and
// is ignored.
//   source = <product name>   the client's source to open (else the client's default)
//   compression = 0..3        the level asked for in the bind
//   log = <path>              the log file (else orvan.ds.log in the user's temp folder)
//   timeout.request = <s>     the bound of an ordinary request (20)
//   timeout.scan = <s>        the bound while a scan or the client's dialog is under way (300)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::ds {

inline constexpr char DS_SETTINGS_FILE_NAME[] = "orvan.ds.conf";

struct DsSettings {
    std::string source;
    std::uint16_t compression = 0;
    std::string log;
    std::uint32_t requestTimeoutMs = 20000;
    std::uint32_t scanTimeoutMs = 300000;
    std::string path;  // the file they came from
};

DsSettings ParseDsSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors);
// Reads and parses the file; a missing one gives the defaults.
DsSettings LoadDsSettings(const std::string& path, std::vector<std::string>* errors);

}  // namespace orvan::ds
