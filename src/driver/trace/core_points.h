// Message numbers of the driver core's trace points, in the order in which
// the entry points emit them.
#pragma once

#include <cstdint>

namespace orvan::trace_core {
enum : std::uint16_t {
    OPEN_PROVIDER_REGISTERED = 10,   // info
    OPEN_CHANNEL_QUERY = 11,         // info: channel name
    OPEN_CHANNEL_QUERY_FAILED = 12,  // error: channel name, status
    OPEN_HOOK_SET = 13,              // info: channel, context, status
    OPEN_HOOK_SET_FAILED = 14,       // error: status
    OPEN_FLAGS_SET = 15,             // info: channel, context, status
    OPEN_FLAGS_SET_FAILED = 16,      // error: status
    OPEN_DONE = 17,                  // entry/exit
    CLOSE_ENTRY = 18,                // entry/exit
    INFO_ENTRY = 19,                 // entry/exit
    QUERY_REFUSED = 20,              // error
    SET_REFUSED = 21,                // error
    SET_NOTHING_CACHED = 22,         // error
    HOOK_ENTRY = 23,                 // entry/exit
    HOOK_EXIT = 24,                  // entry/exit
    WRITE_RESULT = 25,               // info: result
};
}  // namespace orvan::trace_core
