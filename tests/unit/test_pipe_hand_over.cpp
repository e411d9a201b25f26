// The reading hand-over: a message callback that keeps its thread to answer
// lets the channel go on reading on a second thread, so later units are
// taken and delivered meanwhile, in order, and the close still waits for
// everything before the channel's last callback.
#include <future>
#include <set>

#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

constexpr std::chrono::seconds kGuard{60};

class HandOverTest : public WriterPeerTest {
protected:
    // What the message callbacks saw, in the order they began.
    struct Seen {
        std::string body;
        std::thread::id thread;
        bool handedOver;
        bool settled;  // the hand-over, if any, has been tried
    };
    void Record(const std::string& body, bool handedOver) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({body, std::this_thread::get_id(), handedOver, true});
        changed_.notify_all();
    }
    // Recorded before the hand-over, which lets the next callback begin.
    bool RecordThenHandOver(PipeChannel* ch, const std::string& body) {
        std::size_t at;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            at = seen_.size();
            seen_.push_back({body, std::this_thread::get_id(), false, false});
        }
        const bool handed = PipeChannelHandOverReading(ch);
        std::lock_guard<std::mutex> lock(mutex_);
        seen_[at].handedOver = handed;
        seen_[at].settled = true;
        changed_.notify_all();
        return handed;
    }
    std::vector<Seen> WaitSeen(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kGuard, [&] {
            std::size_t settled = 0;
            for (const Seen& s : seen_) settled += s.settled;
            return settled >= n;
        });
        return seen_;
    }

    // Closed within the test: its last callback may look at the test's own
    // variables.
    void CloseHere() {
        peer_.ClosePeerOut();
        CloseAndWait(peer_.ch);
        peer_.ch = nullptr;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

TEST_F(HandOverTest, LaterUnitsAreDeliveredWhileTheCallbackThatHandedOverRuns) {
    std::promise<void> secondSeen;
    std::atomic<bool> firstReturned{false};
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        const std::string body = Recorder::ReadBody(ch, n);
        if (body != "first") {
            Record(body, false);
            if (body == "second") secondSeen.set_value();
            return;
        }
        const bool handed = RecordThenHandOver(ch, body);
        // Still in its callback: the second message, written in the same
        // piece as this one, must reach its own callback meanwhile.
        if (handed) {
            EXPECT_EQ(secondSeen.get_future().wait_for(kGuard), std::future_status::ready);
        }
        firstReturned = true;
    };
    rec_.onClosed = [&](PipeChannel*) { EXPECT_TRUE(firstReturned.load()) << "the last callback came too early"; };
    MakeWriterPeer(0, true);
    WriteRaw(peer_.peerOut, Frame("first") + "h" + Frame("second"));
    ASSERT_EQ(WaitSeen(2).size(), 2u);
    WriteRaw(peer_.peerOut, Frame("third"));
    const std::vector<Seen> seen = WaitSeen(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, "first");
    EXPECT_TRUE(seen[0].handedOver);
    EXPECT_EQ(seen[1].body, "second");
    EXPECT_NE(seen[1].thread, seen[0].thread) << "read on the second thread";
    EXPECT_EQ(seen[2].body, "third");
    EXPECT_EQ(peer_.sent.Take(1), "g") << "the ping behind the first message was answered";
    CloseHere();
    EXPECT_EQ(rec_.Count(PIPE_EVENT_CLOSED), 1u);
}

// The reading comes back to the first thread while its callback still
// runs: once that callback returns, the first thread parses what the ring
// already holds before it reads the pipe again, so a message that came in
// the same read as the one handed over is not left waiting for the peer.
TEST_F(HandOverTest, ATurnThatComesBackDuringTheCallbackParsesTheRingFirst) {
    std::promise<void> secondHandedOver;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        const std::string body = Recorder::ReadBody(ch, n);
        if (body == "third") {
            Record(body, false);
            return;
        }
        const bool handed = RecordThenHandOver(ch, body);
        if (body == "second") {
            if (handed) secondHandedOver.set_value();
        } else if (handed) {
            EXPECT_EQ(secondHandedOver.get_future().wait_for(kGuard), std::future_status::ready);
        }
    };
    MakeWriterPeer(0, true);
    WriteRaw(peer_.peerOut, Frame("first") + Frame("second") + Frame("third"));
    const std::vector<Seen> seen = WaitSeen(3);
    ASSERT_EQ(seen.size(), 3u) << "the third message waited in the ring";
    EXPECT_TRUE(seen[0].handedOver);
    EXPECT_TRUE(seen[1].handedOver);
    EXPECT_EQ(seen[2].body, "third");
    EXPECT_EQ(seen[2].thread, seen[0].thread);
    CloseHere();
}

struct RefusalCase {
    const char* name;
    bool readBody;
    bool fromOtherThread;
};

class HandOverRefused : public HandOverTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HandOverRefused, NothingChangesAndReadingGoesOnHere) {
    const RefusalCase& c = GetParam();
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        std::string body = c.readBody ? Recorder::ReadBody(ch, n) : std::to_string(n);
        bool handed = false;
        if (c.fromOtherThread)
            std::thread([&] { handed = PipeChannelHandOverReading(ch); }).join();
        else
            handed = PipeChannelHandOverReading(ch);
        Record(body, handed);
    };
    MakeWriterPeer(0, true);
    WriteRaw(peer_.peerOut, Frame("abc") + Frame("de"));
    const std::vector<Seen> seen = WaitSeen(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_FALSE(s.handedOver);
        EXPECT_EQ(s.thread, seen[0].thread);
    }
    // A body left unread is skipped as always: the next frame is intact.
    EXPECT_EQ(seen[0].body, c.readBody ? "abc" : "3");
    EXPECT_EQ(seen[1].body, c.readBody ? "de" : "2");
}

INSTANTIATE_TEST_SUITE_P(Calls, HandOverRefused,
                         ::testing::Values(RefusalCase{"BodyNotRead", false, false},
                                           RefusalCase{"FromAnotherThread", true, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Every callback hands over: the two threads take turns, and every message
// comes once, in order.
TEST_F(HandOverTest, TurnsAlternateAndKeepTheOrder) {
    constexpr int kMessages = 300;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) { RecordThenHandOver(ch, Recorder::ReadBody(ch, n)); };
    MakeWriterPeer(0, true);
    std::string stream;
    for (int i = 0; i < kMessages; ++i) stream += Frame(std::to_string(i)) + (i % 7 == 0 ? "h" : "");
    WriteRaw(peer_.peerOut, stream);
    const std::vector<Seen> seen = WaitSeen(kMessages);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    std::set<std::thread::id> threads;
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(seen[i].body, std::to_string(i));
        EXPECT_TRUE(seen[i].handedOver);
        threads.insert(seen[i].thread);
    }
    EXPECT_EQ(threads.size(), 2u);
    const std::size_t pongs = (kMessages + 6) / 7;
    EXPECT_EQ(peer_.sent.Take(pongs), std::string(pongs, 'g'));
}

// A close from outside while a callback that handed over still runs: the
// channel's last callback and its release wait for that callback's end.
TEST_F(HandOverTest, CloseWaitsForTheCallbackThatHandedOver) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        RecordThenHandOver(ch, Recorder::ReadBody(ch, n));
        entered.set_value();
        released.wait();
        returned = true;
    };
    rec_.onClosed = [&](PipeChannel*) { EXPECT_TRUE(returned.load()); };
    MakeWriterPeer(0, true);
    WriteRaw(peer_.peerOut, Frame("held"));
    entered.get_future().wait();
    auto close = std::async(std::launch::async, [&] { CloseAndWait(peer_.ch); });
    release.set_value();
    peer_.ClosePeerOut();  // the reading thread's read ends
    ASSERT_EQ(close.wait_for(kGuard), std::future_status::ready);
    close.get();
    peer_.ch = nullptr;
    EXPECT_TRUE(WaitSeen(1)[0].handedOver);
    EXPECT_EQ(rec_.Count(PIPE_EVENT_CLOSED), 1u);
}

}  // namespace
}  // namespace orvan::test
