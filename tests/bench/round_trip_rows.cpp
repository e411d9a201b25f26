// Round trip: a small request through the arrival hook and the access
// grant to a real proxy, until its answer comes out of DriverPoll, against
// a 100-byte frame to a plain child and back over two pipes.
#include <string>
#include <vector>

#include "bench_host.h"
#include "child.h"
#include "os.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "rows.h"

namespace orvan::bench {

namespace {

using namespace twain;

constexpr int kWarmUp = 500;
constexpr int kSamples = 10000;
constexpr std::uint32_t kSub = 2;
constexpr std::uint32_t kFrame = 100;

double Micros(Clock::time_point from, Clock::time_point to) { return Nanos(from, to) / 1e3; }
bool Fail(const std::string& what) { return FailIn("round trip", what); }

class DriverRoundTrip {
public:
    DriverRoundTrip() : host_(2044), sink_(4096) {}

    bool Start() {
        std::string error;
        if (!host_.Start(&error)) return Fail(error);
        if (!host_.OpenSession(kSub, ++seq_, sink_)) return Fail("the proxy did not answer the open");
        return true;
    }

    // One request there and its answer back, in microseconds; 0 when lost.
    double One() {
        // Built before the clock starts: the host's own work is not the driver's.
        const std::uint32_t seq = ++seq_;
        const host::Bytes packet =
            host::CutIntoPackets(host::BuildRequest(kSub, seq, DG_CONTROL, DAT_STATUS, MSG_GET), 2018)[0];
        sink_.Reset();
        const Clock::time_point t0 = Clock::now();
        host_.Deliver(packet);
        host_.Decide(ACCESS_GRANTED);
        if (!host_.PollUntilDone(sink_, seq)) return Fail("an answer did not come"), 0;
        const Clock::time_point t1 = Clock::now();
        if (sink_.size() != STATUS_ANSWER_SIZE)
            return Fail("the answer has " + std::to_string(sink_.size()) + " bytes"), 0;
        return Micros(t0, t1);
    }

private:
    BenchHost host_;
    Sink sink_;
    std::uint32_t seq_ = 0;
};

class RawRoundTrip {
public:
    RawRoundTrip() : frame_(kFrame, 0x5A), back_(kFrame) {}

    bool Start() { return child_.Start("echo:" + std::to_string(kFrame)) || Fail("the child did not start"); }

    double One() {
        const Clock::time_point t0 = Clock::now();
        if (!RawWrite(child_.input(), frame_.data(), kFrame)) return Fail("the echo's input broke"), 0;
        for (std::uint32_t got = 0; got < kFrame;) {
            const std::int64_t n = RawRead(child_.output(), back_.data() + got, kFrame - got);
            if (n <= 0) return Fail("the echo's output broke"), 0;
            got += static_cast<std::uint32_t>(n);
        }
        return Micros(t0, Clock::now());
    }

private:
    Child child_;
    std::vector<std::uint8_t> frame_, back_;
};

}  // namespace

bool RoundTripRows(Table& table) {
    DriverRoundTrip driver;
    RawRoundTrip raw;
    if (!driver.Start() || !raw.Start()) return false;
    // One of each in turn, so that both meet the machine in the same state.
    std::vector<double> ours, ideal;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
        const double a = driver.One(), b = raw.One();
        if (a == 0 || b == 0) return false;
        if (i < kWarmUp) continue;
        ours.push_back(a);
        ideal.push_back(b);
    }
    const std::string what = std::to_string(TWAIN_HEADER_SIZE) + "-byte request";
    for (auto [name, q] : {std::pair{"median", 0.5}, std::pair{"p99", 0.99}})
        table.Add({std::string("round trip ") + name + ", " + what, "us", Quantile(ours, q), Quantile(ideal, q),
                   Goal::RatioAtMost, 1.5, "",
                   std::string("ideal: a 100-byte frame there and back; ") + name + " of " + std::to_string(kSamples)});
    return true;
}

}  // namespace orvan::bench
