/*
 * Finds the folder the plug-in was loaded from and asks the user a yes/no question by running a
 * desktop dialog program as a child process. AskUser looks for a display, then for a program on
 * PATH, starts it and polls until it exits or cancel turns true. The child's exit code carries the
 * answer.
 */
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "os.h"

extern char** environ;

namespace orvan::rdp::os {

std::string PluginFolder() {
    Dl_info info{};
    // Looks up the module that holds this very function. A path of "/opt/a/b.so" gives "/opt/a/",
    // and one without a slash gives an empty string.
    if (!dladdr(reinterpret_cast<void*>(&PluginFolder), &info) || !info.dli_fname) return {};
    std::string p = info.dli_fname;
    const std::size_t cut = p.rfind('/');
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

// X windows of the client are not reachable through the channel interface.
std::uint32_t ClientWindow() { return 0; }

namespace {

// The program's full path from PATH; empty when it is not there.
std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string all = path;
    std::size_t at = 0;
    // The last entry sets at to one past the size, which ends the loop: for "/bin:/usr/bin", 13
    // characters long, at runs 0, 5, 14.
    while (at <= all.size()) {
        std::size_t colon = all.find(':', at);
        if (colon == std::string::npos) colon = all.size();
        std::string dir = all.substr(at, colon - at);
        at = colon + 1;
        if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry would depend on the working folder
        const std::string full = dir + "/" + name;
        struct stat st;
        // Directories can pass the X_OK test as well, so the file type is checked first.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

}  // namespace

Answer AskUser(const std::string& question, std::uint32_t, const std::atomic<bool>& cancel, std::string* how) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset.
    if ((!display || !*display) && (!wayland || !*wayland)) {
        *how = "no desktop to show a dialog on (DISPLAY and WAYLAND_DISPLAY unset)";
        return Answer::NoDialog;
    }
    std::vector<std::string> args;
    std::string program = FindProgram("zenity");
    if (!program.empty()) {
        // The question is plain text: zenity would read markup in it.
        args = {program, "--question", "--no-markup", "--title=orvan", "--ok-label=Allow", "--cancel-label=Deny",
                "--text=" + question};
    } else if (!(program = FindProgram("kdialog")).empty()) {
        args = {program, "--title", "orvan", "--yes-label", "Allow", "--no-label", "Deny", "--yesno", question};
    } else {
        *how = "neither zenity nor kdialog is installed";
        return Answer::NoDialog;
    }
    *how = program;
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change before the spawn. No shell
    // is involved, so quotes in the question arrive as they are.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        *how = program + " could not be started";
        return Answer::NoDialog;
    }
    int status = 0;
    for (;;) {
        // WNOHANG keeps the wait from blocking, so cancel is noticed within about 50 ms.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // With the exit status out of reach the answer is unknown, and that counts as a refusal.
        if (r < 0) return Answer::Deny;
        if (cancel.load()) {
            kill(pid, SIGTERM);
            // Reaps the ended child, which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return Answer::Deny;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only a normal exit with code 0 allows; a dialog ended by a signal denies.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Answer::Allow : Answer::Deny;
}

}  // namespace orvan::rdp::os
