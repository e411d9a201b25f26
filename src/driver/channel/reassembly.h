// Rebuilds TWAIN requests from the TWAIN_REQUEST packets that carry them,
// one request at a time, and hands each finished one on. Host engine's
// thread only: the state has no lock.
#pragma once

#include <cstdint>

namespace orvan {

// RecvState values.
enum : std::uint32_t {
    RECV_IDLE = 0,       // the next packet must start a request
    RECV_RECEIVING = 1,  // a request is half gathered
    RECV_STOPPED = 2,    // set by VdVcStop
};

// Takes each finished request, which it owns from then on; bufferSize is
// the size of its heap block (at least the request's own length).
using RequestSink = void (*)(std::uint8_t* request, std::uint32_t bufferSize);

struct ReassemblyState {
    std::uint32_t RecvState = RECV_IDLE;
    std::uint8_t* ReassemblyBuffer = nullptr;
    std::uint8_t* WritePosition = nullptr;
    std::uint32_t TotalSizeSoFar = 0;
    std::uint32_t PacketsSoFar = 0;
    // As the first packet carried them.
    std::uint32_t Subchannel = 0;
    std::uint32_t SeqNum = 0;
    std::uint32_t PacketCount = 0;
    std::uint32_t TotalPayloadSize = 0;
    // The buffer's size: it grows as bytes arrive, up to TotalPayloadSize.
    std::uint32_t Capacity = 0;
    // Bytes of finished requests that wait at the access gate: with the
    // request being gathered they share one budget.
    std::uint64_t HeldAtGate = 0;
    // Where finished requests go: proxy management, wired by the driver core.
    RequestSink Deliver = nullptr;
};

// The driver's reassembly state, part of the driver's one state record.
ReassemblyState& DriverReassembly();

void ProcessTwainRequest(const std::uint8_t* packet, std::uint16_t length);

std::uint32_t CurrentRecvState();
// Gives up a half-gathered request: the buffer is released, RecvState
// becomes state.
void ResetReassembly(std::uint32_t state);

// The limit on an announced request size when the memory status cannot be
// read.
inline constexpr std::uint64_t FALLBACK_REQUEST_LIMIT = 16u * 1024u * 1024u;
// On a 32-bit host the budget for what the driver holds for the server is
// also at most this share of its address space.
inline constexpr std::uint64_t REQUEST_BUDGET_CAP_32 = 512u * 1024u * 1024u;
// The first buffer of a request, when it announces more.
inline constexpr std::uint32_t FIRST_REASSEMBLY_CAPACITY = 64 * 1024;

// The access gate's share of the budget: a request that starts or stops
// waiting there.
void HoldForServer(std::uint64_t bytes);
void ReleaseForServer(std::uint64_t bytes);

#if defined(ORVAN_TEST_HOOKS)
// Replaces the platform's memory-status query; none restores it.
using MemoryStatusSource = bool (*)(std::uint64_t* bytes);
void SetMemoryStatusSource(MemoryStatusSource source);
#endif

}  // namespace orvan
