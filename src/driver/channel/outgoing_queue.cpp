// The OutgoingQueue: producers on any thread link finished packets, and
// DriverPoll hands them to the host oldest first.
#include "outgoing_queue.h"

#include <atomic>

#include "driver/core/driver_state.h"
#include "driver/trace/debug_text.h"
#include "packet_chain.h"
#include "platform/platform.h"
#include "protocol/twain_message.h"
#include "reassembly.h"

namespace orvan {

namespace {

struct OutgoingQueue {
    PacketNode* Head = nullptr;
    // Meaningful only while Head is not none: sending does not clear it.
    PacketNode* Tail = nullptr;
    platform::Lock Lock{};
    // Set between VdVcStart and VdVcStop while the lock is usable, so that
    // a packet arriving around a failed open never touches a dead lock.
    std::atomic<bool> Running{false};
};

OutgoingQueue g_queue;

// Packets a poll hands to the host at most.
constexpr std::uint32_t kBatch = 15;

void ReleaseNode(PacketNode* node) {
    platform::HeapFree(node->Packet);
    platform::HeapFree(node);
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

bool LinkChain(PacketChain* chain) {
    if (!chain->Head) return true;
    if (!g_queue.Running.load(std::memory_order_acquire)) return false;
    platform::LockEnter(&g_queue.Lock);
    if (g_queue.Head)
        g_queue.Tail->Next = chain->Head;
    else
        g_queue.Head = chain->Head;
    g_queue.Tail = chain->Tail;
    platform::LockLeave(&g_queue.Lock);
    chain->Head = chain->Tail = nullptr;
    return true;
}

std::uint16_t MaxWriteSizeNow() { return g_driver.MaxWriteSize.load(std::memory_order_relaxed); }

std::uint16_t CommandForMessageType(std::uint32_t type) { return type == PA_RESPONSE ? TWAIN_RESPONSE : TWAIN_NOTIFY; }

void FillTwainPacketHeader(std::uint8_t* packet, std::uint16_t command, std::uint32_t subchannel, std::uint32_t seqNum,
                           std::uint32_t packetCount, std::uint32_t index, std::uint32_t total, std::uint16_t piece) {
    TWAIN_REQUEST_PACKET h{};
    h.Length = static_cast<std::uint16_t>(TWAIN_PACKET_HEADER_SIZE + piece);
    h.WoxCommand = command;
    h.Subchannel = subchannel;
    h.SeqNum = seqNum;
    h.PacketCount = packetCount;
    h.PacketIndex = index;
    h.TotalPayloadSize = total;
    h.PacketPayloadSize = piece;
    WriteTwainRequestPacket(packet, h);
}

void VdVcStart() {
    DebugText("VdVcStart:  Entry\n");
    // A second open without a close keeps the live queue and its lock.
    if (!g_queue.Running.load(std::memory_order_acquire)) {
        g_queue.Head = nullptr;
        g_queue.Tail = nullptr;
        g_queue.Running.store(platform::LockInit(&g_queue.Lock), std::memory_order_release);
    }
    ResetReassembly(RECV_IDLE);
}

void VdVcStop() {
    DebugText("VdVcStop:  Entry\n");
    ResetReassembly(RECV_STOPPED);
    if (!g_queue.Running.exchange(false, std::memory_order_acq_rel)) return;
    platform::LockEnter(&g_queue.Lock);
    while (g_queue.Head) {
        PacketNode* node = g_queue.Head;
        g_queue.Head = node->Next;
        ReleaseNode(node);
    }
    g_queue.Tail = nullptr;
    platform::LockLeave(&g_queue.Lock);
    platform::LockDelete(&g_queue.Lock);
}

int QueueWoxPacket(std::uint8_t* packet) {
    DebugText("QueueWoxPacket: Entry\n");
    if (!packet) {
        DebugText("QueueWoxPacket: Null Packet Exit\n");
        return 1;
    }
    auto* node = static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode)));
    if (!node) {
        DebugText("QueueWoxPacket: Failed\n");
        return 0;
    }
    node->Packet = packet;
    PacketChain chain;
    ChainAppend(&chain, node);
    if (!LinkChain(&chain)) {
        platform::HeapFree(node);
        DebugText("QueueWoxPacket: Failed\n");
        return 0;
    }
    DebugText("QueueWoxPacket: Successful Exit\n");
    return 1;
}

std::int32_t SendQueueToServer() {
    if (!g_queue.Running.load(std::memory_order_acquire)) return HOST_STATUS_NOTHING_QUEUED;
    // Held across every host write of the batch: producers wait for it.
    platform::LockEnter(&g_queue.Lock);
    if (!g_queue.Head) {
        platform::LockLeave(&g_queue.Lock);
        return HOST_STATUS_NOTHING_QUEUED;
    }
    for (std::uint32_t n = 1; n <= kBatch; ++n) {
        PacketNode* node = g_queue.Head;
        const std::uint16_t length = LoadU16(node->Packet);
        DebugTextValue("SendQueueToServer: In Loop, Length is %d\n", length);
        g_queue.Head = node->Next;
        const std::uint32_t more = g_queue.Head && n != kBatch ? 1 : 0;
        const Segment segment{length, node->Packet};
        const std::int32_t result = WritePacket(&segment, 1, more);
        if (result != HOST_STATUS_OK) {
            // Its next is unchanged: the queue is as it was before this packet.
            g_queue.Head = node;
            platform::LockLeave(&g_queue.Lock);
            DebugText("SendQueueToServer: Fail Exit 1\n");
            return result;
        }
        ReleaseNode(node);
        if (!g_queue.Head) break;
    }
    platform::LockLeave(&g_queue.Lock);
    DebugText("SendQueueToServer: Success Exit\n");
    return HOST_STATUS_OK;
}

}  // namespace orvan
