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

}  // namespace orvan
