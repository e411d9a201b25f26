// Builds channel packets and TWAIN payloads the way a server does, and reads
// back what the driver wrote. Shared by the unit and integration tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"

namespace orvan::test {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    StoreU16(b.data() + at, v);
}
inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    StoreU32(b.data() + at, v);
}

// ---------------------------------------------------------------- bind packets

// A block: type, CapSize, reserved 0 and the four value bytes.
inline Bytes CapBlock(std::uint16_t type, std::uint8_t capSize, std::uint32_t value4) {
    Bytes b(8, 0);
    Put16(b, 0, type);
    b[2] = capSize;
    Put32(b, 4, value4);
    return b;
}
inline Bytes Cap1Block(std::uint32_t v) { return CapBlock(CAP_TYPE_CAP1, 8, v); }
inline Bytes CompressionBlock(std::uint16_t level) {
    return CapBlock(CAP_TYPE_COMPRESSION, 8, 0xEEEEu | (static_cast<std::uint32_t>(level) << 16));
}
inline Bytes Cap3Block(std::uint8_t v) { return CapBlock(CAP_TYPE_CAP3, 8, 0xABCDEF00u | v); }
inline Bytes Cap4Block(std::uint8_t v) { return CapBlock(CAP_TYPE_CAP4, 8, 0xABCDEF00u | v); }

// Head at 0, blocks back to back from offset 8, Length the whole size.
inline Bytes BindPacket(std::uint16_t command, std::initializer_list<Bytes> blocks) {
    std::size_t size = 8;
    for (const Bytes& b : blocks) size += b.size();
    Bytes p(size, 0);
    std::size_t at = 8;
    std::uint8_t count = 0;
    for (const Bytes& b : blocks) {
        std::copy(b.begin(), b.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
        at += b.size();
        ++count;
    }
    WriteBindPacketHead(p.data(), static_cast<std::uint16_t>(p.size()), command, 8, count);
    return p;
}

// Any head at all, for packets that lie about themselves.
inline Bytes RawBindPacket(std::uint16_t length, std::uint16_t command, std::uint16_t firstCapOffset,
                           std::uint8_t capCount, const Bytes& body, std::size_t realSize) {
    Bytes p(realSize, 0);
    std::uint8_t head[8];
    WriteBindPacketHead(head, length, command, firstCapOffset, capCount);
    for (std::size_t i = 0; i < 8 && i < realSize; ++i) p[i] = head[i];
    for (std::size_t i = 0; i < body.size() && 8 + i < realSize; ++i) p[8 + i] = body[i];
    return p;
}

// ---------------------------------------------------------------- payloads

// A request or any other message: head, TWAIN header, then patterned data.
inline Bytes Payload(std::uint32_t length, std::uint32_t subchannel, std::uint32_t seqNum,
                     std::uint32_t type = PA_REQUEST, std::uint32_t dg = DG_CONTROL, std::uint32_t dat = DAT_PARENT,
                     std::uint32_t msg = MSG_OPENDSM) {
    Bytes m(length, 0);
    for (std::uint32_t i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
    if (length >= 20) {
        WritePayloadHead(m.data(), length, subchannel, seqNum, type);
        StoreU32(m.data() + 16, 0x11223344);  // carried unchanged
    }
    if (length >= TWAIN_HEADER_SIZE) {
        StoreU32(m.data() + OFF_DG, dg);
        StoreU32(m.data() + OFF_DAT, dat);
        StoreU32(m.data() + OFF_MSG, msg);
        StoreU16(m.data() + OFF_RETURN_CODE, 0);
    }
    return m;
}

// ---------------------------------------------------------------- TWAIN packets

inline TWAIN_REQUEST_PACKET PacketFields(std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t count,
                                         std::uint32_t index, std::uint32_t total) {
    TWAIN_REQUEST_PACKET h{};
    h.WoxCommand = TWAIN_REQUEST;
    h.Subchannel = subchannel;
    h.SeqNum = seqNum;
    h.PacketCount = count;
    h.PacketIndex = index;
    h.TotalPayloadSize = total;
    return h;
}

// A TWAIN_REQUEST packet carrying piece; Length and PacketPayloadSize follow
// the piece unless the fields already say otherwise (non-zero).
inline Bytes TwainPacket(TWAIN_REQUEST_PACKET h, const Bytes& piece) {
    Bytes p(TWAIN_PACKET_HEADER_SIZE + piece.size());
    if (h.Length == 0) h.Length = static_cast<std::uint16_t>(p.size());
    if (h.PacketPayloadSize == 0) h.PacketPayloadSize = static_cast<std::uint16_t>(piece.size());
    WriteTwainRequestPacket(p.data(), h);
    std::copy(piece.begin(), piece.end(), p.begin() + TWAIN_PACKET_HEADER_SIZE);
    return p;
}

// The packets of a whole payload in pieces of at most pieceSize bytes.
inline std::vector<Bytes> TwainPackets(const Bytes& payload, std::uint32_t pieceSize, std::uint32_t subchannel,
                                       std::uint32_t seqNum) {
    const auto total = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t count = total == 0 ? 1 : PacketCountFor(total, pieceSize);
    std::vector<Bytes> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = i * pieceSize;
        const std::uint32_t n = total - at < pieceSize ? total - at : pieceSize;
        out.push_back(TwainPacket(PacketFields(subchannel, seqNum, count, i + 1, total),
                                  Bytes(payload.begin() + at, payload.begin() + at + n)));
    }
    return out;
}

// A packet that the driver wrote, its header read back.
struct ParsedPacket {
    TWAIN_REQUEST_PACKET header{};
    Bytes payload;
    bool ok = false;
};

inline ParsedPacket ParseTwainPacket(const Bytes& p) {
    ParsedPacket out;
    if (!ReadTwainRequestPacket(p.data(), static_cast<std::uint32_t>(p.size()), &out.header)) return out;
    out.payload.assign(p.begin() + TWAIN_PACKET_HEADER_SIZE, p.end());
    out.ok = out.header.Length == p.size() && out.header.PacketPayloadSize == out.payload.size();
    return out;
}

}  // namespace orvan::test
