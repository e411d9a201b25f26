// Pings from real proxies: one that reads gets exactly one pong for each,
// and one that floods pings and never reads takes none of the host's memory
// with it.
#include <chrono>

#include "integration/support/proxy_fixture.h"
#include "support/proc_status.h"

namespace orvan::test {
namespace {

using namespace twain;

constexpr std::uint32_t kPingReportType = 4;  // a notification, as the proxy sends it

class ProxyPings : public ProxyHost {
protected:
    // The proxy's report before the answer to the request seq.
    std::optional<ReceivedMessage> PingReport(std::uint32_t sub, std::uint32_t seq) {
        return WaitFor(
            [&](const ReceivedMessage& m) {
                return m.command == TWAIN_NOTIFY && m.payload.size() == TWAIN_HEADER_SIZE + 4 &&
                       PayloadSubchannel(m.payload.data()) == sub && PayloadSeqNum(m.payload.data()) == seq &&
                       PayloadMessageType(m.payload.data()) == kPingReportType;
            },
            "the ping report");
    }
};

// The proxy counts the pongs it has received once its pings of the round
// are answered: a second round would show any pong too many of the first.
TEST_F(ProxyPings, AProxyThatReadsGetsOnePongForEachPing) {
    Start();
    const std::uint32_t sub = 130, pings = 1000;
    ProxyEnv("ORVAN_PROXY_PINGS", std::to_string(pings) + "@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    for (std::uint32_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const Bytes status = StatusRequest(sub, NextSeq());
        auto a = Ask(status);
        ASSERT_TRUE(a);
        ExpectAnswerTo(*a, status);
        auto report = PingReport(sub, PayloadSeqNum(status.data()));
        ASSERT_TRUE(report);
        EXPECT_EQ(LoadU32(&report->payload[TWAIN_HEADER_SIZE]), pings * round);
    }
}

// 16 MiB of pings at the first status request, then 2 s without reading, then
// the proxy ends. Its answer comes behind the pings, so when it arrives the
// driver has taken every ping; their pongs wait as a count, not as a queue.
// The proxy's end lets DriverClose go on: its terminate message waits behind
// the pongs in the full pipe until then.
TEST_F(ProxyPings, AFloodFromAProxyThatNeverReadsTakesNoHostMemory) {
    Start();
    const std::uint32_t sub = 131;
    const std::uint32_t flood = 16u << 20, holdMs = 2000;
    ProxyEnv("ORVAN_PROXY_PING_FLOOD", std::to_string(flood) + ":" + std::to_string(holdMs) + "@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    const long before = ProcStatusKiB("VmRSS");
    const Bytes status = StatusRequest(sub, NextSeq());
    auto a = Ask(status);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, status);
    const long after = ProcStatusKiB("VmRSS");
    if (before >= 0 && after >= 0) {
        EXPECT_LT(after - before, 4 * 1024) << "the host grew by " << (after - before) << " KiB";
    }
    const auto start = std::chrono::steady_clock::now();
    Stop();
    // Only a guard: the close waits for the proxy's end after its hold.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvan::test
