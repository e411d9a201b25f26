// One ProxyApp record per open Subchannel, and the routing of requests.
#pragma once

#include <cstdint>

namespace orvan {

void InitProxyList();
void PaComStop();

enum class RouteResult {
    OpenDsm,   // handled by Initial_OPENDSM
    CloseDsm,  // handled by Final_CLOSEDSM
    Cached,    // waiting for the host's access decision
    Refused,   // sent back cancelled: it could not be cached
};
// Takes ownership of a complete request.
RouteResult SendRequestToProxyApp(std::uint8_t* request);

}  // namespace orvan
