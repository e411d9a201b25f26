// Placeholder until proxy management lands: requests are dropped.
#include "access_gate.h"
#include "registry.h"

#include "../platform/platform.h"

namespace orvan {
int InitProxyList() { return 1; }
void PaComStop() {}
int SendRequestToProxyApp(std::uint8_t* request) {
    platform::HeapFree(request);
    return 1;
}
int ReleaseCachedCommand(std::uint32_t) { return -1; }
}  // namespace orvan
