// QelTwnPa.exe, the proxy: serves one Subchannel's TWAIN session over the
// scanner back-ends its settings turn on. Built twice: the shipped program,
// and the tests' one (ORVAN_PROXY_TEST_BUILD, in bin/test), which also
// takes the test behaviours from the environment. Its command line is the Subchannel
// alone, so the number is argv[0] (the Windows runtime parses the bare
// command line so, and the POSIX launch passes it so).
//
// Nothing is printed: until the channel takes over the standard handles,
// standard output and error are the pipe to the driver. The one exception,
// "QelTwnPa.exe --version", is a person's command line: the driver's has a
// number alone and never a second word. Problems go to the log
// (proxy_log.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "behaviour.h"
#include "number_text.h"
#include "platform/platform.h"
#include "proxy_log.h"
#include "run_proxy.h"
#include "settings.h"
#include "version.h"

using namespace orvan::refproxy;

int main(int argc, char** argv) {
    // A proxy that faults inside a scanner's code must end, so that the
    // driver sees its pipes break, not wait in front of the user.
    orvan::platform::SuppressErrorDialogs();
#if defined(ORVAN_PROXY_TEST_BUILD)
    if (argc >= 1 && std::strcmp(argv[0], HOLDER_COMMAND_LINE) == 0) HoldPipes();
    if (argc >= 1 && std::strncmp(argv[0], SESSION_HOLDER_PREFIX, sizeof SESSION_HOLDER_PREFIX - 1) == 0) {
        std::uint32_t ms = 0;
        if (ParseU32(argv[0] + sizeof SESSION_HOLDER_PREFIX - 1, &ms) && ms > 0) HoldPipes(ms);
        return EXIT_STARTUP_FAILED;
    }
#endif
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("QelTwnPa.exe %s\n", ORVAN_VERSION);
        return 0;
    }
    std::uint32_t subchannel = 0;
    if (argc < 1 || !ParseSubchannel(argv[0], &subchannel)) return EXIT_STARTUP_FAILED;
    // The shipped program keeps every test behaviour off.
    Behaviour behaviour;
#if defined(ORVAN_PROXY_TEST_BUILD)
    ReadBehaviour(ProcessEnvironment, nullptr, &behaviour);
#endif
    std::vector<std::string> errors;
    Settings settings = LoadSettings(SettingsPath(), &errors);
    OpenProxyLog(settings, subchannel);
    for (const std::string& e : errors) ProxyLog("settings: " + e);
    const int code = RunProxy(subchannel, behaviour, settings);
    CloseProxyLog();
    return code;
}
