// The one cutter of payloads into channel packets, whether the bytes lie in
// memory or are still in a proxy's pipe, and the private chains it fills.
#include "packet_cutter.h"

#include <cstring>

#include "packet_pieces.h"
#include "pipe/pipe_channel.h"
#include "protocol/twain_message.h"

namespace orvan {

namespace {

bool ReadPipe(ByteSource* source, std::uint8_t* destination, std::uint32_t n, std::uint32_t* got) {
    *got = 0;
    const bool ok = PipeChannelRead(source->Pipe, destination, n, got) == 1 && *got == n;
    source->PipeLeft = *got < source->PipeLeft ? source->PipeLeft - *got : 0;
    return ok;
}

// The next piece of the pipe's bytes into the stage; false when none came.
bool FillStage(ByteSource* source) {
    const std::uint32_t want = source->PipeLeft < source->StageSize ? source->PipeLeft : source->StageSize;
    std::uint32_t got = 0;
    if (PipeChannelReadSome(source->Pipe, source->Stage, want, &got) != 1) source->StageFailed = true;
    source->PipeLeft -= got;
    source->StagedAt = 0;
    source->StagedLeft = got;
    return got > 0;
}

// All n bytes, or failure: a message shorter than its head says, or a
// broken pipe, gives no packet partly filled.
bool ReadSource(ByteSource* source, std::uint8_t* destination, std::uint32_t n) {
    const std::uint32_t fromMemory = source->MemoryLeft < n ? source->MemoryLeft : n;
    std::memcpy(destination, source->Memory, fromMemory);
    source->Memory += fromMemory;
    source->MemoryLeft -= fromMemory;
    destination += fromMemory;
    n -= fromMemory;
    while (n > 0) {
        if (source->StagedLeft > 0) {
            const std::uint32_t k = source->StagedLeft < n ? source->StagedLeft : n;
            std::memcpy(destination, source->Stage + source->StagedAt, k);
            source->StagedAt += k;
            source->StagedLeft -= k;
            destination += k;
            n -= k;
            continue;
        }
        if (!source->Pipe) return false;
        // Even a whole packet's piece goes through the stage: a read that
        // waits for all of it would leave the pipe empty while the proxy
        // refills it, one read that takes what is there lets both run.
        const bool staged = source->Stage && !source->StageFailed && source->PipeLeft >= n;
        if (staged && FillStage(source)) continue;
        std::uint32_t got = 0;
        return ReadPipe(source, destination, n, &got);
    }
    return true;
}

std::uint16_t PieceSize(const PayloadCut& cut, std::uint32_t index) {
    const std::uint32_t left = cut.Total - (index - 1) * cut.PerPacket;
    return static_cast<std::uint16_t>(left < cut.PerPacket ? left : cut.PerPacket);
}

// Packet number index (from 1) in a new block, front spare bytes before it:
// the block, or none with *failure saying why.
// With a carver the block is carved (*carvedFrom: its piece, or none).
std::uint8_t* CutBlock(const PayloadCut& cut, std::uint32_t index, ByteSource* source, QueueResult* failure,
                       std::size_t front, PieceCarver* carver = nullptr, PacketPiece** carvedFrom = nullptr) {
    const std::uint16_t piece = PieceSize(cut, index);
    const std::size_t bytes = front + TWAIN_PACKET_HEADER_SIZE + piece;
    PacketPiece* from = nullptr;
    auto* block = static_cast<std::uint8_t*>(carver ? carver->Carve(bytes, &from) : platform::HeapAlloc(bytes));
    if (!block) {
        *failure = QueueResult::NoPacket;
        return nullptr;
    }
    std::uint8_t* packet = block + front;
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
        if (from)
            PieceRelease(from);
        else
            platform::HeapFree(block);
        *failure = QueueResult::ShortRead;
        return nullptr;
    }
    if (carvedFrom) *carvedFrom = from;
    return block;
}

// The packet with its node in front, in one block: one allocation a packet.
PacketNode* CutNode(const PayloadCut& cut, std::uint32_t index, ByteSource* source, QueueResult* failure,
                    PieceCarver* carver) {
    PacketPiece* from = nullptr;
    std::uint8_t* block = CutBlock(cut, index, source, failure, sizeof(PacketNode), carver, &from);
    if (!block) return nullptr;
    auto* node = reinterpret_cast<PacketNode*>(block);
    node->Packet = block + sizeof(PacketNode);
    node->Piece = from;
    return node;
}

// The bytes of every block of the payload, carved.
std::size_t CarvedBytes(const PayloadCut& cut) {
    if (cut.PacketCount == 0) return 0;
    const std::size_t whole = CarvedSize(sizeof(PacketNode) + TWAIN_PACKET_HEADER_SIZE + cut.PerPacket);
    const std::size_t last =
        CarvedSize(sizeof(PacketNode) + TWAIN_PACKET_HEADER_SIZE + PieceSize(cut, cut.PacketCount));
    return whole * (cut.PacketCount - 1) + last;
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
        ReleaseNode(node);
        node = next;
    }
    chain->Head = chain->Tail = nullptr;
}

std::uint16_t CommandForMessageType(std::uint32_t type) { return type == PA_RESPONSE ? TWAIN_RESPONSE : TWAIN_NOTIFY; }

std::uint8_t* CutPacket(const PayloadCut& cut, std::uint32_t index, ByteSource* source, QueueResult* failure) {
    return CutBlock(cut, index, source, failure, 0);
}

QueueResult CutPayload(const PayloadCut& cut, ByteSource* source, PacketChain* chain) {
    // A payload of one packet takes a heap block; more are carved.
    PieceCarver carver(cut.PacketCount > 1 ? CarvedBytes(cut) : 0);
    for (std::uint32_t index = 1; index <= cut.PacketCount; ++index) {
        QueueResult failure = QueueResult::Queued;
        PacketNode* node = CutNode(cut, index, source, &failure, cut.PacketCount > 1 ? &carver : nullptr);
        if (!node) {
            ChainRelease(chain);
            return failure;
        }
        ChainAppend(chain, node);
    }
    return QueueResult::Queued;
}

}  // namespace orvan
