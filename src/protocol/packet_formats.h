// Byte layouts of the packets on the "QELTWN " channel: the common header,
// bind packets and their capability blocks, the driver's BIND_RESPONSE and
// the TWAIN_REQUEST_PACKET header. Readers take the length that the host
// reported and never look past it. Header-only, so that the host simulator
// and tests build packets with the same code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bind_caps.h"
#include "byte_order.h"

namespace orvan {

// WoxCommand values.
enum : std::uint16_t {
    BIND_REQUEST = 1,
    BIND_COMMIT = 2,
    TWAIN_REQUEST = 3,
    BIND_RESPONSE = 4,
    TWAIN_RESPONSE = 5,
    TWAIN_NOTIFY = 6,
};

// CapType values; other types are skipped.
enum : std::uint16_t {
    CAP_TYPE_CAP1 = 1,
    CAP_TYPE_COMPRESSION = 2,
    CAP_TYPE_CAP3 = 3,
    CAP_TYPE_CAP4 = 4,
};

#pragma pack(push, 1)

struct PacketHeader {
    std::uint16_t Length;  // the whole packet, this header included
    std::uint16_t WoxCommand;
};

struct BindPacketHead {
    std::uint16_t Length;
    std::uint16_t WoxCommand;
    std::uint16_t FirstCapOffset;  // from the start of the packet
    std::uint8_t CapCount;
    std::uint8_t Reserved;
};

struct CapBlockHead {
    std::uint16_t CapType;
    std::uint8_t CapSize;  // from this block's start to the next one's
    std::uint8_t Reserved;
};

struct TWAIN_REQUEST_PACKET {
    std::uint16_t Length;  // 26 + PacketPayloadSize
    std::uint16_t WoxCommand;
    std::uint32_t Subchannel;
    std::uint32_t SeqNum;
    std::uint32_t PacketCount;
    std::uint32_t PacketIndex;  // 1-based
    std::uint32_t TotalPayloadSize;
    std::uint16_t PacketPayloadSize;
};

#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 4);
static_assert(offsetof(PacketHeader, WoxCommand) == 2);
static_assert(sizeof(BindPacketHead) == 8);
static_assert(offsetof(BindPacketHead, WoxCommand) == 2);
static_assert(offsetof(BindPacketHead, FirstCapOffset) == 4);
static_assert(offsetof(BindPacketHead, CapCount) == 6);
static_assert(offsetof(BindPacketHead, Reserved) == 7);
static_assert(sizeof(CapBlockHead) == 4);
static_assert(offsetof(CapBlockHead, CapSize) == 2);
static_assert(offsetof(CapBlockHead, Reserved) == 3);
static_assert(sizeof(TWAIN_REQUEST_PACKET) == 26);
static_assert(offsetof(TWAIN_REQUEST_PACKET, WoxCommand) == 2);
static_assert(offsetof(TWAIN_REQUEST_PACKET, Subchannel) == 4);
static_assert(offsetof(TWAIN_REQUEST_PACKET, SeqNum) == 8);
static_assert(offsetof(TWAIN_REQUEST_PACKET, PacketCount) == 12);
static_assert(offsetof(TWAIN_REQUEST_PACKET, PacketIndex) == 16);
static_assert(offsetof(TWAIN_REQUEST_PACKET, TotalPayloadSize) == 20);
static_assert(offsetof(TWAIN_REQUEST_PACKET, PacketPayloadSize) == 24);

inline constexpr std::uint32_t PACKET_HEADER_SIZE = sizeof(PacketHeader);
inline constexpr std::uint32_t BIND_HEAD_SIZE = sizeof(BindPacketHead);
inline constexpr std::uint32_t CAP_BLOCK_HEAD_SIZE = sizeof(CapBlockHead);
// A type's value is read when this many bytes from the block's start lie
// within the packet, whatever the block's CapSize says.
inline constexpr std::uint32_t CAP_BLOCK_VALUE_END = 8;
inline constexpr std::uint8_t DRIVER_CAP_BLOCK_SIZE = 8;
inline constexpr std::uint32_t BIND_RESPONSE_SIZE = 40;
inline constexpr std::uint32_t TWAIN_PACKET_HEADER_SIZE = sizeof(TWAIN_REQUEST_PACKET);

// True when n bytes at offset lie within a packet of length bytes; no sum
// can overflow.
inline bool Within(std::uint32_t length, std::uint32_t offset, std::uint32_t n) {
    return offset <= length && n <= length - offset;
}

// ---------------------------------------------------------------- readers

inline bool ReadPacketHeader(const std::uint8_t* p, std::uint32_t length, PacketHeader* out) {
    if (!p || !Within(length, 0, PACKET_HEADER_SIZE)) return false;
    out->Length = LoadU16(p + offsetof(PacketHeader, Length));
    out->WoxCommand = LoadU16(p + offsetof(PacketHeader, WoxCommand));
    return true;
}

inline bool ReadBindPacketHead(const std::uint8_t* p, std::uint32_t length, BindPacketHead* out) {
    if (!p || !Within(length, 0, BIND_HEAD_SIZE)) return false;
    out->Length = LoadU16(p + offsetof(BindPacketHead, Length));
    out->WoxCommand = LoadU16(p + offsetof(BindPacketHead, WoxCommand));
    out->FirstCapOffset = LoadU16(p + offsetof(BindPacketHead, FirstCapOffset));
    out->CapCount = p[offsetof(BindPacketHead, CapCount)];
    out->Reserved = p[offsetof(BindPacketHead, Reserved)];
    return true;
}

// The 4-byte head of the block at offset.
inline bool ReadCapBlockHead(const std::uint8_t* p, std::uint32_t length, std::uint32_t offset, CapBlockHead* out) {
    if (!p || !Within(length, offset, CAP_BLOCK_HEAD_SIZE)) return false;
    const std::uint8_t* b = p + offset;
    out->CapType = LoadU16(b + offsetof(CapBlockHead, CapType));
    out->CapSize = b[offsetof(CapBlockHead, CapSize)];
    out->Reserved = b[offsetof(CapBlockHead, Reserved)];
    return true;
}

inline bool IsKnownCapType(std::uint16_t type) { return type >= CAP_TYPE_CAP1 && type <= CAP_TYPE_CAP4; }

// Stores the value of a known type's block at offset into caps. False, and
// nothing stored, when the block's 8 bytes do not lie within the packet.
inline bool ReadCapValue(const std::uint8_t* p, std::uint32_t length, std::uint32_t offset, std::uint16_t type,
                         BindCaps* caps) {
    if (!p || !Within(length, offset, CAP_BLOCK_VALUE_END)) return false;
    const std::uint8_t* b = p + offset;
    switch (type) {
    case CAP_TYPE_CAP1: caps->Cap1 = LoadU32(b + 4); break;
    case CAP_TYPE_COMPRESSION: caps->CompressionLevel = LoadU16(b + 6); break;
    case CAP_TYPE_CAP3: caps->Cap3 = b[4]; break;
    case CAP_TYPE_CAP4: caps->Cap4 = b[4]; break;
    default: break;
    }
    return true;
}

inline bool ReadTwainRequestPacket(const std::uint8_t* p, std::uint32_t length, TWAIN_REQUEST_PACKET* out) {
    if (!p || !Within(length, 0, TWAIN_PACKET_HEADER_SIZE)) return false;
    out->Length = LoadU16(p + offsetof(TWAIN_REQUEST_PACKET, Length));
    out->WoxCommand = LoadU16(p + offsetof(TWAIN_REQUEST_PACKET, WoxCommand));
    out->Subchannel = LoadU32(p + offsetof(TWAIN_REQUEST_PACKET, Subchannel));
    out->SeqNum = LoadU32(p + offsetof(TWAIN_REQUEST_PACKET, SeqNum));
    out->PacketCount = LoadU32(p + offsetof(TWAIN_REQUEST_PACKET, PacketCount));
    out->PacketIndex = LoadU32(p + offsetof(TWAIN_REQUEST_PACKET, PacketIndex));
    out->TotalPayloadSize = LoadU32(p + offsetof(TWAIN_REQUEST_PACKET, TotalPayloadSize));
    out->PacketPayloadSize = LoadU16(p + offsetof(TWAIN_REQUEST_PACKET, PacketPayloadSize));
    return true;
}

// ---------------------------------------------------------------- builders

inline void WriteBindPacketHead(std::uint8_t* p, std::uint16_t length, std::uint16_t command,
                                std::uint16_t firstCapOffset, std::uint8_t capCount) {
    StoreU16(p + offsetof(BindPacketHead, Length), length);
    StoreU16(p + offsetof(BindPacketHead, WoxCommand), command);
    StoreU16(p + offsetof(BindPacketHead, FirstCapOffset), firstCapOffset);
    p[offsetof(BindPacketHead, CapCount)] = capCount;
    p[offsetof(BindPacketHead, Reserved)] = 0;
}

// An 8-byte block in the driver's own form, its value taken from caps; the
// bytes a type does not use are 0.
inline void WriteCapBlock(std::uint8_t* b, std::uint16_t type, const BindCaps& caps) {
    StoreU16(b + offsetof(CapBlockHead, CapType), type);
    b[offsetof(CapBlockHead, CapSize)] = DRIVER_CAP_BLOCK_SIZE;
    b[offsetof(CapBlockHead, Reserved)] = 0;
    StoreU32(b + 4, 0);
    switch (type) {
    case CAP_TYPE_CAP1: StoreU32(b + 4, caps.Cap1); break;
    case CAP_TYPE_COMPRESSION:
        // The first half carries the low 16 bits of the Cap1 offer.
        StoreU16(b + 4, static_cast<std::uint16_t>(caps.Cap1));
        StoreU16(b + 6, caps.CompressionLevel);
        break;
    case CAP_TYPE_CAP3: b[4] = caps.Cap3; break;
    case CAP_TYPE_CAP4: b[4] = caps.Cap4; break;
    default: break;
    }
}

// The 40-byte BIND_RESPONSE: four 8-byte blocks behind the head.
inline void BuildBindResponse(std::uint8_t* p, const BindCaps& offered) {
    WriteBindPacketHead(p, BIND_RESPONSE_SIZE, BIND_RESPONSE, BIND_HEAD_SIZE, 4);
    for (std::uint16_t type = CAP_TYPE_CAP1; type <= CAP_TYPE_CAP4; ++type)
        WriteCapBlock(p + BIND_HEAD_SIZE + (type - 1) * DRIVER_CAP_BLOCK_SIZE, type, offered);
}

inline void WriteTwainRequestPacket(std::uint8_t* p, const TWAIN_REQUEST_PACKET& h) {
    StoreU16(p + offsetof(TWAIN_REQUEST_PACKET, Length), h.Length);
    StoreU16(p + offsetof(TWAIN_REQUEST_PACKET, WoxCommand), h.WoxCommand);
    StoreU32(p + offsetof(TWAIN_REQUEST_PACKET, Subchannel), h.Subchannel);
    StoreU32(p + offsetof(TWAIN_REQUEST_PACKET, SeqNum), h.SeqNum);
    StoreU32(p + offsetof(TWAIN_REQUEST_PACKET, PacketCount), h.PacketCount);
    StoreU32(p + offsetof(TWAIN_REQUEST_PACKET, PacketIndex), h.PacketIndex);
    StoreU32(p + offsetof(TWAIN_REQUEST_PACKET, TotalPayloadSize), h.TotalPayloadSize);
    StoreU16(p + offsetof(TWAIN_REQUEST_PACKET, PacketPayloadSize), h.PacketPayloadSize);
}

// Packets needed to carry total bytes in pieces of perPacket (above 0).
inline std::uint32_t PacketCountFor(std::uint32_t total, std::uint32_t perPacket) {
    return total / perPacket + (total % perPacket != 0 ? 1u : 0u);
}

}  // namespace orvan
