// What the queue's producers share: nodes, private chains of finished
// packets, and the one step that links a chain into the queue.
#pragma once

#include <cstdint>

#include "protocol/packet_formats.h"

namespace orvan {

struct PacketNode {
    std::uint8_t* Packet;  // one whole channel packet, header included
    PacketNode* Next;
};

// Nodes built by one producer and not yet visible to anybody else.
struct PacketChain {
    PacketNode* Head = nullptr;
    PacketNode* Tail = nullptr;
};

void ChainAppend(PacketChain* chain, PacketNode* node);
// Releases every packet and node of the chain, and empties it.
void ChainRelease(PacketChain* chain);

// Links the whole chain behind the queue's tail in one step under the lock;
// the queue then owns it and the chain is emptied. False when the queue is
// not running (the chain stays the caller's).
bool LinkChain(PacketChain* chain);

// PayloadPerPacket for one call: the caller reads MaxWriteSize once.
std::uint16_t MaxWriteSizeNow();
inline std::uint16_t PayloadPerPacketOf(std::uint16_t maxWriteSize) {
    return static_cast<std::uint16_t>(maxWriteSize - TWAIN_PACKET_HEADER_SIZE);
}

// WoxCommand of the packets that carry a payload of this message type.
std::uint16_t CommandForMessageType(std::uint32_t type);

// Fills the TWAIN_REQUEST_PACKET header of piece number index.
void FillTwainPacketHeader(std::uint8_t* packet, std::uint16_t command, std::uint32_t subchannel, std::uint32_t seqNum,
                           std::uint32_t packetCount, std::uint32_t index, std::uint32_t total, std::uint16_t piece);

}  // namespace orvan
