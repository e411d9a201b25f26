// The one first-in, first-out queue of packets for the server, and the
// start and stop of the channel's state.
#pragma once

#include <cstdint>

namespace orvan {

void VdVcStart();
void VdVcStop();
// Hands queued packets to the host, at most 15 a call: 0, 21 when nothing
// was queued, or the host write's non-zero result.
std::int32_t SendQueueToServer();

}  // namespace orvan
