/*
 * Turns settings text into a PluginSettings and works out where the settings and log files are.
 * PluginSettingsPath gives the path that LoadPluginSettings reads, and the path is kept in the
 * result because PluginLogPath derives the default log name from it.
 */
#include "plugin_settings.h"

#include <cstdlib>

#include "config/key_value_file.h"

namespace orvan::rdp {

PluginSettings ParsePluginSettings(const std::string& text, const std::string& path,
                                   std::vector<std::string>* errors) {
    PluginSettings s;
    s.path = path;
    // Called back for a key and its value; bad reports the text as an error and the field keeps
    // its default, so an unknown access leaves Ask in force.
    config::ParseKeyValueText(text, path, errors, [&](const std::string& key, const std::string& value, const auto& bad) {
        if (key == "access") {
            if (value == "ask")
                s.access = AccessSetting::Ask;
            else if (value == "allow")
                s.access = AccessSetting::Allow;
            else if (value == "deny")
                s.access = AccessSetting::Deny;
            else
                bad("unknown access \"" + value + "\" (known: ask, allow, deny)");
        } else if (key == "driver") {
            s.driver = value;
        } else if (key == "log") {
            s.log = value;
        } else {
            bad("unknown setting \"" + key + "\"");
        }
    });
    return s;
}

std::string PluginSettingsPath(const std::string& pluginFolder) {
    const char* env = std::getenv("ORVAN_RDP_CONFIG");
    // A variable that is set but empty counts as not set.
    if (env && *env) return env;
    return pluginFolder + PLUGIN_SETTINGS_FILE_NAME;
}

PluginSettings LoadPluginSettings(const std::string& path, std::vector<std::string>* errors) {
    return ParsePluginSettings(config::ReadSettingsText(path), path, errors);
}

std::string PluginLogPath(const PluginSettings& settings) {
    const char* env = std::getenv("ORVAN_RDP_LOG");
    if (env && *env) return env;
    if (!settings.log.empty()) return settings.log;
    return config::WithExtension(settings.path, ".log");
}

const char* AccessSettingName(AccessSetting access) {
    switch (access) {
    case AccessSetting::Ask: return "ask";
    case AccessSetting::Allow: return "allow";
    case AccessSetting::Deny: return "deny";
    }
    // Reached only by a value outside the enum, which then reads as the default.
    return "ask";
}

}  // namespace orvan::rdp
