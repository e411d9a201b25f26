// Settings files of orvan's programs: "key = value" lines, '#' starts a
// comment, blanks around keys and values do not count. A line that is not
// "key = value" is reported and ignored; what a key means is the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvan::config {

std::string Trim(const std::string& s);

// Called for each "key = value" line with its number; a problem the caller
// finds with the value goes through bad(what), which names the line.
using KeyValueHandler = std::function<void(const std::string& key, const std::string& value,
                                           const std::function<void(const std::string& what)>& bad)>;

// Each problem is appended to errors as "<path>:<line>: <what> (ignored)".
void ParseKeyValueText(const std::string& text, const std::string& path, std::vector<std::string>* errors,
                       const KeyValueHandler& handle);

// A settings file's text; empty when it is missing. A huge file is cut
// rather than read whole.
std::string ReadSettingsText(const std::string& path);

// The folder of path, with its trailing separator ('/' or '\\'); empty when
// path has none.
std::string FolderOf(const std::string& path);
// path with its extension (if any) replaced by extension (".log").
std::string WithExtension(const std::string& path, const std::string& extension);

}  // namespace orvan::config
