// Message numbers of proxy management's trace points.
//
// PROVISIONAL: only the points of QueueTwainPayloadBackToOutgoingQueue are
// here, numbered 10 to 15 in the order the operation emits them. The proxy
// management work numbers every point of the component in text order and
// replaces these values; nothing else may rely on them.
#pragma once

#include <cstdint>

namespace orvan::trace_proxy {
enum : std::uint16_t {
    BACK_TO_QUEUE_NULL_PAYLOAD = 10,   // info
    BACK_TO_QUEUE_ENTRY = 11,          // entry/exit
    BACK_TO_QUEUE_HEADER_SIZE = 12,    // info: 26
    BACK_TO_QUEUE_NO_PACKET = 13,      // error
    BACK_TO_QUEUE_PACKET = 14,         // info: PacketPayloadSize, Length
    BACK_TO_QUEUE_SUCCESS = 15,        // entry/exit
};
}  // namespace orvan::trace_proxy
