// The proxy program around its session: the child side of the pipe channel
// over standard input and output, a reader that only queues, and the thread
// that answers.
#pragma once

#include <cstdint>

#include "behaviour.h"
#include "settings.h"

namespace orvan::refproxy {

// Process exit codes.
enum : int {
    EXIT_TERMINATED = 0,       // PA_TERMINATE
    EXIT_PIPE_CLOSED = 1,      // the driver's end went away
    EXIT_STARTUP_FAILED = 2,   // bad command line, or no channel
    EXIT_MID_MESSAGE = 3,      // ORVAN_PROXY_EXIT_MID
    EXIT_STOPPED_READING = 4,  // ORVAN_PROXY_STOP_READING, after its hold
};

// Once its pipes have broken (the driver gone, or its close), the proxy
// ends within this time whatever its answering thread is doing: a back-end
// stuck in a call must not keep the device for a host that has gone.
inline constexpr std::uint32_t ORPHAN_GRACE_MS = 2000;

// Messages longer than this are read up to it; the rest is skipped. No
// request of ours comes near it.
inline constexpr std::uint32_t MAX_KEPT_MESSAGE = 64 * 1024;

// Runs the proxy for subchannel until it is told to end or its pipes break;
// the result is the exit code.
int RunProxy(std::uint32_t subchannel, const Behaviour& behaviour, const Settings& settings);
// ORVAN_PROXY_FORK_HOLDER's copy: holds its standard handles for ever, or,
// having left the proxy's process group, for sessionMs.
[[noreturn]] void HoldPipes(std::uint32_t sessionMs = 0);

}  // namespace orvan::refproxy
