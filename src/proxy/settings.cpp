/*
 * Turns the settings text into a Settings value. ParseKeyValueText hands each key and value to one
 * lambda, which fills a field or reports the problem through bad and goes on. LoadSettings adds
 * the reading of the file, and SettingsPath finds the path to give it.
 */
#include "settings.h"

#include <cstdlib>

#include "config/key_value_file.h"
#include "platform/platform.h"

namespace orvan::refproxy {

namespace {

bool KnownSource(const std::string& name) { return name == "sane" || name == "virtual" || name == "twain"; }

}  // namespace

Settings ParseSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors) {
    Settings s;
    s.path = path;
    config::ParseKeyValueText(text, path, errors, [&](const std::string& key, const std::string& value, const auto& bad) {
        if (key == "sources") {
            std::vector<std::string> list;
            bool ok = true;
            std::size_t p = 0;
            // With <= an empty value still takes one turn, and the loop ends after the last name:
            // for "sane,virtual" (12 characters) p goes 0, 5, 13.
            while (p <= value.size()) {
                std::size_t comma = value.find(',', p);
                if (comma == std::string::npos) comma = value.size();
                const std::string name = config::Trim(value.substr(p, comma - p));
                p = comma + 1;
                if (name.empty()) continue;
                if (!KnownSource(name)) {
                    bad("unknown source back-end \"" + name + "\" in sources (known: sane, virtual, twain)");
                    ok = false;
                    continue;
                }
                list.push_back(name);
            }
            // An empty list is accepted when nothing in it was wrong, and sourcesSet tells it from
            // a missing line. "sane,foo" is reported and gives sane alone; "foo" alone leaves the
            // earlier sources in place.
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
        } else if (key == "virtual.second") {
            if (twain::PageKindFromName(value, &s.virtualSecondPage))
                s.virtualSecond = true;
            else
                bad("unknown page \"" + value + "\" in virtual.second (known: pattern, document, photo, noise)");
        } else if (key == "sane.stall-seconds" || key == "sane.call-seconds" || key == "sane.cancel-seconds") {
            std::uint32_t* to = key == "sane.stall-seconds"  ? &s.saneStallMs
                                : key == "sane.call-seconds" ? &s.saneCallMs
                                                             : &s.saneCancelMs;
            char* end = nullptr;
            // Text after the number leaves *end off the NUL and is refused. The range test is a
            // negation so that NaN fails it too. 2.5 is kept as 2500 ms, and a whole day,
            // 86,400,000 ms, still fits 32 bits.
            const double seconds = std::strtod(value.c_str(), &end);
            // A bound from 0.1 s to a day.
            if (value.empty() || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400))
                bad(key + " needs a number of seconds from 0.1 to 86400");
            else
                *to = static_cast<std::uint32_t>(seconds * 1000 + 0.5);
        } else if (key.rfind("sane.option.", 0) == 0) {
            // 12 is the length of "sane.option.", so "sane.option.mode" gives "mode". The name is
            // not checked against a device here.
            const std::string name = key.substr(12);
            if (name.empty() || value.empty())
                bad("sane.option.<name> needs a name and a value");
            else
                s.saneOptions.emplace_back(name, value);
        } else {
            bad("unknown setting \"" + key + "\"");
        }
    });
    return s;
}

std::string SettingsPath() {
    const char* env = std::getenv("ORVAN_PROXY_CONFIG");
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    char exe[4096];
    // A length that does not fit the buffer counts as no path, so the string is never built past
    // the end of exe.
    const std::uint32_t n = platform::ExecutablePath(exe, sizeof exe);
    return config::FolderOf(std::string(exe, n < sizeof exe ? n : 0)) + SETTINGS_FILE_NAME;
}

Settings LoadSettings(const std::string& path, std::vector<std::string>* errors) {
    return ParseSettings(config::ReadSettingsText(path), path, errors);
}

}  // namespace orvan::refproxy
