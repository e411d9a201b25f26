// Placeholder until negotiation lands.
#include "negotiation.h"

namespace orvan {
void ProcessIncomingVCPacket(const std::uint8_t*, std::uint16_t) {}
}  // namespace orvan
