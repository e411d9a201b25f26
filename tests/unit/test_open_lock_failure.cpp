// DriverOpen when a lock it needs cannot be set up: the open fails with
// 1011, and a request that arrives afterwards through the hook takes no lock
// and starts nothing.
#include "channel_test_support.h"
#include "driver/core/entry_points.h"
#include "driver/sessions/registry.h"

namespace orvan::test {
namespace {

// A host that answers every information request with success, and a hook
// registration with a packet size the driver can use.
std::int32_t ORVAN_CDECL AnswerAll(void*, HostRequest* request, std::uint16_t*) {
    if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK)
        static_cast<ChannelHookSet*>(request->Buffer)->LargestPacket = 2048;
    return 0;
}

class OpenLockFailure : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        // The driver as a fresh load has it: closed.
        PaComStop();
        VdVcStop();
        ResetDriverState();
        for (HostInfoProc& p : procedures_) p = AnswerAll;
        host_.Procedures = procedures_;
        open_.Host = &host_;
        ASSERT_EQ(Load(&link_), 0);
    }
    void TearDown() override {
        platform::FaultReset();
        link_.Procedures->DriverClose(&ctx_, nullptr, nullptr);
        ChannelTest::TearDown();
    }
    std::int32_t Open() { return link_.Procedures->DriverOpen(&ctx_, &open_, nullptr); }

    HostInfoProc procedures_[8]{};
    HostObject host_{};
    OpenParams open_{};
    LinkRecord link_{};
    DriverContext ctx_{};
};

// Every lock the open sets up, failed in turn: the open fails with 1011
// whenever the failed one is the driver's own, and never touches a lock it
// did not set up afterwards.
TEST_F(OpenLockFailure, TheOpenFailsAndLaterRequestsAreDropped) {
    platform::FaultFailNth(platform::Fault::Lock, 1000);
    ASSERT_EQ(Open(), HOST_STATUS_OK);
    const std::uint32_t locks = platform::FaultSeen(platform::Fault::Lock);
    link_.Procedures->DriverClose(&ctx_, nullptr, nullptr);
    ASSERT_GE(locks, 2u) << "the proxy list's and the queue's";
    std::uint32_t failedOpens = 0;
    for (std::uint32_t nth = 1; nth <= locks; ++nth) {
        SCOPED_TRACE(nth);
        platform::FaultReset();
        platform::FaultFailNth(platform::Fault::Lock, nth);
        const std::int32_t status = Open();
        platform::FaultReset();
        if (status != HOST_STATUS_OK) {
            EXPECT_EQ(status, HOST_STATUS_NO_PROCEDURES);
            ++failedOpens;
            // Proxy management never runs without the queue; a request that
            // reaches it while it is not set up is dropped untouched.
            EXPECT_FALSE(DriverRegistry().Ready.load());
            const Bytes open = Payload(54, 7, 1);
            auto* request = static_cast<std::uint8_t*>(platform::HeapAlloc(open.size()));
            std::copy(open.begin(), open.end(), request);
            EXPECT_EQ(SendRequestToProxyApp(request), RouteResult::NotOpen);
        }
        link_.Procedures->DriverClose(&ctx_, nullptr, nullptr);
        EXPECT_FALSE(DriverRegistry().Ready.load());
    }
    EXPECT_EQ(failedOpens, 2u) << "the proxy list's lock and the queue's";
}

}  // namespace
}  // namespace orvan::test
