// The channel without a proxy: a 16 MiB request and small ones through the
// arrival hook, against copying the same bytes; the refused 16 MiB request's
// answer handed to a host whose VirtualWrite does nothing, against a plain
// list of the same packets.
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "rows.h"

namespace orvan::bench {

namespace {

using namespace twain;

constexpr std::uint32_t kLarge = 16u << 20;
constexpr std::uint32_t kPiece = 2018;
constexpr int kRuns = 5;
constexpr int kSmall = 20000;
constexpr std::uint32_t kSub = 3;

// Keeps the ideals' copies from being optimised away.
volatile std::uint8_t g_keep = 0;

bool Fail(const std::string& what) { return FailIn("channel", what); }

host::Bytes Request(std::uint32_t size, std::uint32_t seq) {
    return host::BuildRequest(kSub, seq, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, host::Bytes(size - TWAIN_HEADER_SIZE, 0x3C));
}

// What a plain reassembler must do: a block of the whole size, each piece
// copied in.
double CopyPieces(const std::vector<host::Bytes>& packets, std::uint32_t total) {
    const Clock::time_point t0 = Clock::now();
    auto* block = static_cast<std::uint8_t*>(platform::HeapAlloc(total));
    std::uint32_t at = 0;
    for (const host::Bytes& p : packets) {
        const auto n = static_cast<std::uint32_t>(p.size()) - PACKET_HEADER;
        std::memcpy(block + at, p.data() + PACKET_HEADER, n);
        at += n;
    }
    g_keep = block[total - 1];
    platform::HeapFree(block);
    return Nanos(t0, Clock::now());
}

std::int32_t ORVAN_CDECL NoWrite(void*, std::uint32_t, const Segment*, std::uint32_t, std::uint32_t) { return 0; }
VirtualWriteProc volatile g_write = NoWrite;

// The queue at its plainest: one heap block per packet, its link inside.
double HandOverPlainList(std::uint32_t count, std::uint32_t packetSize) {
    // Linked in the order they were made, as the driver's queue is.
    void* head = nullptr;
    std::uint8_t* tail = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* block = static_cast<std::uint8_t*>(platform::HeapAlloc(sizeof(void*) + packetSize));
        if (!block) break;
        std::memset(block, 0, sizeof(void*));
        std::memset(block + sizeof(void*), 0x11, packetSize);
        if (tail)
            std::memcpy(tail, &block, sizeof block);
        else
            head = block;
        tail = block;
    }
    const Clock::time_point t0 = Clock::now();
    while (head) {
        auto* block = static_cast<std::uint8_t*>(head);
        std::memcpy(&head, block, sizeof head);
        const Segment s{packetSize, block + sizeof(void*)};
        g_write(nullptr, 3, &s, 1, head ? 1 : 0);
        platform::HeapFree(block);
    }
    return Nanos(t0, Clock::now());
}

}  // namespace

bool ChannelRows(Table& table) {
    BenchHost host(PACKET_HEADER + kPiece);
    std::string error;
    if (!host.Start(&error)) return Fail(error);
    host.WriteTo(Writes::Nothing);

    std::uint32_t seq = 0;
    std::vector<double> ours, ideal, polls, plain;
    std::uint32_t answerPackets = 0;
    for (int run = 0; run < kRuns; ++run) {
        const std::vector<host::Bytes> packets = host::CutIntoPackets(Request(kLarge, ++seq), kPiece);
        const Clock::time_point t0 = Clock::now();
        for (const host::Bytes& p : packets) host.Deliver(p);
        ours.push_back(Nanos(t0, Clock::now()));
        ideal.push_back(CopyPieces(packets, kLarge));

        // Refused, the request comes back whole as its own answer.
        host.Decide(ACCESS_REFUSED);
        std::uint32_t polled = 0;
        const Clock::time_point p0 = Clock::now();
        while (host.Poll() == HOST_STATUS_OK) ++polled;
        polls.push_back(Nanos(p0, Clock::now()));
        answerPackets = static_cast<std::uint32_t>(packets.size());
        if (polled == 0) return Fail("the refused request's answer was not queued");
        plain.push_back(HandOverPlainList(answerPackets, PACKET_HEADER + kPiece));
    }
    const double perSecond = kLarge * 1e3;  // bytes per ns to MB/s
    table.Add({"reassembly 16 MiB in 2018-byte pieces", "MB/s", perSecond / Median(ours), perSecond / Median(ideal),
               Goal::RatioAtLeast, 0.5, "", "ideal: a 16 MiB block and a copy of each piece"});
    table.Add({"poll: SendQueueToServer per packet", "ns", Median(polls) / answerPackets, Median(plain) / answerPackets,
               Goal::None, 0, "", "VirtualWrite does nothing; ideal: a list of heap packets handed over and freed"});

    // 54 to 110 bytes, each in one packet; they stay with the access gate.
    std::vector<host::Bytes> small;
    for (int i = 0; i < kSmall; ++i)
        small.push_back(host::CutIntoPackets(Request(TWAIN_HEADER_SIZE + i % 57, ++seq), kPiece)[0]);
    const Clock::time_point s0 = Clock::now();
    for (const host::Bytes& p : small) host.Deliver(p);
    const double perRequest = Nanos(s0, Clock::now()) / kSmall;
    const Clock::time_point c0 = Clock::now();
    for (const host::Bytes& p : small) {
        const auto n = static_cast<std::uint32_t>(p.size()) - PACKET_HEADER;
        auto* block = static_cast<std::uint8_t*>(platform::HeapAlloc(n));
        std::memcpy(block, p.data() + PACKET_HEADER, n);
        g_keep = block[n - 1];
        platform::HeapFree(block);
    }
    const double copyPerRequest = Nanos(c0, Clock::now()) / kSmall;
    table.Add({"small request (54-110 bytes) through the hook", "us", perRequest / 1e3, copyPerRequest / 1e3,
               Goal::ValueAtMost, 2, "", "ideal: a block of its size and a copy"});
    return true;
}

}  // namespace orvan::bench
