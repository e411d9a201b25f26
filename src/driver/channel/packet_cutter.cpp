// The one cutter of payloads into channel packets, whether the bytes lie in
// memory or are still in a proxy's pipe, and the private chains it fills.
#include "packet_cutter.h"

#include <cstring>

#include "pipe/pipe_channel.h"
#include "protocol/twain_message.h"

namespace orvan {

namespace {

// All n bytes, or failure: a message shorter than its head says, or a
// broken pipe, gives no packet partly filled.
bool ReadSource(ByteSource* source, std::uint8_t* destination, std::uint32_t n) {
    const std::uint32_t fromMemory = source->MemoryLeft < n ? source->MemoryLeft : n;
    std::memcpy(destination, source->Memory, fromMemory);
    source->Memory += fromMemory;
    source->MemoryLeft -= fromMemory;
    const std::uint32_t fromPipe = n - fromMemory;
    if (fromPipe == 0) return true;
    if (!source->Pipe) return false;
    std::uint32_t got = 0;
    return PipeChannelRead(source->Pipe, destination + fromMemory, fromPipe, &got) == 1 && got == fromPipe;
}

std::uint16_t PieceSize(const PayloadCut& cut, std::uint32_t index) {
    const std::uint32_t left = cut.Total - (index - 1) * cut.PerPacket;
    return static_cast<std::uint16_t>(left < cut.PerPacket ? left : cut.PerPacket);
}

}  // namespace

void ChainAppend(PacketChain* chain, PacketNode* node) {
    node->Next = nullptr;
    if (chain->Head)
        chain->Tail->Next = node;
    else
        chain->Head = node;
    chain->Tail = node;
}

void ChainRelease(PacketChain* chain) {
    PacketNode* node = chain->Head;
    while (node) {
        PacketNode* next = node->Next;
        platform::HeapFree(node->Packet);
        platform::HeapFree(node);
        node = next;
    }
    chain->Head = chain->Tail = nullptr;
}

std::uint16_t CommandForMessageType(std::uint32_t type) { return type == PA_RESPONSE ? TWAIN_RESPONSE : TWAIN_NOTIFY; }

std::uint8_t* CutPacket(const PayloadCut& cut, std::uint32_t index, ByteSource* source, QueueResult* failure) {
    const std::uint16_t piece = PieceSize(cut, index);
    auto* packet = static_cast<std::uint8_t*>(platform::HeapAlloc(TWAIN_PACKET_HEADER_SIZE + piece));
    if (!packet) {
        *failure = QueueResult::NoPacket;
        return nullptr;
    }
    TWAIN_REQUEST_PACKET h{};
    h.Length = static_cast<std::uint16_t>(TWAIN_PACKET_HEADER_SIZE + piece);
    h.WoxCommand = cut.Command;
    h.Subchannel = cut.Subchannel;
    h.SeqNum = cut.SeqNum;
    h.PacketCount = cut.PacketCount;
    h.PacketIndex = index;
    h.TotalPayloadSize = cut.Total;
    h.PacketPayloadSize = piece;
    WriteTwainRequestPacket(packet, h);
    if (cut.Announce) cut.Announce(h);
    if (!ReadSource(source, packet + TWAIN_PACKET_HEADER_SIZE, piece)) {
        platform::HeapFree(packet);
        *failure = QueueResult::ShortRead;
        return nullptr;
    }
    return packet;
}

QueueResult CutPayload(const PayloadCut& cut, ByteSource* source, PacketChain* chain) {
    for (std::uint32_t index = 1; index <= cut.PacketCount; ++index) {
        QueueResult failure = QueueResult::Queued;
        std::uint8_t* packet = CutPacket(cut, index, source, &failure);
        auto* node = packet ? static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode))) : nullptr;
        if (packet && !node) {
            platform::HeapFree(packet);
            failure = QueueResult::NoNode;
        }
        if (!node) {
            ChainRelease(chain);
            return failure;
        }
        node->Packet = packet;
        ChainAppend(chain, node);
    }
    return QueueResult::Queued;
}

}  // namespace orvan
