// A request that waited at the access gate is answered once whatever is
// decided, also when the memory for the answer it is due cannot be had: then
// from the memory kept with it since it arrived, failed for want of memory.
#include "channel_test_support.h"
#include "driver/sessions/access_gate.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

constexpr std::uint32_t kGranted = 0xFF000F;
constexpr std::uint32_t kRefused = 0x800000;

class GateAnswers : public ChannelTest {
protected:
    // A status request for a Subchannel without a proxy, cached.
    Bytes CacheStatus(std::uint32_t seq) {
        const Bytes request = Payload(80, 9, seq, PA_REQUEST, DG_CONTROL, twain::DAT_STATUS, twain::MSG_GET);
        EXPECT_EQ(CacheCommand(HeapPacket(request)), CacheResult::Cached);
        return request;
    }
    // The payloads of every answer queued, joined from their packets.
    std::vector<Bytes> Answers() {
        std::vector<Bytes> out;
        for (const Bytes& p : Drain()) {
            if (p.size() < TWAIN_PACKET_HEADER_SIZE || LoadU16(&p[2]) != TWAIN_RESPONSE) continue;
            TWAIN_REQUEST_PACKET h{};
            ReadTwainRequestPacket(p.data(), static_cast<std::uint32_t>(p.size()), &h);
            if (h.PacketIndex == 1) out.emplace_back();
            out.back().insert(out.back().end(), p.begin() + TWAIN_PACKET_HEADER_SIZE, p.end());
        }
        return out;
    }
};

TEST_F(GateAnswers, EveryDecisionIsAnsweredOnceEvenWithoutMemoryForTheAnswer) {
    struct Case {
        const char* what;
        std::uint32_t access;
        std::uint32_t failing;  // the allocation after the decision that fails; 0 none
        std::uint16_t returnCode;
        std::uint32_t length;  // of the answer
        std::uint16_t condition;
    };
    const Case cases[] = {
        {"refused", kRefused, 0, TWRC_CANCEL, 80, 0},
        {"refused, no packet", kRefused, 1, TWRC_FAILURE, TWAIN_HEADER_SIZE, twain::TWCC_LOWMEMORY},
        {"refused, no node", kRefused, 2, TWRC_FAILURE, TWAIN_HEADER_SIZE, twain::TWCC_LOWMEMORY},
        {"granted, no proxy", kGranted, 0, TWRC_FAILURE, 80, 0},
        {"granted, no proxy, no packet", kGranted, 1, TWRC_FAILURE, TWAIN_HEADER_SIZE, twain::TWCC_LOWMEMORY},
    };
    std::uint32_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes request = CacheStatus(++seq);
        if (c.failing) platform::FaultFailNth(platform::Fault::Heap, c.failing);
        ReleaseCachedCommand(c.access);
        platform::FaultReset();
        const std::vector<Bytes> answers = Answers();
        ASSERT_EQ(answers.size(), 1u);
        const Bytes& a = answers[0];
        ASSERT_EQ(a.size(), c.length);
        EXPECT_EQ(PayloadLength(a.data()), c.length);
        EXPECT_EQ(PayloadSubchannel(a.data()), 9u);
        EXPECT_EQ(PayloadSeqNum(a.data()), seq);
        EXPECT_EQ(PayloadMessageType(a.data()), PA_RESPONSE);
        EXPECT_TRUE(IsTriplet(a.data(), DG_CONTROL, twain::DAT_STATUS, twain::MSG_GET));
        EXPECT_EQ(PayloadReturnCode(a.data()), c.returnCode);
        if (c.condition) {
            EXPECT_EQ(LoadU16(&a[twain::OFF_CONDITION_CODE]), c.condition);
        }
    }
}

// What waits at close goes with its reserve (the leak checks of the
// sanitizer builds see the rest).
TEST_F(GateAnswers, RequestsStillWaitingAtCloseGoUnanswered) {
    CacheStatus(1);
    CacheStatus(2);
    ReleaseAllCachedCommands();
    EXPECT_EQ(DriverGate().Cache.Head, nullptr);
    EXPECT_TRUE(Answers().empty());
}

}  // namespace
}  // namespace orvan::test
