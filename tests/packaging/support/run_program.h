// Runs a command line and takes its standard output and exit code, for the
// tests that check shipped programs from outside.
#pragma once

#include <string>

namespace orvan::testing {

struct ProgramRun {
    std::string out;
    int exit = -1;  // -1 when it could not run or did not exit
};

ProgramRun RunProgram(const std::string& command);

// A path in the folder of the test programs, quoted for a command line.
std::string BinPath(const std::string& name);
std::string Quoted(const std::string& path);

#if defined(_WIN32)
inline constexpr const char* EXE = ".exe";
#else
inline constexpr const char* EXE = "";
#endif

}  // namespace orvan::testing
