#include "settings.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace orvan::refproxy {

namespace {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool KnownSource(const std::string& name) { return name == "sane" || name == "virtual" || name == "twain"; }

}  // namespace

Settings ParseSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors) {
    Settings s;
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
        if (key.empty()) {
            bad("no key before '='");
        } else if (key == "sources") {
            std::vector<std::string> list;
            bool ok = true;
            std::size_t p = 0;
            while (p <= value.size()) {
                std::size_t comma = value.find(',', p);
                if (comma == std::string::npos) comma = value.size();
                const std::string name = Trim(value.substr(p, comma - p));
                p = comma + 1;
                if (name.empty()) continue;
                if (!KnownSource(name)) {
                    bad("unknown source back-end \"" + name + "\" in sources (known: sane, virtual, twain)");
                    ok = false;
                    continue;
                }
                list.push_back(name);
            }
            if (ok || !list.empty()) {
                s.sources = list;
                s.sourcesSet = true;
            }
        } else if (key == "default") {
            s.defaultSource = value;
        } else if (key == "log") {
            s.log = value;
        } else if (key == "virtual.page") {
            if (!twain::PageKindFromName(value, &s.virtualPage))
                bad("unknown page \"" + value + "\" in virtual.page (known: pattern, document, photo, noise)");
        } else if (key == "sane.stall-seconds" || key == "sane.call-seconds" || key == "sane.cancel-seconds") {
            std::uint32_t* to = key == "sane.stall-seconds"  ? &s.saneStallMs
                                : key == "sane.call-seconds" ? &s.saneCallMs
                                                             : &s.saneCancelMs;
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // A bound from 0.1 s to a day.
            if (value.empty() || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400))
                bad(key + " needs a number of seconds from 0.1 to 86400");
            else
                *to = static_cast<std::uint32_t>(seconds * 1000 + 0.5);
        } else if (key.rfind("sane.option.", 0) == 0) {
            const std::string name = key.substr(12);
            if (name.empty() || value.empty())
                bad("sane.option.<name> needs a name and a value");
            else
                s.saneOptions.emplace_back(name, value);
        } else {
            bad("unknown setting \"" + key + "\"");
        }
    }
    return s;
}

std::string SettingsPath() {
    const char* env = std::getenv("ORVAN_PROXY_CONFIG");
    if (env && *env) return env;
    char exe[4096];
    const std::uint32_t n = platform::ExecutablePath(exe, sizeof exe);
    std::string p(exe, n < sizeof exe ? n : 0);
    const std::size_t cut = p.rfind(platform::PathSeparator());
    return (cut == std::string::npos ? std::string() : p.substr(0, cut + 1)) + SETTINGS_FILE_NAME;
}

Settings LoadSettings(const std::string& path, std::vector<std::string>* errors) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return ParseSettings("", path, errors);
    std::string text;
    char buf[4096];
    std::size_t n;
    // A settings file is small; a huge one is cut rather than read whole.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
    return ParseSettings(text, path, errors);
}

}  // namespace orvan::refproxy
