// The proxy's settings: QelTwnPa.conf beside the program, or the file that
// ORVAN_PROXY_CONFIG names. "key = value" lines; '#' starts a comment. A
// line that is unknown or malformed is reported and ignored.
#pragma once

#include <cstdint>
#include <string>

#include <utility>
#include <vector>
#include "pages/page_generator.h"

namespace orvan::refproxy {

inline constexpr char SETTINGS_FILE_NAME[] = "QelTwnPa.conf";

struct Settings {
    // Back-ends in the order their devices are listed: "sane", "virtual"
    // ("twain" is the Windows source manager). None by default: a fresh
    // install lists what SANE finds.
    std::vector<std::string> sources;
    bool sourcesSet = false;
    std::string defaultSource;                                     // product name; empty: the first device
    std::vector<std::pair<std::string, std::string>> saneOptions;  // sane.option.<name> = <value>
    // sane.stall-seconds, sane.call-seconds, sane.cancel-seconds: the
    // bounds on libsane (docs/sane.md); 0 keeps the default.
    std::uint32_t saneStallMs = 0, saneCallMs = 0, saneCancelMs = 0;
    std::string log;                                               // where the proxy writes its log
    twain::PageKind virtualPage = twain::PageKind::Pattern;        // virtual.page: what the virtual scanner shows
    // virtual.second: a second virtual scanner and what its pages show.
    bool virtualSecond = false;
    twain::PageKind virtualSecondPage = twain::PageKind::Document;
    std::string path;                                              // the file the settings came from
};

// Parses text (the file's content); each problem is appended to errors as
// "<path>:<line>: <what>".
Settings ParseSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors);

// The settings file's path: ORVAN_PROXY_CONFIG, else beside the program.
std::string SettingsPath();
// Reads and parses the settings file; a missing file gives the defaults.
Settings LoadSettings(const std::string& path, std::vector<std::string>* errors);

}  // namespace orvan::refproxy
