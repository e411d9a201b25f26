// The plug-in's settings: orvan-rdp.conf beside the plug-in, or the file
// that ORVAN_RDP_CONFIG names; "key = value" lines as in the proxy's file.
//   access = ask | allow | deny   what the plug-in answers when the server
//                                 asks for this computer's scanners (ask)
//   driver = <path>               the driver to host (beside the plug-in)
//   log = <path>                  the log (orvan-rdp.log beside the settings)
#pragma once

#include <string>
#include <vector>

namespace orvan::rdp {

inline constexpr char PLUGIN_SETTINGS_FILE_NAME[] = "orvan-rdp.conf";

enum class AccessSetting { Ask, Allow, Deny };

struct PluginSettings {
    AccessSetting access = AccessSetting::Ask;
    std::string driver;  // empty: beside the plug-in
    std::string log;     // empty: beside the settings file
    std::string path;    // the file the settings came from
};

PluginSettings ParsePluginSettings(const std::string& text, const std::string& path, std::vector<std::string>* errors);
// pluginFolder: the plug-in's own folder, with its separator.
std::string PluginSettingsPath(const std::string& pluginFolder);
PluginSettings LoadPluginSettings(const std::string& path, std::vector<std::string>* errors);
// ORVAN_RDP_LOG, else the "log" setting, else the settings file's name with .log.
std::string PluginLogPath(const PluginSettings& settings);
const char* AccessSettingName(AccessSetting access);

}  // namespace orvan::rdp
