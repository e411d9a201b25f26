// One whole session through Load, as a host and a server drive it: bind,
// two sessions with real proxies, requests held at the gate and granted or
// refused, a page streamed, the sessions closed, DriverClose. It keeps a
// ledger of every request that reached proxy management and of every answer
// the server got, and checks what is left once the driver is closed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace orvan::test {

struct SessionOutcome {
    // Empty when every check held; else what went wrong, one line each.
    std::string failures;
    bool opened = false, bound = false;
    bool pageChecked = false;  // a page arrived and matched its regeneration
    std::uint32_t delivered = 0, answered = 0;
    // Creations of each resource kind the run made, when a fault was armed.
    std::uint32_t seen[static_cast<unsigned>(platform::Fault::Count)] = {};
};

// The host's largest packet and the page: few packets, so that a sweep over
// every allocation index stays short.
inline constexpr std::uint32_t SWEEP_LARGEST_PACKET = 16384;

struct SessionScript {
    // Non-zero: session 2 closes once session 1 is done, and the close's
    // n-th allocation on fails (whichever thread makes it).
    std::uint32_t failAtClose = 0;
};

SessionOutcome RunScriptedSession(const SessionScript& script = {});

// One line: "name=value ..." for the parent to read back.
std::string EncodeOutcome(const SessionOutcome& o);
SessionOutcome DecodeOutcome(const std::string& line);

}  // namespace orvan::test
