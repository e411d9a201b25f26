/*
 * Finds the plug-in's folder and the client's window, and asks the user through a message box.
 * ClientWindow runs every top-level window past ConsiderWindow, which keeps the best so far in a
 * WindowSearch. AskUser blocks in MessageBoxW while a second thread watches cancel, and joins that
 * thread before it returns.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "os.h"

namespace orvan::rdp::os {

std::string PluginFolder() {
    HMODULE self = nullptr;
    // The lookup goes by an address inside this module, and takes no reference, so there is none
    // to release.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&PluginFolder), &self))
        return {};
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(self, buf, sizeof buf);
    // A path that does not fit comes back cut off with n equal to the buffer size, so it is
    // treated as a failure.
    if (n == 0 || n >= sizeof buf) return {};
    std::string p(buf, n);
    const std::size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

namespace {

struct WindowSearch {
    HWND best = nullptr;
    // Below any real area, so that even a window of zero size can become the first candidate.
    long bestArea = -1;
    bool bestIsShell = false;
};

BOOL CALLBACK ConsiderWindow(HWND window, LPARAM arg) {
    auto* search = reinterpret_cast<WindowSearch*>(arg);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
    char cls[64] = {};
    GetClassNameA(window, cls, sizeof cls);
    // The client's session window where it has one; else its largest window.
    const bool shell = lstrcmpA(cls, "TscShellContainerClass") == 0;
    RECT r{};
    GetWindowRect(window, &r);
    const long area = (r.right - r.left) * (r.bottom - r.top);
    // The window class outranks size: an 800 by 600 session window replaces a 1920 by 1080
    // ordinary one, and area decides only between two of the same kind.
    if ((shell && !search->bestIsShell) || (shell == search->bestIsShell && area > search->bestArea)) {
        search->best = window;
        search->bestArea = area;
        search->bestIsShell = shell;
    }
    return TRUE;
}

std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return L"";
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, w.data(), n);
    // The length of -1 makes the count include the terminator: "Hi" gives n = 3, and the string is
    // cut back to 2.
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

BOOL CALLBACK AnswerNo(HWND window, LPARAM) {
    // Posted rather than sent, so the watcher does not wait for the box to handle it.
    PostMessageW(window, WM_COMMAND, IDNO, 0);
    return TRUE;
}

}  // namespace

std::uint32_t ClientWindow() {
    WindowSearch search;
    EnumWindows(ConsiderWindow, reinterpret_cast<LPARAM>(&search));
    // Window handles keep their meaning in 32 bits on 64-bit Windows too.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(search.best));
}

Answer AskUser(const std::string& question, std::uint32_t window, const std::atomic<bool>& cancel, std::string* how) {
    *how = "a message box";
    const DWORD thread = GetCurrentThreadId();
    std::atomic<bool> answered{false};
    // The box belongs to this thread; a watcher answers it "no" once the
    // connection that asked goes away.
    std::thread watcher([&] {
        while (!answered.load()) {
            // Repeated on each round while cancel holds, because the box may not exist yet when
            // cancel is first seen.
            if (cancel.load()) EnumThreadWindows(thread, AnswerNo, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int r = MessageBoxW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)), Wide(question).c_str(),
                              L"orvan", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
    // Must come before the join, since the watcher's loop ends on nothing else.
    answered.store(true);
    watcher.join();
    if (r == 0) {
        *how = "a message box, which could not be shown (error " + std::to_string(GetLastError()) + ")";
        return Answer::NoDialog;
    }
    // A Yes given just as the connection goes away still counts as Deny.
    return r == IDYES && !cancel.load() ? Answer::Allow : Answer::Deny;
}

}  // namespace orvan::rdp::os
