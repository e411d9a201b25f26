// The OutgoingQueue: producers on any thread link finished packets, and
// DriverPoll hands them to the host oldest first.
#include "outgoing_queue.h"

#include <cstddef>
#include "driver/trace/debug_text.h"
#include "packet_cutter.h"
#include "packet_pieces.h"

#include "protocol/byte_order.h"
#include "protocol/packet_formats.h"
#include "reassembly.h"

namespace orvan {

namespace {

// Packets a poll hands to the host at most.
constexpr std::uint32_t kBatch = 15;

const char* WoxPacketText(QueueResult r) {
    switch (r) {
    case QueueResult::Queued: return "QueueWoxPacket: Successful Exit\n";
    case QueueResult::NothingGiven: return "QueueWoxPacket: Null Packet Exit\n";
    default: return "QueueWoxPacket: Failed\n";
    }
}

QueueResult LinkPacket(std::uint8_t* packet) {
    if (!packet) return QueueResult::NothingGiven;
    auto* node = static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode)));
    if (!node) return QueueResult::NoNode;
    node->Packet = packet;
    node->Piece = nullptr;
    PacketChain chain;
    ChainAppend(&chain, node);
    const QueueResult r = LinkChain(&chain);
    if (r != QueueResult::Queued) platform::HeapFree(node);
    return r;
}

// The Subchannel a packet carries, when it carries a TwainPayload.
bool PacketSubchannel(const std::uint8_t* packet, std::uint32_t* subchannel) {
    const std::uint16_t command = LoadU16(packet + offsetof(PacketHeader, WoxCommand));
    if (command != TWAIN_RESPONSE && command != TWAIN_NOTIFY) return false;
    if (LoadU16(packet) < TWAIN_PACKET_HEADER_SIZE) return false;
    *subchannel = LoadU32(packet + offsetof(TWAIN_REQUEST_PACKET, Subchannel));
    return true;
}

// The queue's lock is held. create: a free slot is taken when none has it.
SessionQueued* SessionSlot(OutgoingQueue& q, std::uint32_t subchannel, bool create) {
    SessionQueued* free = nullptr;
    for (SessionQueued& s : q.Sessions) {
        if (s.Bytes != 0 && s.Subchannel == subchannel) return &s;
        if (!free && s.Bytes == 0) free = &s;
    }
    if (!create || !free) return nullptr;
    free->Subchannel = subchannel;
    return free;
}

// The queue's lock is held: bytes of a packet linked (+) or sent (-).
void Count(OutgoingQueue& q, const std::uint8_t* packet, bool linked) {
    const std::uint64_t bytes = LoadU16(packet);
    if (linked) {
        q.QueuedBytes.fetch_add(bytes, std::memory_order_relaxed);
    } else {
        const std::uint64_t now = q.QueuedBytes.load(std::memory_order_relaxed);
        q.QueuedBytes.store(now > bytes ? now - bytes : 0, std::memory_order_relaxed);
    }
    std::uint32_t sub = 0;
    if (!PacketSubchannel(packet, &sub)) return;
    SessionQueued* slot = SessionSlot(q, sub, linked);
    if (!slot) return;
    if (linked)
        slot->Bytes += bytes;
    else
        slot->Bytes = slot->Bytes > bytes ? slot->Bytes - bytes : 0;
}

}  // namespace

void ReleaseNode(PacketNode* node) {
    if (node->Piece) {
        PieceRelease(node->Piece);  // the packet lies in the node's block
        return;
    }
    if (node->Packet != reinterpret_cast<std::uint8_t*>(node + 1)) platform::HeapFree(node->Packet);
    platform::HeapFree(node);
}

QueueResult LinkChain(PacketChain* chain) {
    OutgoingQueue& q = DriverQueue();
    if (!chain->Head) return QueueResult::Queued;
    if (!q.Running.load(std::memory_order_acquire)) return QueueResult::QueueStopped;
    platform::LockEnter(&q.Lock);
    for (PacketNode* n = chain->Head; n; n = n->Next) Count(q, n->Packet, true);
    if (q.Head)
        q.Tail->Next = chain->Head;
    else
        q.Head = chain->Head;
    q.Tail = chain->Tail;
    q.Queued.store(true, std::memory_order_release);
    platform::LockLeave(&q.Lock);
    chain->Head = chain->Tail = nullptr;
    return QueueResult::Queued;
}

QueueResult CutAndLink(const PayloadCut& cut, ByteSource* source) {
    PacketChain chain;
    const QueueResult cutResult = CutPayload(cut, source, &chain);
    // CutPayload has already released the chain when it fails, so only a chain that LinkChain
    // refuses needs releasing here.
    if (cutResult != QueueResult::Queued) return cutResult;
    const QueueResult linked = LinkChain(&chain);
    if (linked != QueueResult::Queued) ChainRelease(&chain);
    return linked;
}

std::uint16_t MaxWriteSizeNow() { return DriverQueue().MaxWriteSize.load(std::memory_order_relaxed); }

void VdVcStart() {
    OutgoingQueue& q = DriverQueue();
    DebugText("VdVcStart:  Entry\n");
    // A second open without a close keeps the live queue and its lock.
    if (!q.Running.load(std::memory_order_acquire)) {
        q.Head = nullptr;
        q.Tail = nullptr;
        q.Queued.store(false, std::memory_order_relaxed);
        // The release store comes after the queue is emptied and the lock is made, so a thread
        // that reads Running as true sees both. If LockInit fails, Running stays false and
        // LinkChain answers QueueStopped.
        q.Running.store(platform::LockInit(&q.Lock), std::memory_order_release);
    }
    ResetReassembly(RECV_IDLE);
}

void VdVcStop() {
    OutgoingQueue& q = DriverQueue();
    DebugText("VdVcStop:  Entry\n");
    ResetReassembly(RECV_STOPPED);
    if (!q.Running.exchange(false, std::memory_order_acq_rel)) return;
    platform::LockEnter(&q.Lock);
    while (q.Head) {
        PacketNode* node = q.Head;
        q.Head = node->Next;
        ReleaseNode(node);
    }
    q.Tail = nullptr;
    q.Queued.store(false, std::memory_order_relaxed);
    q.QueuedBytes.store(0, std::memory_order_relaxed);
    for (SessionQueued& s : q.Sessions) s = SessionQueued{};
    platform::LockLeave(&q.Lock);
    platform::LockDelete(&q.Lock);
    FreeKeptPieces();
}

QueueResult QueueWoxPacket(std::uint8_t* packet) {
    DebugText("QueueWoxPacket: Entry\n");
    const QueueResult r = LinkPacket(packet);
    DebugText(WoxPacketText(r));
    return r;
}

std::uint64_t QueuedBytesTotal() { return DriverQueue().QueuedBytes.load(std::memory_order_relaxed); }

std::uint64_t QueuedBytesFor(std::uint32_t subchannel) {
    OutgoingQueue& q = DriverQueue();
    if (!q.Running.load(std::memory_order_acquire)) return 0;
    platform::LockEnter(&q.Lock);
    const SessionQueued* slot = SessionSlot(q, subchannel, false);
    const std::uint64_t bytes = slot ? slot->Bytes : 0;
    platform::LockLeave(&q.Lock);
    return bytes;
}

bool RoomForSession(std::uint32_t subchannel) {
    return QueuedBytesTotal() <= SERVER_QUEUE_TOTAL_BOUND && QueuedBytesFor(subchannel) <= SERVER_QUEUE_SESSION_BOUND;
}

SendOutcome SendQueueToServer() {
    OutgoingQueue& q = DriverQueue();
    if (!q.Running.load(std::memory_order_acquire)) return {SendResult::NothingQueued, 0};
    if (!q.Queued.load(std::memory_order_acquire)) {
        FreeIdlePieces();
        return {SendResult::NothingQueued, 0};
    }
    // Held across every host write of the batch: producers wait for it.
    platform::LockEnter(&q.Lock);
    if (!q.Head) {
        platform::LockLeave(&q.Lock);
        return {SendResult::NothingQueued, 0};
    }
    for (std::uint32_t n = 1; n <= kBatch; ++n) {
        PacketNode* node = q.Head;
        const std::uint16_t length = LoadU16(node->Packet);
        DebugTextValue("SendQueueToServer: In Loop, Length is %d\n", length);
        q.Head = node->Next;
        const std::uint32_t more = q.Head && n != kBatch ? 1 : 0;
        const std::int32_t status = q.Write(node->Packet, length, more);
        if (status != 0) {
            // Its next is unchanged: the queue is as it was before this packet.
            q.Head = node;
            platform::LockLeave(&q.Lock);
            DebugText("SendQueueToServer: Fail Exit 1\n");
            return {SendResult::WriteFailed, status};
        }
        Count(q, node->Packet, false);
        ReleaseNode(node);
        if (!q.Head) break;
    }
    q.Queued.store(q.Head != nullptr, std::memory_order_relaxed);
    platform::LockLeave(&q.Lock);
    DebugText("SendQueueToServer: Success Exit\n");
    return {SendResult::Sent, 0};
}

}  // namespace orvan
