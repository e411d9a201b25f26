// Answers that the driver sends from a whole payload in memory: a request
// answered in the proxy's place, and a payload sent back as it is. Both copy
// the payload; it stays the caller's.
#include <cstring>

#include "driver/sessions/trace_points.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/trace.h"
#include "outgoing_queue.h"
#include "packet_chain.h"
#include "platform/platform.h"
#include "protocol/twain_message.h"

namespace orvan {

namespace {

using trace::Class;
using trace::Component;
namespace tp = trace_proxy;

// Piece number index (1-based) of a payload of total bytes.
std::uint16_t PieceSize(std::uint32_t total, std::uint16_t perPacket, std::uint32_t index) {
    const std::uint32_t left = total - (index - 1) * perPacket;
    return static_cast<std::uint16_t>(left < perPacket ? left : perPacket);
}

std::uint8_t* AllocPiece(std::uint32_t total, std::uint16_t perPacket, std::uint32_t index) {
    return static_cast<std::uint8_t*>(
        platform::HeapAlloc(TWAIN_PACKET_HEADER_SIZE + PieceSize(total, perPacket, index)));
}

// A payload of 0 bytes still travels as one packet with no payload.
std::uint32_t PacketsFor(std::uint32_t total, std::uint16_t perPacket) {
    return total == 0 ? 1 : PacketCountFor(total, perPacket);
}

// Fills piece index from the payload as it stands now.
void FillPiece(std::uint8_t* packet, const std::uint8_t* payload, std::uint16_t command, std::uint16_t perPacket,
               std::uint32_t index) {
    const std::uint32_t total = PayloadLength(payload);
    const std::uint16_t piece = PieceSize(total, perPacket, index);
    FillTwainPacketHeader(packet, command, PayloadSubchannel(payload), PayloadSeqNum(payload),
                          PacketsFor(total, perPacket), index, total, piece);
    std::memcpy(packet + TWAIN_PACKET_HEADER_SIZE, payload + (index - 1) * perPacket, piece);
}

bool AppendNode(PacketChain* chain, std::uint8_t* packet) {
    auto* node = static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode)));
    if (!node) return false;
    node->Packet = packet;
    ChainAppend(chain, node);
    return true;
}

// Builds pieces 2 to count behind the first one, already in chain. 0 done,
// else the failure: 1 a packet, 2 a node. What was built is released.
int BuildLaterPieces(PacketChain* chain, const std::uint8_t* payload, std::uint16_t command, std::uint16_t perPacket) {
    const std::uint32_t total = PayloadLength(payload);
    const std::uint32_t count = PacketsFor(total, perPacket);
    for (std::uint32_t index = 2; index <= count; ++index) {
        std::uint8_t* packet = AllocPiece(total, perPacket, index);
        if (!packet) {
            ChainRelease(chain);
            return 1;
        }
        FillPiece(packet, payload, command, perPacket, index);
        if (!AppendNode(chain, packet)) {
            platform::HeapFree(packet);
            ChainRelease(chain);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int QueueTwainPayloadforExit(std::uint8_t* payload) {
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    const std::uint16_t perPacket = PayloadPerPacketOf(maxWriteSize);
    DebugText("QueueTwainPayloadforExit: Entry\n");
    DebugTextValue("QueueTwainPayloadforExit: MaxWriteSize %d\n", maxWriteSize);
    DebugTextValue("QueueTwainPayloadforExit: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    DebugTextValue("QueueTwainPayloadforExit: PayloadPerPacket %d\n", perPacket);
    if (!payload) {
        DebugText("QueueTwainPayloadforExit: Null Payload Exit\n");
        return 1;
    }
    if (maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) {
        DebugText("QueueTwainPayloadforExit: Fail Exit 3\n");
        return 0;
    }

    const std::uint32_t total = PayloadLength(payload);
    std::uint8_t* first = AllocPiece(total, perPacket, 1);
    if (!first) {
        DebugText("QueueTwainPayloadforExit: Fail Exit 1\n");
        return 0;
    }

    // The request becomes its own answer; a MSG_CLOSEDSM keeps its code.
    const std::uint32_t oldType = PayloadMessageType(payload);
    const std::uint16_t oldCode = PayloadReturnCode(payload);
    SetPayloadMessageType(payload, PA_RESPONSE);
    if (PayloadMSG(payload) != MSG_CLOSEDSM) SetPayloadReturnCode(payload, TWRC_FAILURE);

    FillPiece(first, payload, TWAIN_RESPONSE, perPacket, 1);
    DebugTextValue("QueueTwainPayloadforExit: PacketPayloadSize %d\n", PieceSize(total, perPacket, 1));
    DebugTextValue("QueueTwainPayloadforExit: Length %d\n", LoadU16(first));

    PacketChain chain;
    if (!AppendNode(&chain, first)) {
        platform::HeapFree(first);
        DebugText("QueueTwainPayloadforExit: Fail Exit 2\n");
        return 0;
    }
    switch (BuildLaterPieces(&chain, payload, TWAIN_RESPONSE, perPacket)) {
    case 1:
        // As when the only packet cannot be had: the payload as it came.
        SetPayloadMessageType(payload, oldType);
        SetPayloadReturnCode(payload, oldCode);
        DebugText("QueueTwainPayloadforExit: Fail Exit 1\n");
        return 0;
    case 2: DebugText("QueueTwainPayloadforExit: Fail Exit 2\n"); return 0;
    default: break;
    }
    if (!LinkChain(&chain)) {
        ChainRelease(&chain);
        DebugText("QueueTwainPayloadforExit: Fail Exit 4\n");
        return 0;
    }
    DebugText("QueueTwainPayloadforExit: Success Exit\n");
    return 1;
}

int QueueTwainPayloadBackToOutgoingQueue(const std::uint8_t* payload) {
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    const std::uint16_t perPacket = PayloadPerPacketOf(maxWriteSize);
    if (!payload) {
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Null Payload Exit\n");
        trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_NULL_PAYLOAD, Class::Info);
        return 1;
    }
    DebugText("QueueTwainPayloadBackToOutgoingQueue: Entry\n");
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_ENTRY, Class::EntryExit);
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_HEADER_SIZE, Class::Info, TWAIN_PACKET_HEADER_SIZE);
    if (maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) {
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 3\n");
        return 0;
    }

    const std::uint32_t total = PayloadLength(payload);
    const std::uint16_t command = CommandForMessageType(PayloadMessageType(payload));
    std::uint8_t* first = AllocPiece(total, perPacket, 1);
    if (!first) {
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 1\n");
        trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_NO_PACKET, Class::Error);
        return 0;
    }
    FillPiece(first, payload, command, perPacket, 1);
    const std::uint16_t piece = PieceSize(total, perPacket, 1);
    const std::uint16_t length = LoadU16(first);
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: PacketPayloadSize %d\n", piece);
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: Length %d\n", length);
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_PACKET, Class::Info, piece, length);

    if (PacketsFor(total, perPacket) == 1) {
        if (!QueueWoxPacket(first)) {
            platform::HeapFree(first);
            return 0;
        }
    } else {
        PacketChain chain;
        if (!AppendNode(&chain, first)) {
            platform::HeapFree(first);
            DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 2\n");
            return 0;
        }
        switch (BuildLaterPieces(&chain, payload, command, perPacket)) {
        case 1:
            DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 1\n");
            trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_NO_PACKET, Class::Error);
            return 0;
        case 2: DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 2\n"); return 0;
        default: break;
        }
        if (!LinkChain(&chain)) {
            ChainRelease(&chain);
            DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 4\n");
            return 0;
        }
    }
    DebugText("QueueTwainPayloadBackToOutgoingQueue: Success Exit\n");
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_SUCCESS, Class::EntryExit);
    return 1;
}

}  // namespace orvan
