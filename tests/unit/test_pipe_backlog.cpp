// What waits for the writer thread: frames posted without blocking, control
// bytes as counts in their place among the frames, and the backlog against
// its bound, with peers that never read.
#include <future>

#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

// Only there to turn a blocked call into a failure.
constexpr std::chrono::seconds kGuard{60};

class BacklogTest : public WriterPeerTest {
protected:
    // A channel with a writer thread whose raw peer reads nothing until
    // Collect.
    void Make(std::uint32_t size = 0) { MakeWriterPeer(size, false); }
    PipeBacklog Backlog() { return PipeChannelBacklog(peer_.ch); }
    // The writer takes what it has written off the backlog right after the
    // write, so a peer may see the bytes a moment before.
    void WaitBacklogEmpty() {
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (Backlog().Unwritten != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_EQ(Backlog().Unwritten, 0u);
    }
    // Holding the WriteLock keeps the writer thread from writing anything:
    // what is queued meanwhile waits in order.
    void HoldWriter() { platform::LockEnter(&peer_.ch->WriteLock); }
    void ReleaseWriter() { platform::LockLeave(&peer_.ch->WriteLock); }
};

TEST_F(BacklogTest, ControlBytesKeepTheirPlaceAmongQueuedFrames) {
    Make();
    HoldWriter();
    EXPECT_EQ(PipeChannelPost(peer_.ch, "a", 1), PipePostResult::Queued);
    for (int i = 0; i < 3; ++i) SendPong(peer_.ch);
    static const char b[] = "bb";
    static constexpr WriteCompletion kIgnore{0, [](PipeChannel*, const WriteReport*) -> std::uint32_t { return 0; }};
    EXPECT_EQ(PipeChannelWrite(peer_.ch, b, 2, &kIgnore), 0u);  // frames with a completion share the queue
    PipeChannelPing(peer_.ch);
    SendPong(peer_.ch);
    EXPECT_EQ(PipeChannelPost(peer_.ch, "ccc", 3), PipePostResult::Queued);
    SendCloseRequest(peer_.ch);
    SendCloseAck(peer_.ch);
    EXPECT_EQ(Backlog().Unwritten, 6u + 7u + 8u + 3u + 2u + 2u);
    ReleaseWriter();
    Collect();
    // Between two frames the counts go out pongs, pings, close request,
    // close acknowledgement.
    const std::string expected = Frame("a") + "ggg" + Frame("bb") + "gh" + Frame("ccc") + "pi";
    EXPECT_EQ(peer_.sent.Take(expected.size()), expected);
    WaitBacklogEmpty();
}

TEST_F(BacklogTest, AFloodOfPingsTakesNoMemoryAndEachGetsItsPong) {
    Make();
    PipeChannelSetBacklogBound(peer_.ch, 1u << 20);
    const std::uint32_t flood = 4u << 20;
    // Counts every heap block the library takes from here on; none fails.
    platform::FaultFailNth(platform::Fault::Heap, 0xFFFFFFFF);
    std::thread writer([&] { WriteRaw(peer_.peerOut, std::string(flood, 'h') + Frame("end")); });
    rec_.WaitFor(PIPE_EVENT_MESSAGE);
    writer.join();
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 0u);
    platform::FaultReset();
    EXPECT_EQ(rec_.Bodies(), std::vector<std::string>{"end"});

    // What the full pipe does not hold waits as a count, over the bound.
    const PipeBacklog b = Backlog();
    EXPECT_LE(b.Unwritten, flood);
    EXPECT_GE(b.Unwritten, flood - (1u << 20));
    EXPECT_NE(b.Over, 0u);
    EXPECT_NE(b.OverSince, 0u);
    EXPECT_LE(b.OverSince, platform::MonotonicMicros());

    Collect();
    EXPECT_EQ(peer_.sent.Take(flood), std::string(flood, 'g'));
    WaitBacklogEmpty();
    EXPECT_EQ(Backlog().Over, 0u);
    EXPECT_EQ(Backlog().OverSince, 0u);
}

TEST_F(BacklogTest, PostNeverBlocksOnAPeerThatNeverReads) {
    Make();
    PipeChannelSetBacklogBound(peer_.ch, 1u << 20);
    constexpr int kFrames = 64;
    constexpr std::uint32_t kSize = 64u << 10;
    std::string expected;
    auto posts = std::async(std::launch::async, [&] {
        std::string body(kSize, '\0');
        int queued = 0;
        for (int i = 0; i < kFrames; ++i) {
            body = Pattern(i, kSize);
            expected += Frame(body);
            queued += PipeChannelPost(peer_.ch, body.data(), kSize) == PipePostResult::Queued;
            body.assign(kSize, 'x');  // the copy is what goes out
        }
        return queued;
    });
    ASSERT_EQ(posts.wait_for(kGuard), std::future_status::ready) << "a post waited for the peer";
    EXPECT_EQ(posts.get(), kFrames);

    const std::uint64_t total = kFrames * (5ull + kSize);
    const PipeBacklog b = Backlog();
    EXPECT_LE(b.Unwritten, total);
    EXPECT_GT(b.Unwritten, total - (1u << 20));
    EXPECT_NE(b.Over, 0u);

    Collect();
    EXPECT_EQ(peer_.sent.Take(expected.size()), expected);
    WaitBacklogEmpty();
    EXPECT_EQ(Backlog().Over, 0u);
}

TEST_F(BacklogTest, OverTheBoundSinceTheFirstByteAboveIt) {
    Make();
    PipeChannelSetBacklogBound(peer_.ch, 100);
    HoldWriter();
    const std::string body(50, 'x');
    PipeChannelPost(peer_.ch, body.data(), 50);
    PipeBacklog b = Backlog();
    EXPECT_EQ(b.Unwritten, 55u);
    EXPECT_EQ(b.Bound, 100u);
    EXPECT_EQ(b.Over, 0u);
    EXPECT_EQ(b.OverSince, 0u);

    PipeChannelPost(peer_.ch, body.data(), 50);
    b = Backlog();
    EXPECT_EQ(b.Unwritten, 110u);
    EXPECT_NE(b.Over, 0u);
    const std::uint64_t since = b.OverSince;
    EXPECT_NE(since, 0u);
    platform::SleepMillis(2);
    SendPong(peer_.ch);  // pending control bytes count too
    b = Backlog();
    EXPECT_EQ(b.Unwritten, 111u);
    EXPECT_EQ(b.OverSince, since) << "still the same stay over the bound";

    PipeChannelSetBacklogBound(peer_.ch, 111);
    EXPECT_EQ(Backlog().Over, 0u);
    EXPECT_EQ(Backlog().OverSince, 0u);
    PipeChannelSetBacklogBound(peer_.ch, 110);
    EXPECT_NE(Backlog().Over, 0u);
    EXPECT_GT(Backlog().OverSince, since);

    ReleaseWriter();
    Collect();
    EXPECT_EQ(peer_.sent.Take(111), Frame(body) + Frame(body) + "g");
    WaitBacklogEmpty();
    EXPECT_EQ(Backlog().Over, 0u);
    EXPECT_EQ(Backlog().OverSince, 0u);
}

TEST_F(BacklogTest, PostWithoutWriterOrMemoryQueuesNothing) {
    Recorder rec;
    RawPeerChannel plain;
    ASSERT_TRUE(plain.Create(&rec, 0));
    EXPECT_EQ(PipeChannelPost(plain.ch, "x", 1), PipePostResult::NoWriter);
    EXPECT_EQ(PipeChannelBacklog(plain.ch).Unwritten, 0u);
    EXPECT_EQ(PipeChannelBacklog(plain.ch).Bound, PIPE_BACKLOG_BOUND);
    plain.ClosePeerOut();
    CloseAndWait(plain.ch);
    // The close's request, and its acknowledgement when the close was
    // deferred, but no frame.
    EXPECT_EQ(plain.sent.Rest().find('f'), std::string::npos) << "a refused post wrote nothing";
    Watch().Install();  // the next channel may reuse its address

    Make();
    platform::FaultFailNth(platform::Fault::Heap, 1);
    EXPECT_EQ(PipeChannelPost(peer_.ch, "y", 1), PipePostResult::NoMemory);
    platform::FaultReset();
    EXPECT_EQ(Backlog().Unwritten, 0u);
    EXPECT_EQ(PipeChannelPost(peer_.ch, nullptr, 0), PipePostResult::Queued);
    Collect();
    EXPECT_EQ(peer_.sent.Take(5), Frame(""));
}

TEST_F(BacklogTest, PongsReceivedAreCounted) {
    Make();
    Collect();
    WriteRaw(peer_.peerOut, "gg" + std::string("h") + "g" + Frame("x"));
    rec_.WaitFor(PIPE_EVENT_MESSAGE);
    EXPECT_EQ(PipeChannelPongsReceived(peer_.ch), 3u);
    EXPECT_EQ(peer_.sent.Take(1), "g");
}

}  // namespace
}  // namespace orvan::test
