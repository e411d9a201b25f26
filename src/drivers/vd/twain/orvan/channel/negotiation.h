// Entry of every channel packet, and the bind exchange.
#pragma once

#include <cstdint>

namespace orvan {

void ProcessIncomingVCPacket(const std::uint8_t* packet, std::uint16_t length);

}  // namespace orvan
