// One ProxyApp record per open Subchannel, and the routing of requests.
#pragma once

#include <cstdint>

namespace orvan {

int InitProxyList();
void PaComStop();
// Takes ownership of a complete request.
int SendRequestToProxyApp(std::uint8_t* request);

}  // namespace orvan
