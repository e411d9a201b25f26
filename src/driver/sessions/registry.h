// One ProxyApp record per open Subchannel, and the routing of requests.
#pragma once

#include <cstdint>

namespace orvan {

// Sets up the lists and their lock; false when the lock cannot be set up.
// A second call while they are set up keeps them.
bool InitProxyList();
// Ends every proxy (within PROXY_CLOSE_GRACE_MS of its terminate message,
// then by force) and releases every record; then no reader thread runs.
void PaComStop();
// Ends the proxies that stayed above their unread bound past the grace
// period, and those given up that did not end in time, and releases the
// records whose proxy has gone. Unless now, at most every
// PROXY_WATCH_INTERVAL_MS. Host thread.
void WatchProxies(bool now);

enum class RouteResult {
    OpenDsm,   // handled by Initial_OPENDSM
    CloseDsm,  // handled by Final_CLOSEDSM
    Cached,    // waiting for the host's access decision
    Refused,   // sent back cancelled: it could not be cached
    NotOpen,   // dropped: proxy management is not set up
};
// Takes ownership of a complete request.
RouteResult SendRequestToProxyApp(std::uint8_t* request);

}  // namespace orvan
