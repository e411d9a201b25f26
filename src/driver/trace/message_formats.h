// The formats that decode the driver's message events: for each component
// and message number, the point's class, its text and its arguments. The
// host simulator and tools compile this file on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace_types.h"

namespace orvan::trace {

enum class ArgKind : std::uint8_t { U32, String };

// Text conversions: %s takes a string argument; %d, %u, %x and %08X a
// 32-bit one; %% is a percent sign.
struct MessageFormat {
    Component Source;
    std::uint16_t Number;
    Class EventClass;
    const char* Text;
    std::uint8_t ArgCount;
    ArgKind Args[3];
};

// The format of one trace point, or none.
const MessageFormat* FindMessageFormat(Component component, std::uint16_t number);
// Every format, in table order.
const MessageFormat* MessageFormats(std::size_t* count);

const char* ComponentName(Component component);  // "core", "proxy"
const char* ClassName(Class cls);                // "error", "info", "entryexit"

}  // namespace orvan::trace
