// Starting a proxy process beside the host's executable.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orvan {

struct PipeChannel;

inline constexpr std::uint32_t PROXY_PATH_SIZE = 261;
inline constexpr std::uint32_t COMMAND_LINE_SIZE = 80;
inline constexpr char PROXY_APP_NAME[] = "QelTwnPa.exe";

// The folder of the host's executable followed by the proxy's name, or the
// empty string when that cannot be formed within size bytes.
void GetProxyAppPath(char* buffer, std::uint32_t size);
// The Subchannel as a signed decimal number, and nothing else.
void WriteProxyCommandLine(char* buffer, std::uint32_t size, std::uint32_t subchannel);
// Starts the proxy with the channel's child ends as its standard handles,
// then closes those ends whatever happened. Non-zero when it was started;
// the process is then kept in *process, for the driver to end and release.
int LaunchProxyProcess(PipeChannel* channel, const char* path, const char* commandLine, platform::OsHandle* process);
// A started proxy's process: ended with whatever it started (no wait), asked
// whether it has ended, and ended, waited for and released.
void TerminateProxyProcess(platform::OsHandle process);
bool ProxyProcessEnded(platform::OsHandle process);
void ReleaseProxyProcess(platform::OsHandle process);

#if defined(ORVAN_TEST_HOOKS)
// In test builds a launch may hand the channel's child ends to in-process
// code instead of starting a process. Launch owns both ends when it returns
// true and names its stand-in process (non-zero) in *process, which the
// other three then see in place of the platform's. Null restores real
// launches; only while no proxy runs.
struct ProxyProcessHooks {
    bool (*Launch)(platform::OsHandle childInput, platform::OsHandle childOutput, const char* commandLine,
                   platform::OsHandle* process);
    void (*Terminate)(platform::OsHandle process);
    bool (*Ended)(platform::OsHandle process);
    void (*Release)(platform::OsHandle process);
};
void SetProxyProcessHooks(const ProxyProcessHooks* hooks);
#endif

}  // namespace orvan
