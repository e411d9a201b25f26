// Puts orvan.ds where wine's source manager loads one of its own sources
// from, for the data-source tests and the server-app demo.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge_fixture.h"

namespace orvan::dstest {

inline constexpr char kName[] = "Scanner on your computer (orvan)";

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// orvan.ds where wine's source manager loads one of its own sources from:
// only over wine's builtin copy or an earlier one of ours, and only in the
// prefix the caller was given. False with *error.
inline bool InstallForWine(std::string* error) {
    namespace fs = std::filesystem;
    if (!std::getenv("WINEPREFIX")) return *error = "WINEPREFIX must name the tests' prefix", false;
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    const fs::path folder = fs::path(windows) / (sizeof(void*) == 8 ? "twain_64" : "twain_32");
    const fs::path target = folder / "gphoto2.ds";
    const fs::path built = ProgramsFolder().parent_path() / "ds-tests" / "gphoto2.ds";
    const std::string ours = ReadAll(built);
    if (ours.empty()) return *error = "orvan.ds is not built beside the tests", false;
    const std::string there = ReadAll(target);
    if (there == ours) return true;
    if (!there.empty() && there.find("Wine builtin DLL") == std::string::npos && there.find(kName) == std::string::npos)
        return *error = target.string() + " is another program's source", false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy_file(built, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return *error = "copy to " + target.string() + ": " + ec.message(), false;
    return true;
}

}  // namespace orvan::dstest
