/*
 * Builds the bytes of the packets the server end writes and converts between its Capabilities and
 * the protocol's BindCaps. A request is built whole by BuildRequest, and CutIntoPackets then cuts
 * it and copies its Subchannel and SeqNum into each packet's header. The functions keep no state.
 */
#include "channel_packets.h"

#include <algorithm>

#include "protocol/byte_order.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"

namespace orvan::server {

BindCaps ToBindCaps(const Capabilities& c) {
    BindCaps b;
    b.Cap1 = c.cap1;
    b.CompressionLevel = c.compressionLevel;
    b.Cap3 = c.cap3;
    b.Cap4 = c.cap4;
    return b;
}

Capabilities FromBindCaps(const BindCaps& b) {
    Capabilities c;
    c.cap1 = b.Cap1;
    c.compressionLevel = b.CompressionLevel;
    c.cap3 = b.Cap3;
    c.cap4 = b.Cap4;
    return c;
}

Bytes BuildBindPacket(std::uint16_t command, const Capabilities& caps) {
    // The driver's own form, which its BIND_RESPONSE has too: four 8-byte
    // blocks behind the head.
    Bytes p(BIND_RESPONSE_SIZE, 0);
    WriteBindPacketHead(p.data(), BIND_RESPONSE_SIZE, command, BIND_HEAD_SIZE, 4);
    const BindCaps b = ToBindCaps(caps);
    // Type 1 goes to offset 8 and type 4 to offset 32, which fills the 40 bytes exactly.
    for (std::uint16_t type = CAP_TYPE_CAP1; type <= CAP_TYPE_CAP4; ++type)
        WriteCapBlock(p.data() + BIND_HEAD_SIZE + (type - 1) * DRIVER_CAP_BLOCK_SIZE, type, b);
    return p;
}

Bytes BuildRequest(std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t dg, std::uint32_t dat,
                   std::uint32_t msg, const Bytes& data, std::uint16_t returnCode) {
    Bytes m(TWAIN_HEADER_SIZE + data.size(), 0);
    WritePayloadHead(m.data(), static_cast<std::uint32_t>(m.size()), subchannel, seqNum, PA_REQUEST);
    StoreU32(&m[OFF_DG], dg);
    StoreU32(&m[OFF_DAT], dat);
    StoreU32(&m[OFF_MSG], msg);
    SetPayloadReturnCode(m.data(), returnCode);
    std::copy(data.begin(), data.end(), m.begin() + TWAIN_HEADER_SIZE);
    return m;
}

std::vector<Bytes> CutIntoPackets(const Bytes& payload, std::uint32_t piece) {
    std::vector<Bytes> out;
    // At the upper bound 26 + 65509 gives 65535, the most the 16-bit Length below can hold; a
    // larger piece would be cut off by the cast.
    piece = std::clamp<std::uint32_t>(piece, 1, MAX_PACKET_PIECE);
    const std::uint32_t total = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t count = PacketCountFor(total, piece);
    // One header serves all packets: only Length, PacketIndex and PacketPayloadSize change in the
    // loop.
    TWAIN_REQUEST_PACKET h{};
    h.WoxCommand = TWAIN_REQUEST;
    h.Subchannel = payload.size() >= OFF_SUBCHANNEL + 4 ? LoadU32(&payload[OFF_SUBCHANNEL]) : 0;
    h.SeqNum = payload.size() >= OFF_SEQNUM + 4 ? LoadU32(&payload[OFF_SEQNUM]) : 0;
    h.PacketCount = count;
    h.TotalPayloadSize = total;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A payload of 4500 cut at 2000 gives offsets 0, 2000 and 4000 and sizes 2000, 2000 and
        // 500. The count must be the total divided by the piece, rounded up, or total - off would
        // wrap.
        const std::uint32_t off = i * piece;
        const std::uint32_t n = std::min(piece, total - off);
        Bytes p(TWAIN_PACKET_HEADER_SIZE + n);
        h.Length = static_cast<std::uint16_t>(TWAIN_PACKET_HEADER_SIZE + n);
        h.PacketIndex = i + 1;
        h.PacketPayloadSize = static_cast<std::uint16_t>(n);
        WriteTwainRequestPacket(p.data(), h);
        std::copy(payload.begin() + off, payload.begin() + off + n, p.begin() + TWAIN_PACKET_HEADER_SIZE);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace orvan::server
