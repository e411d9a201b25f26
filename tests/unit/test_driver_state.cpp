// The driver's one state record: a second Load and ResetDriverState start
// from what a fresh load of the module has.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "channel_test_support.h"
#include "driver/core/driver_state.h"
#include "driver/core/entry_points.h"
#include "driver/sessions/access_gate.h"

namespace orvan::test {
namespace {

// Checks that the driver's state record goes back to its fresh-load contents by two routes, a
// second Load and ResetDriverState. The fixture stops the modules after the base set-up and starts
// them again before the base tear-down. Each test first fills state through driver calls such as
// the host's access decision, the arrival hook and incoming packets, then takes its route back and
// looks at the records behind them.
std::int32_t ORVAN_CDECL IgnoreAccessRequest(std::uint32_t, std::uint32_t) { return 0; }

// The driver as it is between DriverClose and the next open.
class ClosedDriverTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        PaComStop();
        VdVcStop();
    }
    // Mirrors SetUp: the proxy list and the channel are brought up again first, so that the base
    // tear-down finds running what SetUp had stopped.
    void TearDown() override {
        InitProxyList();
        VdVcStart();
        ChannelTest::TearDown();
    }

    // DriverSetInformation class 22, as the host sends its decision.
    std::int32_t Decide(std::uint32_t value) {
        SetRequest set{INFO_CLASS_ACCESS_DECISION, &value, 4};
        std::uint16_t size = sizeof set;
        return link_.Procedures->DriverSetInformation(&ctx_, &set, &size);
    }
    std::uint32_t AccessLevel() {
        // Starts at 0, so a query that fails records a test failure and still returns a defined
        // level.
        std::uint32_t level = 0;
        QueryRequest query{INFO_CLASS_ACCESS_LEVEL, &level, 4, 0};
        std::uint16_t size = sizeof query;
        EXPECT_EQ(link_.Procedures->DriverQueryInformation(&ctx_, &query, &size), HOST_STATUS_OK);
        return level;
    }

    LinkRecord link_{};
    DriverContext ctx_{};
};

TEST_F(ClosedDriverTest, SecondLoadStartsFromAFreshState) {
    // Two directories, so that the address in Host.Library tells which Load set it.
    LibraryDirectory first{}, second{};
    link_.Library = &first;
    ASSERT_EQ(Load(&link_), 0);
    ASSERT_EQ(Decide(0x1234), HOST_STATUS_OK);
    EXPECT_EQ(AccessLevel(), 0x1234u);
    ArrivalHook(&ctx_, 0, nullptr, 0);
    EXPECT_EQ(Driver().Host.FirstHookContext.load(), &ctx_);
    // BindCaps lists Cap1, the level, Cap3 and Cap4. Blocks for Cap4 = 1 and level 2 therefore
    // commit {0, 2, 0, 1}, and the types left out read as 0.
    const Bytes commit = BindPacket(BIND_COMMIT, {Cap4Block(1), CompressionBlock(2)});
    ProcessIncomingVCPacket(commit.data(), static_cast<std::uint16_t>(commit.size()));
    EXPECT_TRUE(DriverBindSets().CommittedCaps.Load() == (BindCaps{0, 2, 0, 1}));
    DriverQueue().MaxWriteSize.store(100);

    link_.Library = &second;
    ASSERT_EQ(Load(&link_), 0);
    EXPECT_EQ(AccessLevel(), DEFAULT_ACCESS_LEVEL);
    EXPECT_EQ(Driver().Host.FirstHookContext.load(), nullptr) << "the next packet's context is kept";
    EXPECT_TRUE(DriverBindSets().CommittedCaps.Load() == BindCaps{});
    EXPECT_EQ(DriverQueue().MaxWriteSize.load(), DEFAULT_MAX_WRITE_SIZE);
    EXPECT_EQ(Driver().Host.Library, &second);

    // The modules are joined again: the queue writes through the host's write step.
    Driver().Host.VirtualWrite = &FakeHostWrite::Write;
    VdVcStart();
    const Bytes packet{8, 0, 0x77, 0, 7, 0, 0, 0};
    ASSERT_EQ(QueueWoxPacket(HeapPacket(packet)), QueueResult::Queued);
    EXPECT_EQ(Drain(), std::vector<Bytes>{packet});
    VdVcStop();
}

TEST_F(ClosedDriverTest, ResetReleasesAHalfGatheredRequestAndWaitingRequests) {
    ResetDriverState();
    Driver().Host.AccessRequestCallback = &IgnoreAccessRequest;
    // Comes from the platform heap because the cache takes the block over: once CacheCommand has
    // returned Cached, this test no longer frees it.
    auto* waiting = static_cast<std::uint8_t*>(platform::HeapAlloc(60));
    const Bytes request = Payload(60, 5, 1);
    std::copy(request.begin(), request.end(), waiting);
    ASSERT_EQ(CacheCommand(waiting), CacheResult::Cached);
    // 3000 bytes cut at 2018 make two packets, 2018 + 982. Just the first is delivered, so the
    // gathering stays open with its buffer held.
    const std::vector<Bytes> half = TwainPackets(Payload(3000, 5, 2), 2018, 5, 2);
    ProcessIncomingVCPacket(half[0].data(), static_cast<std::uint16_t>(half[0].size()));
    ASSERT_EQ(CurrentRecvState(), RECV_RECEIVING);

    ResetDriverState();  // the leak checker sees whether both were released
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    EXPECT_EQ(DriverReassembly().ReassemblyBuffer, nullptr);
    EXPECT_EQ(DriverGate().Cache.Head, nullptr);
    EXPECT_EQ(ReleaseCachedCommand(0), ReleaseResult::NothingCached);
}

// A host whose largest packet is usable and whose class-86 query (the last
// host call of an open) waits until the test lets it go.
struct SlowOpenHost {
    static std::int32_t ORVAN_CDECL Answer(void*, HostRequest* request, std::uint16_t*) {
        if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK) {
            auto* hook = static_cast<ChannelHookSet*>(request->Buffer);
            hook->LargestPacket = 2048;
            hook->VirtualWrite = &FakeHostWrite::Write;
        }
        if (request->Class == INFO_CLASS_HOST_86) {
            std::unique_lock<std::mutex> lock(mutex);
            inOpen = true;
            cv.notify_all();
            cv.wait(lock, [] { return letGo; });
        }
        return 0;
    }
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool inOpen = false, letGo = false;
};

// A Load made on one thread while another thread is inside a DriverOpen of
// a new context: the opening connection keeps what its open has set.
TEST_F(ClosedDriverTest, ALoadDuringAnotherThreadsOpenLeavesThatOpenAlone) {
    HostInfoProc procedures[8]{};
    for (HostInfoProc& p : procedures) p = SlowOpenHost::Answer;
    HostObject host{};
    host.Procedures = procedures;
    OpenParams open{};
    open.Host = &host;
    DriverContext ctx{};
    LinkRecord link{};
    ASSERT_EQ(Load(&link), 0);
    std::thread opener([&] { EXPECT_EQ(link.Procedures->DriverOpen(&ctx, &open, nullptr), HOST_STATUS_OK); });
    {
        std::unique_lock<std::mutex> lock(SlowOpenHost::mutex);
        SlowOpenHost::cv.wait(lock, [] { return SlowOpenHost::inOpen; });
    }
    LinkRecord second{};
    ASSERT_EQ(Load(&second), 0);  // another connection's host loads the module
    {
        std::lock_guard<std::mutex> lock(SlowOpenHost::mutex);
        SlowOpenHost::letGo = true;
    }
    SlowOpenHost::cv.notify_all();
    opener.join();
    DriverState* instance = InstanceOf(&ctx);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->Host.Opened.load());
    EXPECT_EQ(instance->Host.VirtualWrite, &FakeHostWrite::Write) << "the open's host values were reset";
    EXPECT_TRUE(instance->Queue.Running.load());
    EXPECT_EQ(link.Procedures->DriverClose(&ctx, nullptr, nullptr), HOST_STATUS_OK);
}

}  // namespace
}  // namespace orvan::test
