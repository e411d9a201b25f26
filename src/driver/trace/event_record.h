// The record handed to the tracing service for one message event: a Windows
// EVENT_TRACE_HEADER followed by MOF_FIELD entries. It is a native OS
// structure, so its fields are written in the machine's own order (all our
// targets are little-endian); decoders read it back through byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::trace {

#pragma pack(push, 1)
struct EventTraceHeader {
    std::uint16_t Size;  // header plus the MOF fields used
    std::uint8_t HeaderType;
    std::uint8_t MarkerFlags;
    std::uint8_t ClassType;  // 0xFF
    std::uint8_t ClassLevel;
    std::uint16_t ClassVersion;
    std::uint64_t HistoricalContext;  // the logger handle
    std::uint64_t TimeStamp;
    std::uint64_t GuidPtr;  // address of the message GUID
    std::uint8_t GuidRest[8];
    std::uint32_t ClientContext;
    std::uint32_t Flags;
};

struct MofField {
    std::uint64_t DataPtr;  // the address, zero-extended
    std::uint32_t Length;
    std::uint32_t DataType;  // 0
};
#pragma pack(pop)

static_assert(sizeof(EventTraceHeader) == 48);
static_assert(offsetof(EventTraceHeader, ClassType) == 4);
static_assert(offsetof(EventTraceHeader, HistoricalContext) == 8);
static_assert(offsetof(EventTraceHeader, GuidPtr) == 24);
static_assert(offsetof(EventTraceHeader, ClientContext) == 40);
static_assert(offsetof(EventTraceHeader, Flags) == 44);
static_assert(sizeof(MofField) == 16);
static_assert(offsetof(MofField, Length) == 8);
static_assert(offsetof(MofField, DataType) == 12);

inline constexpr unsigned MAX_MOF_FIELDS = 9;  // the message number and eight arguments
inline constexpr unsigned MAX_IN_PLACE_ARGS = MAX_MOF_FIELDS - 1;

struct EventRecord {
    EventTraceHeader Header;
    MofField Mof[MAX_MOF_FIELDS];
};
static_assert(sizeof(EventRecord) == 192);

inline constexpr std::uint8_t EVENT_CLASS_TYPE_MESSAGE = 0xFF;
inline constexpr std::uint32_t WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr std::uint32_t WNODE_FLAG_USE_GUID_PTR = 0x00080000;
inline constexpr std::uint32_t WNODE_FLAG_USE_MOF_PTR = 0x00100000;
inline constexpr std::uint32_t EVENT_MESSAGE_FLAGS =
    WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;

// Arguments of one event add up to this many bytes at most.
inline constexpr std::uint32_t MAX_EVENT_ARG_BYTES = 8192;

// WriteTraceMessage's own failures (NTSTATUS values).
inline constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr std::uint32_t STATUS_NO_MEMORY = 0xC0000017;

}  // namespace orvan::trace
