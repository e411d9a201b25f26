// Streaming: one 64 MiB answer of a real proxy, from its first byte to the
// last packet the host wrote, against the same bytes from a plain child
// (ideal_stream.cpp) at the same packet size.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_host.h"
#include "simulator/proxy_settings.h"
#include "os.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "rows.h"
#include "stream.h"

namespace orvan::bench {

namespace {

using namespace twain;

constexpr std::uint32_t kMessage = STREAM_MESSAGE;
constexpr int kTimedRuns = 5;
constexpr int kMeasuredRuns = 2;
constexpr std::uint32_t kSub = 1;

#if defined(_WIN32)
constexpr double kStreamGoal = 0.7;
#else
constexpr double kStreamGoal = 0.8;
#endif

using Run = StreamRun;

bool Fail(const std::string& what) { return FailIn("streaming", what); }

class DriverStream {
public:
    explicit DriverStream(std::uint32_t packet) : host_(packet) {}

    bool Start(Sink& sink, std::string* error) {
        // Set before the host starts, so that the proxy finds both variables in its environment,
        // and removed once the open is over, so that processes started later do not inherit them.
        host::SetEnvironment("ORVAN_PROXY_ANSWER_SIZE", (std::to_string(kMessage) + "@1/8/1").c_str());
        host::SetEnvironment("ORVAN_PROXY_ANSWER_STAMP", "1");
        const bool ok = host_.Start(error) && host_.OpenSession(kSub, ++seq_, sink);
        host::SetEnvironment("ORVAN_PROXY_ANSWER_SIZE", nullptr);
        host::SetEnvironment("ORVAN_PROXY_ANSWER_STAMP", nullptr);
        // An empty error means the host started and only the open failed, since a failed start
        // short-circuits the open.
        if (!ok && error->empty()) *error = "the proxy did not answer the open";
        return ok;
    }

    // The host polls as fast as it can; with sampled, it also samples what
    // the process holds every millisecond.
    bool Timed(Sink& sink, bool sampled, Run* run, std::string* error) {
        const std::uint64_t resident = sampled ? ResidentBytes() : 0;
        // The peak begins at the baseline, so the unsigned difference at the end cannot go below
        // zero even if the process shrinks. The zero lastSample makes the first pass take a
        // sample.
        std::uint64_t peak = resident, lastSample = 0;
        const std::uint32_t seq = Ask(sink);
        Guard guard;
        // The sequence number is compared as well, so that the end of some other message does not
        // end the run.
        while (!(sink.done() && sink.seq() == seq)) {
            if (guard.Expired()) return Lost(error);
            host_.Poll();
            if (!sampled) continue;
            const std::uint64_t now = platform::MonotonicMicros();
            if (now - lastSample >= 1000) {
                const std::uint64_t rss = ResidentBytes();
                if (rss > peak) peak = rss;
                lastSample = now;
            }
        }
        // The rate counts from the stamp inside the answer, so the time the request took to reach
        // the proxy is left out.
        run->mbps = StreamMbps(sink);
        run->heldBytes = static_cast<double>(peak - resident);
        return StreamArrived(sink, error);
    }

    // The host looks every millisecond while nothing is queued, so that its
    // CPU time is what the driver spends handing the packets over (and an
    // empty poll and a sleep a millisecond). Taken over the whole answer,
    // not around each poll: under wine reading a thread's times is a call to
    // the wine server, which around every poll of 15 packets cost more than
    // the poll.
    bool Measured(Sink& sink, Run* run, std::string* error) {
        const ThreadTimes before = OtherThreadsCpu();
        const std::uint32_t seq = Ask(sink);
        const std::uint64_t host0 = ThisThreadCpuNanos();
        Guard guard;
        while (!(sink.done() && sink.seq() == seq)) {
            if (guard.Expired()) return Lost(error);
            if (host_.Poll() != HOST_STATUS_OK) platform::SleepMillis(1);
        }
        const std::uint64_t host = ThisThreadCpuNanos() - host0;
        run->cpuNanos = static_cast<double>(CpuSince(before, OtherThreadsCpu()) + host);
        run->hostNanos = static_cast<double>(host);
        return StreamArrived(sink, error);
    }

private:
    // The sink is emptied and made the destination before the request leaves, so the first packet
    // already finds it ready. The open used number 1, so the first request carries 2; the caller
    // waits for the number returned.
    std::uint32_t Ask(Sink& sink) {
        sink.Reset();
        host_.WriteTo(Writes::Sink, &sink);
        const std::uint32_t seq = ++seq_;
        host_.Send(host::BuildRequest(kSub, seq, DG_CONTROL, DAT_STATUS, MSG_GET));
        host_.Decide(ACCESS_GRANTED);
        return seq;
    }
    bool Lost(std::string* error) {
        *error = "the answer did not come";
        return false;
    }

    BenchHost host_;
    std::uint32_t seq_ = 0;
};

// The field is chosen by a pointer to member, so one function averages speed or CPU time alike; no
// runs give 0.
double MeanOf(const std::vector<Run>& runs, double Run::*field) {
    double sum = 0;
    for (const Run& r : runs) sum += r.*field;
    return runs.empty() ? 0 : sum / static_cast<double>(runs.size());
}

double MedianOf(std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    return Median(v);
}

std::string Ms(double nanos) {
    char b[32];
    // nanos is for the whole message, which is 64 MiB: 128,000,000 ns are 128 ms, printed as 2.00
    // ms per MiB.
    std::snprintf(b, sizeof b, "%.2f", nanos / 1e6 / (kMessage / MiB));
    return b;
}

}  // namespace

bool StreamRows(Table& table) {
    // One sink of full message size serves the driver and the ideal at every packet size, so both
    // write to the same memory. It is filled before the first baseline and so does not count as
    // held memory.
    Sink sink(kMessage);
    std::vector<std::uint8_t> buffer(STREAM_READ);
    bool first = true;
    for (std::uint32_t packet : {2044u, 8192u, 65535u}) {
        const std::string size = std::to_string(packet) + "-byte packets";
        std::string error;
        // Each packet size gets a host and session of its own, which end with the pass.
        DriverStream driver(packet);
        if (!driver.Start(sink, &error)) return Fail(size + ": " + error);
        // The first answer of the process finds the heap as it starts: it
        // tells the first page's speed and the memory held.
        Run cold, measured;
        // Must come before any other stream in the process, or the heap would already have grown.
        // It runs for the 2044-byte size alone and stays out of the medians.
        if (first && !driver.Timed(sink, true, &cold, &error)) return Fail(size + ": " + error);
        std::vector<Run> ours, ideal;
        // Driver and ideal alternate, so a slow spell of the machine touches both. Each run checks
        // its bytes before the next one resets the shared sink.
        for (int i = 0; i < kTimedRuns; ++i) {
            Run a, b;
            if (!driver.Timed(sink, false, &a, &error) || !IdealStream(packet, sink, buffer, &b, &error))
                return Fail(size + ": " + error);
            ours.push_back(a);
            ideal.push_back(b);
        }
        // Averaged over runs: under wine a thread's CPU time comes in 10 ms steps.
        for (int i = 0; i < kMeasuredRuns; ++i) {
            Run m;
            if (!driver.Measured(sink, &m, &error)) return Fail(size + ": " + error);
            // Each run adds its share: 100 ms and 120 ms add 50 and 60, giving 110.
            measured.cpuNanos += m.cpuNanos / kMeasuredRuns;
            measured.hostNanos += m.hostNanos / kMeasuredRuns;
        }
        const double idealMbps = MedianOf(ideal, &Run::mbps);
        if (first)
            table.Add({"stream 64 MiB, first answer, " + size, "MB/s", cold.mbps, idealMbps, Goal::RatioAtLeast,
                       kStreamGoal, "", "the process's first answer, its heap not grown yet"});
        table.Add({"stream 64 MiB, " + size, "MB/s", MedianOf(ours, &Run::mbps), idealMbps, Goal::RatioAtLeast,
                   kStreamGoal, "", "median of " + std::to_string(kTimedRuns) + " after the first"});
        // The CPU figure already includes the host thread, so the note subtracts that to show the
        // reader threads alone.
        table.Add({"CPU per MiB, " + size, "ms/MiB", measured.cpuNanos / 1e6 / (kMessage / MiB),
                   MeanOf(ideal, &Run::cpuNanos) / 1e6 / (kMessage / MiB), Goal::RatioAtMost, 1.5, "",
                   "reader threads " + Ms(measured.cpuNanos - measured.hostNanos) + ", host thread " +
                       Ms(measured.hostNanos)});
        // The bound is a ratio to 64 MiB, so the extra 1/64 stands for 1 MiB: 1.065625 times 64
        // allows 68.2 MiB.
        if (first)
            table.Add({"memory held while 64 MiB stream, " + size, "MiB", cold.heldBytes / MiB, kMessage / MiB,
                       Goal::RatioAtMost, 1.05 + 1.0 / 64, "<= 1.05x message + 1 MiB", "ideal: the message's size"});
        first = false;
    }
    return true;
}

}  // namespace orvan::bench
