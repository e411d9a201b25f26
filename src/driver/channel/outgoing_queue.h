// The one first-in, first-out queue of packets for the server, its
// producers, and the start and stop of the channel's state.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace orvan {

struct PipeChannel;

inline constexpr std::uint16_t DEFAULT_MAX_WRITE_SIZE = 2044;

// A packet the driver cuts lies in the node's own block, right behind it; a
// finished packet handed to QueueWoxPacket keeps its block and gets a node
// of its own.
struct PacketPiece;

struct PacketNode {
    std::uint8_t* Packet;  // one whole channel packet, header included
    PacketNode* Next;
    // The piece the node's block was carved from (packet_pieces.h); none
    // for a heap block.
    PacketPiece* Piece;
};
// Frees the node and its packet, whether or not they share a block.
void ReleaseNode(PacketNode* node);

// Hands one finished packet to the host: 0 when the host took it, else the
// host's refusal, passed up by SendQueueToServer unchanged.
using PacketWriter = std::int32_t (*)(const std::uint8_t* packet, std::uint16_t length, std::uint32_t more);

// Bytes queued for the server and not yet sent, for one Subchannel.
struct SessionQueued {
    std::uint32_t Subchannel;
    std::uint64_t Bytes;  // 0: the slot is free
};
inline constexpr std::uint32_t QUEUED_SESSION_SLOTS = 128;

// What may wait for the server before a proxy's reader stops taking the
// next message from its pipe: per session (Subchannel) and in total. A
// message already begun is always finished, so the queue holds at most
// these plus one message per session.
inline constexpr std::uint64_t SERVER_QUEUE_SESSION_BOUND = 16u << 20;
inline constexpr std::uint64_t SERVER_QUEUE_TOTAL_BOUND = 64u << 20;

struct OutgoingQueue {
    PacketNode* Head = nullptr;
    // Meaningful only while Head is not none: sending does not clear it.
    PacketNode* Tail = nullptr;
    // Whether Head is not none, written under the lock: a poll that finds
    // nothing queued does not take the lock, so a producer linking a
    // message never waits behind a host that polls without pause.
    std::atomic<bool> Queued{false};
    platform::Lock Lock{};
    // Set between VdVcStart and VdVcStop while the lock is usable, so that
    // a packet arriving around a failed open never touches a dead lock.
    std::atomic<bool> Running{false};
    // The host's largest packet less 4; set by DriverOpen, read on proxy
    // reader threads while packets are built.
    std::atomic<std::uint16_t> MaxWriteSize{DEFAULT_MAX_WRITE_SIZE};
    // The host's write step, installed by the driver core.
    PacketWriter Write = nullptr;
    // Bytes of the proxies' answers being cut into packets now, on every
    // reader thread: an answer is built whole before it is queued.
    std::atomic<std::uint64_t> AnswerBytes{0};
    // Packet bytes linked and not yet sent: in total (read without the
    // lock by the readers that wait for room), and per Subchannel (under
    // the lock). A session beyond the slots counts in the total only.
    std::atomic<std::uint64_t> QueuedBytes{0};
    SessionQueued Sessions[QUEUED_SESSION_SLOTS]{};
};

// The most the answers being cut at once may hold: half the physical
// memory available, and at most ANSWER_BUDGET_CAP. An answer beyond it is
// skipped (and answered in the proxy's place).
inline constexpr std::uint64_t ANSWER_BUDGET_CAP = sizeof(void*) >= 8 ? 1ull << 30 : 256ull << 20;

// The driver's queue, part of the driver's one state record.
OutgoingQueue& DriverQueue();

// DriverOpen's last step, and DriverClose's after every proxy has stopped.
void VdVcStart();
void VdVcStop();

// What became of what a producer was given. A packet or payload is a heap
// block from platform::HeapAlloc.
enum class QueueResult {
    Queued,
    NothingGiven,    // no packet, head or payload: nothing to do
    NoPacket,        // a packet's block could not be had
    NoNode,          // a packet's node could not be had
    HeadTooShort,    // a message head whose length cannot hold the head itself
    ShortRead,       // the message ended, or its pipe failed, before it was whole
    PacketTooSmall,  // MaxWriteSize leaves no room for a payload byte
    QueueStopped,    // the queue is not running
    OverBudget,      // an answer larger than what is left of the answer budget: skipped
};
// Queued or NothingGiven: the 1 of a producer; everything else its 0.
inline bool Done(QueueResult r) { return r == QueueResult::Queued || r == QueueResult::NothingGiven; }

// Takes a finished packet; unless it is queued it stays the caller's.
QueueResult QueueWoxPacket(std::uint8_t* packet);
// Streams the current message of channel into packets: head is its 20 bytes
// already read, the rest is still in the channel. Runs on the channel's
// reader thread, inside its message callback.
QueueResult QueueTwainPacket(PipeChannel* channel, const std::uint8_t* head);
// Answers a whole request (at least the 54-byte TWAIN header) in the proxy's
// place: the payload itself is turned into the answer and copied; it stays
// the caller's.
QueueResult QueueTwainPayloadforExit(std::uint8_t* payload);
// Sends a whole payload whose type and return code the caller has set; it is
// copied and stays the caller's.
QueueResult QueueTwainPayloadBackToOutgoingQueue(const std::uint8_t* payload);

// Memory for one answer in the proxy's place, had in advance: a packet that
// holds a TWAIN header and its node.
struct AnswerReserve {
    std::uint8_t* Packet = nullptr;
    PacketNode* Node = nullptr;
};
// False (nothing kept) when the memory cannot be had.
bool ReserveAnswer(AnswerReserve* reserve);
void ReleaseReserve(AnswerReserve* reserve);
// Answers a request in the proxy's place from its TWAIN header alone: a
// 54-byte PA_RESPONSE with TWRC_FAILURE and the condition code given. Where
// that fits one packet it is built in the reserve and cannot fail for want
// of memory; the reserve is then the queue's. Otherwise it is cut as any
// payload and the reserve stays the caller's.
QueueResult AnswerFromHeader(const std::uint8_t* header, std::uint16_t condition, AnswerReserve* reserve);

// What one poll did: every queued packet of the batch went out, the queue
// held none, or the host refused one (its status in WriteStatus).
enum class SendResult { Sent, NothingQueued, WriteFailed };
struct SendOutcome {
    SendResult Result;
    std::int32_t WriteStatus;  // the writer's result when WriteFailed, else 0
};
// Hands queued packets to the host, at most 15 a call.
SendOutcome SendQueueToServer();

// Packet bytes queued for the server and not yet sent: in total, and for
// the packets of one Subchannel.
std::uint64_t QueuedBytesTotal();
std::uint64_t QueuedBytesFor(std::uint32_t subchannel);
// Whether a proxy's reader may take the next message of subchannel from
// its pipe: what waits for the server is within both bounds.
bool RoomForSession(std::uint32_t subchannel);

}  // namespace orvan
