/*
 * Builds the path and command line for a proxy process, starts it, and ends, polls or releases it
 * afterwards. The path is the host executable's own with its file name replaced, and the command
 * line is just the subchannel number. The handle that a launch stores in *process is what the
 * three later calls take. In test builds each of the four process calls first looks at one shared
 * hook pointer and, when it is set, goes there instead of to the platform.
 */
#include "launch.h"

#include <cstdio>
#include <cstring>

#include "pipe/pipe_channel.h"
#include "platform/platform.h"

#if defined(ORVAN_TEST_HOOKS)
#include <atomic>

#include "pipe/pipe_internal.h"
#endif

namespace orvan {

void GetProxyAppPath(char* buffer, std::uint32_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    std::uint32_t n = platform::ExecutablePath(buffer, size);
    // Brings a reported length beyond the buffer down to size, so that the write at n - 1 stays
    // inside.
    if (n >= size) n = size;
    if (n == 0) {
        buffer[0] = 0;
        return;
    }
    // The last character belongs to the executable's own name, which goes.
    buffer[n - 1] = 0;
    const char sep = platform::PathSeparator();
    std::uint32_t name = 0;
    bool found = false;
    // Stops at 1 because the unsigned index must not pass below 0; index 0 is tested after the
    // loop. For C:\Host\app.exe, n is 15, the separator is found at 7 and name becomes 8.
    for (std::uint32_t i = n - 1; i >= 1; --i) {
        if (buffer[i] == sep) {
            name = i + 1;
            found = true;
            break;
        }
    }
    if (!found) name = buffer[0] == sep ? 1 : 0;
    // The sizeof counts the terminating zero, 13 bytes in all, so with a 261-byte buffer the name
    // may start at 248 at the latest.
    if (name + sizeof PROXY_APP_NAME > size) {
        buffer[0] = 0;
        return;
    }
    std::memcpy(buffer + name, PROXY_APP_NAME, sizeof PROXY_APP_NAME);
}

void WriteProxyCommandLine(char* buffer, std::uint32_t size, std::uint32_t subchannel) {
    // Subchannels from 0x80000000 up come out negative: 0xFFFFFFFF is written as -1.
    std::snprintf(buffer, size, "%d", static_cast<int>(static_cast<std::int32_t>(subchannel)));
}

#if defined(ORVAN_TEST_HOOKS)
namespace {
// Holds the pointer alone, so the hooks record must outlive its use.
std::atomic<const ProxyProcessHooks*> g_hooks{nullptr};

int LaunchInProcess(const ProxyProcessHooks* hooks, PipeChannel* channel, const char* commandLine,
                    platform::OsHandle* process) {
    *process = platform::kNoHandle;
    // The exchange takes each end out of the channel, so it has one owner from here on and cannot
    // be closed a second time through the channel.
    platform::OsHandle input = channel->ChildInput.exchange(platform::kNoHandle, std::memory_order_acq_rel);
    platform::OsHandle output = channel->ChildOutput.exchange(platform::kNoHandle, std::memory_order_acq_rel);
    if (input != platform::kNoHandle && output != platform::kNoHandle &&
        hooks->Launch(input, output, commandLine, process))
        return 1;
    // Reached when an end was missing or Launch returned false; the ends are then still owned here
    // and must be closed.
    if (input != platform::kNoHandle) platform::HandleClose(input);
    if (output != platform::kNoHandle) platform::HandleClose(output);
    return 0;
}
}  // namespace

void SetProxyProcessHooks(const ProxyProcessHooks* hooks) { g_hooks.store(hooks); }
#endif

int LaunchProxyProcess(PipeChannel* channel, const char* path, const char* commandLine, platform::OsHandle* process) {
#if defined(ORVAN_TEST_HOOKS)
    if (const ProxyProcessHooks* hooks = g_hooks.load()) return LaunchInProcess(hooks, channel, commandLine, process);
#endif
    return PipeChannelLaunchChild(channel, path, commandLine, process) ? 1 : 0;
}

void TerminateProxyProcess(platform::OsHandle process) {
#if defined(ORVAN_TEST_HOOKS)
    if (const ProxyProcessHooks* hooks = g_hooks.load()) return hooks->Terminate(process);
#endif
    platform::ProcessTerminate(process);
}

bool ProxyProcessEnded(platform::OsHandle process) {
#if defined(ORVAN_TEST_HOOKS)
    if (const ProxyProcessHooks* hooks = g_hooks.load()) return hooks->Ended(process);
#endif
    return platform::ProcessEnded(process);
}

void ReleaseProxyProcess(platform::OsHandle process) {
#if defined(ORVAN_TEST_HOOKS)
    if (const ProxyProcessHooks* hooks = g_hooks.load()) return hooks->Release(process);
#endif
    platform::ProcessRelease(process);
}

}  // namespace orvan
