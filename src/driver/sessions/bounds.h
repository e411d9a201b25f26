// The bounds of proxy management and its grace periods. docs/proxy-management.md
// gives the reasons for each number.
#pragma once

#include <cstdint>

#include "pipe/pipe_channel.h"

namespace orvan {

// Proxies alive at once: records open or given up and not yet released.
// A MSG_OPENDSM beyond them is answered in the proxy's place.
inline constexpr std::uint32_t MAX_LIVE_PROXIES = 64;

// What one proxy may leave unread: the channel's backlog bound.
inline constexpr std::uint64_t PROXY_UNREAD_BOUND = PIPE_BACKLOG_BOUND;
// How long a proxy may stay above that bound before it is ended.
inline constexpr std::uint32_t PROXY_UNREAD_GRACE_MS = 3000;

// How long a proxy that was given up (closed, or ended) may take to end by
// itself before the driver ends it and what it started.
inline constexpr std::uint32_t PROXY_RETIRED_GRACE_MS = 2000;

// DriverClose: how long every proxy has to end after its terminate message
// before the driver ends them.
inline constexpr std::uint32_t PROXY_CLOSE_GRACE_MS = 1000;

// How often DriverPoll looks at the proxies' backlogs.
inline constexpr std::uint32_t PROXY_WATCH_INTERVAL_MS = 100;

}  // namespace orvan
