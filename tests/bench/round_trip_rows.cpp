// Round trip: a small request through the arrival hook and the access
// grant to a real proxy, until its answer comes out of DriverPoll, against
// a 100-byte frame to a plain child and back over two pipes.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_host.h"
#include "child.h"
#include "os.h"
#include "protocol/twain_data.h"
#include "rows.h"

namespace orvan::bench {

namespace {

using namespace twain;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 500;
constexpr int kSamples = 10000;
constexpr std::uint32_t kSub = 2;
constexpr std::uint32_t kFrame = 100;

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

bool Fail(const std::string& what) {
    std::fprintf(stderr, "bench: round trip: %s\n", what.c_str());
    return false;
}

bool DriverRoundTrips(std::vector<double>* samples) {
    BenchHost host(2044);
    Sink sink(4096);
    std::string error;
    if (!host.Start(&error)) return Fail(error);
    std::uint32_t seq = 1;
    if (!host.OpenSession(kSub, seq, sink)) return Fail("the proxy did not answer the open");
    // Built beforehand: the host's own work is not the driver's.
    std::vector<host::Bytes> packets;
    for (int i = 0; i < kWarmUp + kSamples; ++i)
        packets.push_back(
            host::CutIntoPackets(host::BuildRequest(kSub, ++seq, DG_CONTROL, DAT_STATUS, MSG_GET), 2018)[0]);
    seq = 1;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
        sink.Reset();
        const Clock::time_point t0 = Clock::now();
        host.Deliver(packets[i]);
        host.Decide(ACCESS_GRANTED);
        if (!host.PollUntilDone(sink, ++seq)) return Fail("an answer did not come");
        const Clock::time_point t1 = Clock::now();
        if (sink.size() != STATUS_ANSWER_SIZE) return Fail("the answer has " + std::to_string(sink.size()) + " bytes");
        if (i >= kWarmUp) samples->push_back(Micros(t0, t1));
    }
    return true;
}

bool RawRoundTrips(std::vector<double>* samples) {
    Child child;
    if (!child.Start("echo:" + std::to_string(kFrame))) return Fail("the child did not start");
    std::vector<std::uint8_t> frame(kFrame, 0x5A), back(kFrame);
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!RawWrite(child.input(), frame.data(), kFrame)) return Fail("the echo's input broke");
        for (std::uint32_t got = 0; got < kFrame;) {
            const std::int64_t n = RawRead(child.output(), back.data() + got, kFrame - got);
            if (n <= 0) return Fail("the echo's output broke");
            got += static_cast<std::uint32_t>(n);
        }
        const Clock::time_point t1 = Clock::now();
        if (i >= kWarmUp) samples->push_back(Micros(t0, t1));
    }
    return true;
}

}  // namespace

bool RoundTripRows(Table& table) {
    std::vector<double> ours, raw;
    if (!DriverRoundTrips(&ours) || !RawRoundTrips(&raw)) return false;
    const std::string what = std::to_string(TWAIN_HEADER_SIZE) + "-byte request";
    for (auto [name, q] : {std::pair{"median", 0.5}, std::pair{"p99", 0.99}})
        table.Add({std::string("round trip ") + name + ", " + what, "us", Quantile(ours, q), Quantile(raw, q),
                   Goal::RatioAtMost, 1.5, "",
                   std::string("ideal: a 100-byte frame there and back; ") + name + " of " + std::to_string(kSamples)});
    return true;
}

}  // namespace orvan::bench
