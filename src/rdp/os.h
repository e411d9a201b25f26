// What the plug-in asks of the operating system, kept apart as platform
// code is: os_posix.cpp and os_win32.cpp, the same functions on each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orvan::rdp::os {

// The folder of the plug-in's own file, with its trailing separator.
std::string PluginFolder();

// The client's own main window, for the proxies' dialogs and the question
// below; 0 where there is none to be had.
std::uint32_t ClientWindow();

enum class Answer { Allow, Deny, NoDialog };
// Asks the user on this computer, over window; blocks until the user
// answers or cancel turns true (then Deny). NoDialog, with *how saying why,
// where no dialog can be shown. *how names the dialog used.
Answer AskUser(const std::string& question, std::uint32_t window, const std::atomic<bool>& cancel, std::string* how);

}  // namespace orvan::rdp::os
