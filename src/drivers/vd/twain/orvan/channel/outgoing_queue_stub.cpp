// Placeholder until the queue lands.
#include "outgoing_queue.h"

#include "../core/host_interface.h"

namespace orvan {
void VdVcStart() {}
void VdVcStop() {}
std::int32_t SendQueueToServer() { return HOST_STATUS_NOTHING_QUEUED; }
}  // namespace orvan
