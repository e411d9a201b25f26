// Message numbers of proxy management's trace points, in the order in which
// they stand in its code paths.
#pragma once

#include <cstdint>

namespace orvan::trace_proxy {
enum : std::uint16_t {
    // QueueTwainPayloadBackToOutgoingQueue
    BACK_TO_QUEUE_NULL_PAYLOAD = 10,  // info
    BACK_TO_QUEUE_ENTRY = 11,         // entry/exit
    BACK_TO_QUEUE_HEADER_SIZE = 12,   // info: 26
    BACK_TO_QUEUE_NO_PACKET = 13,     // error
    BACK_TO_QUEUE_PACKET = 14,        // info: PacketPayloadSize, Length
    BACK_TO_QUEUE_SUCCESS = 15,       // entry/exit
    // SendRequestToProxyApp
    ROUTE_ENTRY = 16,     // entry/exit
    ROUTE_OPENDSM = 17,   // info
    ROUTE_CLOSEDSM = 18,  // info
    ROUTE_CACHED = 19,    // info
    ROUTE_DROPPED = 20,   // error
    // Initial_OPENDSM
    OPEN_PROCESSING = 21,     // info
    OPEN_CREATING = 22,       // info: Subchannel
    OPEN_ALLOC_FAILED = 23,   // error
    OPEN_PIPE_FAILED = 24,    // error
    OPEN_LAUNCH_FAILED = 25,  // error
    OPEN_CREATED = 26,        // info: Subchannel
    // Final_CLOSEDSM
    CLOSE_PROCESSING = 27,  // entry/exit
    CLOSE_NOT_FOUND = 28,   // info
    CLOSE_FORWARDING = 29,  // info
    // SendPayloadToProxyApp
    PAYLOAD_ENTRY = 30,         // entry/exit
    PAYLOAD_ALLOC_FAILED = 31,  // error
    PAYLOAD_FIRST_HELD = 32,    // info: MessageType
    PAYLOAD_HELD = 33,          // info
    // PaComStop
    STOP_ENTRY = 34,        // entry/exit
    STOP_TERMINATING = 35,  // info: channel address
    STOP_EXIT = 36,         // entry/exit
    // ReleaseCachedCommand
    RELEASE_REFUSED = 37,    // error
    RELEASE_GRANTED = 38,    // info
    RELEASE_FORWARDED = 39,  // info
    RELEASE_NO_PROXY = 40,   // error
    // RegisterProxyApp
    REGISTER_ENTRY = 41,    // entry/exit: announced Subchannel
    REGISTER_COMPARE = 42,  // info: record's Subchannel
    REGISTER_DONE = 43,     // info
    REGISTER_FAILED = 44,   // error
    // SendCapabilityToProxyApp
    CAPABILITY_ENTRY = 45,      // entry/exit: Subchannel
    CAPABILITY_NO_MEMORY = 46,  // error: Subchannel
};
}  // namespace orvan::trace_proxy
