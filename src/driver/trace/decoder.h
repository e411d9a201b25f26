// Turns one captured message event into a readable line through the
// message-format table, e.g.
//   core 13 info DriverOpen: hook set (channel 3, context 0x1234, status 0)
// Self-contained: the host simulator and tools compile it on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace_types.h"

namespace orvan::trace {

// The data of one MOF field, copied out while the event was written.
struct MofData {
    const std::uint8_t* Data;
    std::uint32_t Length;
};

struct EventView {
    const std::uint8_t* Record;  // header and MOF fields, as written
    std::size_t RecordSize;
    const Guid* MessageGuid;  // the GUID the header's GuidPtr addressed, copied; none if unknown
    const MofData* Fields;    // one per MOF field in the record, field 0 first
    std::size_t FieldCount;
};

// Writes the event's line into out, cut to size and always NUL-terminated
// (size > 0). True when the event is a known message whose arguments match
// its format; otherwise the line says what was found instead.
bool DecodeEvent(const EventView& event, char* out, std::size_t size);

}  // namespace orvan::trace
