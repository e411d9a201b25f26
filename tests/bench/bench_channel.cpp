// Throughput of the channel's two hot paths: a request rebuilt from
// TWAIN_REQUEST packets, and a long answer cut into packets and sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/channel/reassembly.h"
#include "driver/core/driver_state.h"
#include "protocol/twain_message.h"

using namespace orvan;

namespace {
// Accepts each packet without looking at it, so the answer benchmark times the driver's side and
// no real transport.
std::int32_t ORVAN_CDECL Sink(void*, std::uint32_t, const Segment*, std::uint32_t, std::uint32_t) { return 0; }
// The finished request is freed here; without this each iteration would leave a block of the full
// size behind.
void Take(std::uint8_t* request, std::uint32_t) { platform::HeapFree(request); }

// Cuts one request into packets of a 26-byte header and at most piece bytes. A total of 4096 with
// pieces of 2018 gives three packets, carrying 2018, 2018 and 60 bytes.
std::vector<std::vector<std::uint8_t>> RequestPackets(std::uint32_t total, std::uint32_t piece) {
    std::vector<std::uint8_t> m(total, 0x5A);
    // The head is written before the cutting, so it travels at the front of the first packet's
    // piece.
    WritePayloadHead(m.data(), total, 1, 1, PA_REQUEST);
    std::vector<std::vector<std::uint8_t>> out;
    const std::uint32_t count = (total + piece - 1) / piece;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t n = std::min(piece, total - i * piece);
        std::vector<std::uint8_t> p(26 + n);
        StoreU16(&p[0], static_cast<std::uint16_t>(26 + n));
        StoreU16(&p[2], 3);
        StoreU32(&p[4], 1);
        StoreU32(&p[8], 1);
        StoreU32(&p[12], count);
        // Packets are numbered from 1, so the last one's number equals count.
        StoreU32(&p[16], i + 1);
        StoreU32(&p[20], total);
        StoreU16(&p[24], static_cast<std::uint16_t>(n));
        std::memcpy(&p[26], &m[i * piece], n);
        out.push_back(std::move(p));
    }
    return out;
}

void BM_Reassembly(benchmark::State& state) {
    const auto total = static_cast<std::uint32_t>(state.range(0));
    auto packets = RequestPackets(total, 2018);
    ResetDriverState();
    // Set after the reset, so that the reset cannot undo it.
    DriverReassembly().Deliver = Take;
    VdVcStart();
    // The packets are built once, outside the timed loop, and the same ones are replayed in each
    // iteration.
    for (auto _ : state)
        for (auto& p : packets) ProcessIncomingVCPacket(p.data(), static_cast<std::uint16_t>(p.size()));
    VdVcStop();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_Reassembly)->Arg(4096)->Arg(1 << 20);

void BM_AnswerFromMemory(benchmark::State& state) {
    const auto total = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> m(total, 0xA5);
    WritePayloadHead(m.data(), total, 1, 1, PA_RESPONSE);
    ResetDriverState();
    Driver().Host.VirtualWrite = Sink;
    VdVcStart();
    for (auto _ : state) {
        QueueTwainPayloadBackToOutgoingQueue(m.data());
        // Sends until the result is something other than Sent, so that the time covers both the
        // cutting and the sending of the answer.
        while (SendQueueToServer().Result == SendResult::Sent) {}
    }
    VdVcStop();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_AnswerFromMemory)->Arg(4096)->Arg(1 << 20);
}  // namespace

BENCHMARK_MAIN();
