// What the queue's producers share: private chains of finished packets, the
// one step that links a chain into the queue, and the cutter that turns a
// payload into packets.
#pragma once

#include <cstdint>

#include "outgoing_queue.h"
#include "protocol/packet_formats.h"

namespace orvan {

// Nodes built by one producer and not yet visible to anybody else.
struct PacketChain {
    PacketNode* Head = nullptr;
    PacketNode* Tail = nullptr;
};

void ChainAppend(PacketChain* chain, PacketNode* node);
// Releases every packet and node of the chain, and empties it.
void ChainRelease(PacketChain* chain);

// Links the whole chain behind the queue's tail in one step under the lock;
// the queue then owns it and the chain is emptied. QueueStopped when the
// queue is not running (the chain stays the caller's).
QueueResult LinkChain(PacketChain* chain);

// PayloadPerPacket for one call: the caller reads MaxWriteSize once.
std::uint16_t MaxWriteSizeNow();
inline std::uint16_t PayloadPerPacketOf(std::uint16_t maxWriteSize) {
    return static_cast<std::uint16_t>(maxWriteSize - TWAIN_PACKET_HEADER_SIZE);
}

// WoxCommand of the packets that carry a payload of this message type.
std::uint16_t CommandForMessageType(std::uint32_t type);

// The bytes of a payload in order: first those in memory (a whole payload,
// or the head of a proxy's message), then, when there is a pipe, the rest of
// the current message read from it. With a stage, the pipe's bytes come
// from the pipe in pieces of up to StageSize, never past PipeLeft: one read
// for many packets instead of one each.
struct ByteSource {
    const std::uint8_t* Memory;
    std::uint32_t MemoryLeft;
    PipeChannel* Pipe;  // none: the payload lies wholly in memory
    std::uint8_t* Stage = nullptr;
    std::uint32_t StageSize = 0;
    std::uint32_t PipeLeft = 0;  // the payload's bytes still in the pipe
    std::uint32_t StagedAt = 0;
    std::uint32_t StagedLeft = 0;
    // A piece that could not be had whole: the rest is read packet by
    // packet, so that a short message fails at the packet it always did.
    bool StageFailed = false;
};

// How a payload is cut: PacketCount packets of PerPacket payload bytes, the
// last one shorter.
struct PayloadCut {
    std::uint16_t Command;
    std::uint32_t Subchannel;
    std::uint32_t SeqNum;
    std::uint32_t Total;  // the payload's length
    std::uint32_t PacketCount;
    std::uint16_t PerPacket;
    // Told of each packet once its header is filled, before its payload is
    // read: the producer's debug texts and trace points. May be none.
    void (*Announce)(const TWAIN_REQUEST_PACKET& header);
};

// Packet number index (from 1): its header and payload in a block of its
// own, for QueueWoxPacket. None when the block cannot be had (NoPacket) or
// the source cannot deliver the payload (ShortRead); *failure says which.
std::uint8_t* CutPacket(const PayloadCut& cut, std::uint32_t index, ByteSource* source, QueueResult* failure);
// Every packet of the payload, each in one block with its node, into chain:
// Queued, or the first failure (NoPacket, ShortRead) with the chain released.
QueueResult CutPayload(const PayloadCut& cut, ByteSource* source, PacketChain* chain);
// Cuts the whole payload and links it into the queue in one step: Queued,
// or the first failure with nothing queued.
QueueResult CutAndLink(const PayloadCut& cut, ByteSource* source);

}  // namespace orvan
