/*
 * Turns the settings text into a DsSettings. LoadDsSettings reads the file and ParseDsSettings
 * starts from the struct's defaults, overwriting a field only when its value passes the check, so
 * a refused line costs that one setting and nothing else.
 */
#include "server/ds/ds_settings.h"

#include <cstdlib>

#include "config/key_value_file.h"

namespace orvan::ds {

namespace {

bool Number(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* out) {
    // strtoul would read an empty text as 0 with nothing left over, which a range starting at 0,
    // as for compression, would accept.
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Text left after the digits refuses the value, so "20s" fails. A number too large for strtoul
    // comes back as ULONG_MAX, above the limits used here. *out is written only on success.
    if (*end != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

DsSettings ParseDsSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors) {
    DsSettings s;
    s.path = path;
    config::ParseKeyValueText(text, path, errors, [&](const std::string& key, const std::string& value, const auto& bad) {
        unsigned long n = 0;
        if (key == "source") {
            // Counted in bytes: 33 pass, 34 are refused.
            if (value.size() > 33)
                bad("a source name longer than TWAIN's 33 characters");
            else
                s.source = value;
        } else if (key == "compression") {
            if (Number(value, 0, 3, &n))
                s.compression = static_cast<std::uint16_t>(n);
            else
                bad("compression takes 0 to 3");
        } else if (key == "log") {
            s.log = value;
        } else if (key == "timeout.request") {
            // Seconds in the file, milliseconds in the struct: 20 becomes 20000, and the largest,
            // 3600, becomes 3600000, which fits 32 bits.
            if (Number(value, 1, 3600, &n))
                s.requestTimeoutMs = static_cast<std::uint32_t>(n * 1000);
            else
                bad("timeout.request takes 1 to 3600 seconds");
        } else if (key == "timeout.scan") {
            if (Number(value, 1, 3600, &n))
                s.scanTimeoutMs = static_cast<std::uint32_t>(n * 1000);
            else
                bad("timeout.scan takes 1 to 3600 seconds");
        } else {
            bad("unknown setting \"" + key + "\"");
        }
    });
    return s;
}

DsSettings LoadDsSettings(const std::string& path, std::vector<std::string>* errors) {
    return ParseDsSettings(config::ReadSettingsText(path), path, errors);
}

}  // namespace orvan::ds
