// A proxy's answers of every size cut into channel packets no longer than
// the host allows, and joined again by the server byte for byte.
#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

struct Case {
    std::uint32_t size;
    std::uint32_t largestPacket;
};

// The proxy's status answer cut or padded to size: head and status record
// first, then the filler.
Bytes ExpectedStatusAnswer(std::uint32_t sub, std::uint32_t seq, std::uint32_t size) {
    Bytes a(size);
    std::uint8_t normal[STATUS_ANSWER_SIZE] = {};
    WriteTwainHeader(normal, size, sub, seq, PA_RESPONSE, DG_CONTROL, DAT_STATUS, MSG_GET, TWRC_SUCCESS, TWCC_SUCCESS,
                     STATE_DSM_OPEN);
    for (std::uint32_t i = 0; i < size; ++i) a[i] = i < STATUS_ANSWER_SIZE ? normal[i] : PadByte(i);
    return a;
}

std::size_t FirstDifference(const Bytes& a, const Bytes& b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

class LargeAnswers : public ProxyHost, public ::testing::WithParamInterface<Case> {};

TEST_P(LargeAnswers, ArriveWholeInPacketsOfTheHostsSize) {
    const Case c = GetParam();
    host::HostConfig config;
    config.largestPacket = c.largestPacket;
    Start(config);
    const std::uint32_t sub = 3;
    ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", std::to_string(c.size) + "@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    // Twice, so that a second answer behind a long one shows as well.
    for (int i = 0; i < 2; ++i) {
        const Bytes status = StatusRequest(sub, NextSeq());
        SendGranted(status);
        auto m = WaitFor(
            [&](const ReceivedMessage& r) {
                return r.payload.size() >= PAYLOAD_HEAD_SIZE &&
                       PayloadSeqNum(r.payload.data()) == PayloadSeqNum(status.data());
            },
            "the answer");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->command, TWAIN_RESPONSE);
        const std::uint32_t perPacket = (c.largestPacket > 65539 ? 65535 : c.largestPacket - 4) - 26;
        EXPECT_EQ(m->packets, (c.size + perPacket - 1) / perPacket);
        const Bytes expected = ExpectedStatusAnswer(sub, PayloadSeqNum(status.data()), c.size);
        ASSERT_EQ(m->payload.size(), expected.size());
        EXPECT_EQ(FirstDifference(m->payload, expected), expected.size()) << "the first byte that differs";
    }
    EXPECT_EQ(server().stats().malformed, 0u);
}

// A payload of 2018 bytes fills one packet of the default 2048-byte host.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeAnswers,
                         ::testing::Values(Case{20, 2048}, Case{54, 2048}, Case{2018, 2048}, Case{2019, 2048},
                                           Case{4036, 2048}, Case{4037, 2048}, Case{100, 44}, Case{70001, 65539},
                                           Case{200000, 70000}, Case{3 * 1048576 + 5, 2048}));

}  // namespace
}  // namespace orvan::test
