// ProcessTwainRequest: gathers the packets of one request into one heap
// block, checks each packet against the first and the whole against the
// packets, and hands the finished request to the sink the core wired.
#include "reassembly.h"

#include <cstring>

#include "driver/trace/debug_text.h"
#include "platform/platform.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"

#if defined(ORVAN_TEST_HOOKS)
#include <atomic>
#endif

namespace orvan {

namespace {

// The smallest announced size: the 20-byte head.
constexpr std::uint32_t kSmallestAnnounced = PAYLOAD_HEAD_SIZE;

#if defined(ORVAN_TEST_HOOKS)
std::atomic<MemoryStatusSource> g_memorySource{nullptr};
#endif

bool MemoryStatus(std::uint64_t* bytes) {
#if defined(ORVAN_TEST_HOOKS)
    if (MemoryStatusSource source = g_memorySource.load()) return source(bytes);
#endif
    return platform::AvailablePhysicalMemory(bytes);
}

// The largest size a first packet may announce: half of the physical memory
// available now. Without a memory status, a fixed cap far above any request
// keeps a hostile size from taking the memory all the same.
std::uint64_t AnnouncedSizeLimit() {
    std::uint64_t available = 0;
    if (!MemoryStatus(&available)) return FALLBACK_REQUEST_LIMIT;
    return available / 2;
}

// One budget for what the driver holds for the server: the request being
// gathered and those waiting at the access gate. What is left of it for
// the next request.
std::uint64_t BudgetLeft(const ReassemblyState& s) {
    std::uint64_t budget = AnnouncedSizeLimit();
    if (sizeof(void*) < 8 && budget > REQUEST_BUDGET_CAP_32) budget = REQUEST_BUDGET_CAP_32;
    return s.HeldAtGate < budget ? budget - s.HeldAtGate : 0;
}

// Room for need bytes: the buffer doubles, up to the announced size, so that
// an announcement alone takes no memory.
bool Grow(ReassemblyState& s, std::uint32_t need) {
    if (need <= s.Capacity) return true;
    std::uint64_t capacity = static_cast<std::uint64_t>(s.Capacity) * 2;
    if (capacity < need) capacity = need;
    if (capacity > s.TotalPayloadSize) capacity = s.TotalPayloadSize;
    // Grown in place where the heap can: a large block's pages are moved,
    // not copied and faulted in afresh at every doubling.
    auto* bigger =
        static_cast<std::uint8_t*>(platform::HeapRealloc(s.ReassemblyBuffer, static_cast<std::size_t>(capacity)));
    if (!bigger) return false;
    s.ReassemblyBuffer = bigger;
    s.WritePosition = bigger + s.TotalSizeSoFar;
    s.Capacity = static_cast<std::uint32_t>(capacity);
    return true;
}

void Fail(const char* text) {
    DebugText(text);
    ResetReassembly(RECV_IDLE);
}

// The checks of a finished request; the text of the first that fails, or none.
const char* CheckFinished(const ReassemblyState& s) {
    if (s.TotalSizeSoFar < TWAIN_HEADER_SIZE) return "ProcessTwainRequest: TotalSizeSoFar too small";
    const std::uint8_t* request = s.ReassemblyBuffer;
    if (PayloadLength(request) != s.TotalSizeSoFar) return "ProcessTwainRequest: Size Error 4\n";
    if (PayloadSubchannel(request) != s.Subchannel) return "ProcessTwainRequest: Unexpected Data Error 7\n";
    if (PayloadSeqNum(request) != s.SeqNum) return "ProcessTwainRequest: Unexpected Data Error 8\n";
    if (PayloadMessageType(request) != PA_REQUEST) return "ProcessTwainRequest: Unexpected Data Error 9\n";
    return nullptr;
}

}  // namespace

std::uint32_t CurrentRecvState() { return DriverReassembly().RecvState; }

void ResetReassembly(std::uint32_t state) {
    ReassemblyState& s = DriverReassembly();
    platform::HeapFree(s.ReassemblyBuffer);
    s.ReassemblyBuffer = nullptr;
    s.WritePosition = nullptr;
    s.Capacity = 0;
    s.RecvState = state;
}

void HoldForServer(std::uint64_t bytes) { DriverReassembly().HeldAtGate += bytes; }
void ReleaseForServer(std::uint64_t bytes) {
    ReassemblyState& s = DriverReassembly();
    s.HeldAtGate = bytes < s.HeldAtGate ? s.HeldAtGate - bytes : 0;
}

#if defined(ORVAN_TEST_HOOKS)
void SetMemoryStatusSource(MemoryStatusSource source) { g_memorySource.store(source); }
#endif

void ProcessTwainRequest(const std::uint8_t* packet, std::uint16_t length) {
    ReassemblyState& s = DriverReassembly();
    TWAIN_REQUEST_PACKET p;
    if (!ReadTwainRequestPacket(packet, length, &p)) return Fail("ProcessTwainRequest: Size Error 1\n");
    DebugTextValue("ProcessTwainRequest: TWAIN_REQUEST received, SeqNum %d\n", p.SeqNum);
    if (p.Length != length) return Fail("ProcessTwainRequest: Size Error 2\n");
    if (TWAIN_PACKET_HEADER_SIZE + p.PacketPayloadSize != length) return Fail("ProcessTwainRequest: Size Error 3\n");
    DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 2\n");
    // The payload now lies wholly within the packet the host reported.
    const std::uint8_t* piece = packet + TWAIN_PACKET_HEADER_SIZE;

    std::uint32_t n = 0;
    if (s.RecvState == RECV_IDLE) {
        DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 3\n");
        if (p.PacketIndex != 1) return Fail("ProcessTwainRequest: Sequence Error 1\n");
        s.Subchannel = p.Subchannel;
        s.SeqNum = p.SeqNum;
        s.PacketCount = p.PacketCount;
        s.TotalPayloadSize = p.TotalPayloadSize;
        DebugTextValue("ProcessTwainRequest: TWAIN_REQUEST SeqNum %d\n", p.SeqNum);
        s.TotalSizeSoFar = 0;
        s.PacketsSoFar = 1;
        if (s.TotalPayloadSize < kSmallestAnnounced || s.TotalPayloadSize > BudgetLeft(s))
            return Fail("ProcessTwainRequest: Packet->TotalPayloadSize too small or too big");
        n = p.PacketPayloadSize < s.TotalPayloadSize ? p.PacketPayloadSize : s.TotalPayloadSize;
        std::uint32_t first = n > FIRST_REASSEMBLY_CAPACITY ? n : FIRST_REASSEMBLY_CAPACITY;
        if (first > s.TotalPayloadSize) first = s.TotalPayloadSize;
        s.ReassemblyBuffer = static_cast<std::uint8_t*>(platform::HeapAlloc(first));
        if (!s.ReassemblyBuffer) return Fail("ProcessTwainRequest: Allocation Error 1\n");
        s.Capacity = first;
        std::memcpy(s.ReassemblyBuffer, piece, n);
        s.WritePosition = s.ReassemblyBuffer + n;
        s.RecvState = RECV_RECEIVING;
    } else if (s.RecvState == RECV_RECEIVING) {
        DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 4\n");
        s.PacketsSoFar += 1;
        if (p.PacketIndex != s.PacketsSoFar) return Fail("ProcessTwainRequest: Sequence Error 2\n");
        if (p.Subchannel != s.Subchannel) return Fail("ProcessTwainRequest: Unexpected Data Error 3\n");
        if (p.SeqNum != s.SeqNum) return Fail("ProcessTwainRequest: Unexpected Data Error 4\n");
        if (p.PacketCount != s.PacketCount) return Fail("ProcessTwainRequest: Unexpected Data Error 5\n");
        if (p.TotalPayloadSize != s.TotalPayloadSize) return Fail("ProcessTwainRequest: Unexpected Data Error 6\n");
        DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 5\n");
        // Bytes beyond the announced size are dropped.
        const std::uint32_t room = s.TotalPayloadSize - s.TotalSizeSoFar;
        n = p.PacketPayloadSize < room ? p.PacketPayloadSize : room;
        if (!Grow(s, s.TotalSizeSoFar + n)) return Fail("ProcessTwainRequest: Allocation Error 2\n");
        std::memcpy(s.WritePosition, piece, n);
        s.WritePosition += n;
    } else {
        return Fail("ProcessTwainRequest: RecvState Unexpected Error\n");
    }

    s.TotalSizeSoFar += n;
    if (s.PacketsSoFar > s.PacketCount) return Fail("ProcessTwainRequest: Sequence Error 3\n");
    DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 6\n");
    if (s.PacketsSoFar < s.PacketCount) return;

    if (const char* fault = CheckFinished(s)) return Fail(fault);
    DebugText("ProcessTwainRequest: TWAIN_REQUEST Step 7 SUCCESS\n");
    std::uint8_t* request = s.ReassemblyBuffer;
    s.ReassemblyBuffer = nullptr;
    s.WritePosition = nullptr;
    s.RecvState = RECV_IDLE;
    // The request is the sink's from here on.
    s.Deliver(request, s.Capacity);
}

}  // namespace orvan
