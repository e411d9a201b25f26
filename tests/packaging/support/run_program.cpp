#include "run_program.h"

#include <cstdio>

#include "simulator/library_loader.h"

#if defined(_WIN32)
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#endif

namespace orvan::testing {

ProgramRun RunProgram(const std::string& command) {
    ProgramRun r;
#if defined(_WIN32)
    // cmd /c takes away the first and the last quote of a line that starts
    // with one; an outer pair keeps the program's own quotes intact.
    FILE* p = popen(("\"" + command + "\"").c_str(), "r");
#else
    FILE* p = popen(command.c_str(), "r");
#endif
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int status = pclose(p);
#if defined(_WIN32)
    r.exit = status;
#else
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return r;
}

std::string BinPath(const std::string& name) { return host::ProgramFolder() + name; }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace orvan::testing
