#include "server/ds/ds_settings.h"

#include <cstdio>
#include <cstdlib>

namespace orvan::ds {

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool Number(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (*end != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

DsSettings ParseDsSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors) {
    DsSettings s;
    s.path = path;
    std::size_t at = 0;
    int lineNo = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNo;
        auto bad = [&](const std::string& what) {
            errors->push_back(path + ":" + std::to_string(lineNo) + ": " + what + " (ignored)");
        };
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            bad("not a \"key = value\" line: " + line);
            continue;
        }
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        unsigned long n = 0;
        if (key == "source") {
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
    }
    return s;
}

DsSettings LoadDsSettings(const std::string& path, std::vector<std::string>* errors) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return ParseDsSettings("", path, errors);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
    return ParseDsSettings(text, path, errors);
}

}  // namespace orvan::ds
