// Hostile channel input: a run of packets, each a 16-bit length and its
// bytes, through the dispatcher, with whatever the driver queues sent on.
// Finished requests are taken in proxy management's place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/channel/reassembly.h"
#include "driver/core/driver_state.h"
#include "protocol/twain_message.h"

using namespace orvan;

namespace {
std::int32_t ORVAN_CDECL AcceptWrite(void*, std::uint32_t, const Segment* segments, std::uint32_t count,
                                     std::uint32_t) {
    // Every packet the driver writes must be whole and within the host's limit.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (segments[i].ByteCount > DriverQueue().MaxWriteSize.load()) __builtin_trap();
        if (segments[i].ByteCount < 4 || LoadU16(segments[i].Data) != segments[i].ByteCount) __builtin_trap();
    }
    return 0;
}

void TakeRequest(std::uint8_t* request, std::uint32_t bufferSize) {
    if (PayloadLength(request) > bufferSize || PayloadLength(request) < TWAIN_HEADER_SIZE) __builtin_trap();
    platform::HeapFree(request);
}

bool SmallMemory(std::uint64_t* bytes) {
    *bytes = 64u << 20;  // keeps hostile sizes cheap
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        SetMemoryStatusSource(SmallMemory);
        return true;
    }();
    (void)once;
    // The first byte picks the host's packet limit.
    if (size < 1) return 0;
    // Every input starts from a fresh driver: bind sets and all.
    ResetDriverState();
    Driver().Host.VirtualWrite = AcceptWrite;
    DriverReassembly().Deliver = TakeRequest;
    DriverQueue().MaxWriteSize.store(static_cast<std::uint16_t>(40 + data[0] * 8));
    VdVcStart();
    std::size_t at = 1;
    while (at + 2 <= size) {
        std::size_t n = LoadU16(data + at);
        at += 2;
        if (n > size - at) n = size - at;
        // An exact-size copy, so that any read past the packet is caught.
        std::vector<std::uint8_t> packet(data + at, data + at + n);
        ProcessIncomingVCPacket(packet.empty() ? nullptr : packet.data(), static_cast<std::uint16_t>(n));
        at += n;
        while (SendQueueToServer().Result == SendResult::Sent) {}
    }
    VdVcStop();
    return 0;
}
