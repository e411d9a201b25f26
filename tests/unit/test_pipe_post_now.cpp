// Frames posted with PipeChannelPostNow: written on the caller's own thread
// when nothing waits for the writer thread and the pipe takes them at once,
// else queued in order behind what waits, and never a wait for the peer.
#include <functional>
#include <future>
#include <memory>

#include "protocol/byte_order.h"
#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

constexpr std::chrono::seconds kGuard{60};

#ifdef _WIN32
// An anonymous pipe cannot say whether a write would wait.
constexpr bool kCallerWrites = false;
#else
constexpr bool kCallerWrites = true;
#endif

class PostNowTest : public WriterPeerTest {
protected:
    void Make(bool collect) { MakeWriterPeer(0, collect); }
    // Another thread holds the WriteLock, as a writer in the middle of a
    // write does, until the returned release is called.
    std::function<void()> HoldWriteLockElsewhere() {
        auto held = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        auto holder = std::make_shared<std::thread>([this, held, release] {
            platform::LockEnter(&peer_.ch->WriteLock);
            held->set_value();
            release->get_future().wait();
            platform::LockLeave(&peer_.ch->WriteLock);
        });
        held->get_future().wait();
        return [release, holder] {
            release->set_value();
            holder->join();
        };
    }
    std::uint64_t Unwritten() { return PipeChannelBacklog(peer_.ch).Unwritten; }
};

struct PostNowCase {
    const char* name;
    std::uint32_t size;
    bool writeLockHeld;  // by another thread during the post
    PipePostResult result;
};

class PostNowCases : public PostNowTest, public ::testing::WithParamInterface<PostNowCase> {};

TEST_P(PostNowCases, WrittenOnTheCallersThreadOnlyWhenNothingCanWait) {
    const PostNowCase& c = GetParam();
    Make(true);
    Watch().Track(peer_.ch);
    const std::string body = Pattern(7, c.size);
    std::function<void()> release;
    if (c.writeLockHeld) release = HoldWriteLockElsewhere();
    EXPECT_EQ(PipeChannelPostNow(peer_.ch, body.data(), c.size), c.result);
    if (release) release();
    EXPECT_EQ(peer_.sent.Take(5 + c.size), Frame(body));
    const std::vector<IoRecord> io = Watch().WaitIo(2);
    ASSERT_FALSE(io.empty());
    EXPECT_EQ(io[0].event, PipeIoEvent::Write);
    EXPECT_EQ(io[0].thread == std::this_thread::get_id(), c.result == PipePostResult::Written);
}

constexpr PipePostResult kSmallResult = kCallerWrites ? PipePostResult::Written : PipePostResult::Queued;

INSTANTIATE_TEST_SUITE_P(
    Frames, PostNowCases,
    ::testing::Values(PostNowCase{"Small", 54, false, kSmallResult}, PostNowCase{"Empty", 0, false, kSmallResult},
                      PostNowCase{"LargestWrittenAtOnce", platform::kNoWaitWriteMax - 5, false, kSmallResult},
                      PostNowCase{"LargerThanAWriteAtOnce", platform::kNoWaitWriteMax - 4, false,
                                  PipePostResult::Queued},
                      PostNowCase{"WhileAWriteIsUnderWay", 54, true, PipePostResult::Queued}),
    [](const ::testing::TestParamInfo<PostNowCase>& info) { return info.param.name; });

TEST_F(PostNowTest, QueuedBehindWhatWaitsAndControlBytesKeepTheirPlace) {
    Make(false);
    std::function<void()> release = HoldWriteLockElsewhere();
    EXPECT_EQ(PipeChannelPost(peer_.ch, "a", 1), PipePostResult::Queued);
    SendPong(peer_.ch);
    EXPECT_EQ(PipeChannelPostNow(peer_.ch, "bb", 2), PipePostResult::Queued);
    EXPECT_EQ(Unwritten(), 6u + 1u + 7u);
    release();
    Collect();
    const std::string expected = Frame("a") + "g" + Frame("bb");
    EXPECT_EQ(peer_.sent.Take(expected.size()), expected);
}

// The pipe fills while the peer reads nothing: the frames the pipe no
// longer takes wait for the writer thread, and every frame comes out once,
// in the order posted.
TEST_F(PostNowTest, AFullPipeQueuesTheRestInOrderWithoutWaiting) {
    Make(false);
    constexpr int kFrames = 4000;  // far more than a pipe holds
    constexpr std::uint32_t kSize = 95;
    std::string expected;
    auto posts = std::async(std::launch::async, [&] {
        int taken = 0;
        for (int i = 0; i < kFrames; ++i) {
            std::string body = Pattern(i, kSize);
            expected += Frame(body);
            const PipePostResult r = PipeChannelPostNow(peer_.ch, body.data(), kSize);
            taken += r == PipePostResult::Queued || r == PipePostResult::Written;
        }
        return taken;
    });
    ASSERT_EQ(posts.wait_for(kGuard), std::future_status::ready) << "a post waited for the peer";
    EXPECT_EQ(posts.get(), kFrames);
    EXPECT_GT(Unwritten(), 0u);
    Collect();
    EXPECT_EQ(peer_.sent.Take(expected.size()), expected);
}

// Two threads post at once while the peer reads and pings: each thread's
// frames come out whole and in its own order.
TEST_F(PostNowTest, ConcurrentPostsKeepEachThreadsOrder) {
    Make(true);
    constexpr int kFrames = 2000;
    auto post = [&](char tag) {
        for (int i = 0; i < kFrames; ++i) {
            std::string body = std::string(1, tag) + std::to_string(i);
            PipeChannelPostNow(peer_.ch, body.data(), static_cast<std::uint32_t>(body.size()));
            if (i % 100 == 0) SendPong(peer_.ch);
        }
    };
    std::thread a(post, 'a'), b(post, 'b');
    a.join();
    b.join();
    std::size_t total = 0;
    for (int i = 0; i < kFrames; ++i) total += 2 * (5 + 1 + std::to_string(i).size()) + 2 * (i % 100 == 0);
    const std::string sent = peer_.sent.Take(total);
    ASSERT_EQ(sent.size(), total);
    int next[2] = {0, 0};
    for (std::size_t at = 0; at < sent.size();) {
        if (sent[at] == 'g') {
            ++at;
            continue;
        }
        ASSERT_EQ(sent[at], 'f') << "at " << at;
        const std::uint32_t length = LoadU32(reinterpret_cast<const std::uint8_t*>(sent.data()) + at + 1);
        const std::string body = sent.substr(at + 5, length);
        const int who = body[0] == 'a' ? 0 : 1;
        EXPECT_EQ(body.substr(1), std::to_string(next[who])) << "thread " << body[0];
        ++next[who];
        at += 5 + length;
    }
    EXPECT_EQ(next[0], kFrames);
    EXPECT_EQ(next[1], kFrames);
}

TEST_F(PostNowTest, ACopyThatCannotBeMadeFailsAsAPostsDoes) {
    Make(true);
    platform::FaultFailNth(platform::Fault::Heap, 1);
    EXPECT_EQ(PipeChannelPostNow(peer_.ch, "y", 1), PipePostResult::NoMemory);
    platform::FaultReset();
    EXPECT_EQ(Unwritten(), 0u);
    EXPECT_EQ(PipeChannelPostNow(peer_.ch, "z", 1), kSmallResult);
    EXPECT_EQ(peer_.sent.Take(6), Frame("z")) << "nothing of the refused frame went out";

    Recorder rec;
    RawPeerChannel plain;
    ASSERT_TRUE(plain.Create(&rec, 0));
    EXPECT_EQ(PipeChannelPostNow(plain.ch, "x", 1), PipePostResult::NoWriter);
    plain.ClosePeerOut();
    CloseAndWait(plain.ch);
    EXPECT_EQ(plain.sent.Rest().find('f'), std::string::npos);
}

}  // namespace
}  // namespace orvan::test
