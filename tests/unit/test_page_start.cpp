// The enable's page start on its own thread: its notification never goes
// before the enable's answer, the page is taken in by the time the
// notification is out, a cancel writes nothing, and every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capless_source.h"
#include "platform/platform.h"
#include "proxy/close_relay.h"
#include "proxy/page_start.h"

namespace orvan::refproxy {
namespace {

// A source whose page start ends when the test says (or at a cancel), with
// the answer the test gave it.
class ScriptedSource : public CaplessSource {
public:
    std::atomic<bool> go{false};
    std::atomic<bool> cancelled{false};
    std::uint16_t cc = 0;
    bool noDocuments = false;

    void CancelStart() override { cancelled.store(true); }
    std::uint16_t StartPage(PageShape* shape, bool* none) override {
        while (!go.load() && !cancelled.load()) platform::SleepMillis(1);
        shape->width = 7;
        *none = noDocuments;
        return cancelled.load() ? std::uint16_t{twain::TWCC_OPERATIONERROR} : cc;
    }
    ReadStatus Read(std::uint8_t*, std::uint32_t, std::uint32_t* got, std::uint16_t*) override {
        *got = 0;
        return ReadStatus::EndOfPage;
    }
    void EndPage(bool) override {}
    void EndBatch() override {}
};

// What went out, and whether the start was done at the moment it did.
struct Written {
    std::mutex lock;
    std::vector<std::string> messages;
    std::vector<bool> doneWhenWritten;
    PageStart* start = nullptr;
    MessageWriter Writer() {
        return [this](const std::uint8_t* m, std::uint32_t n) {
            std::lock_guard<std::mutex> g(lock);
            messages.emplace_back(reinterpret_cast<const char*>(m), n);
            doneWhenWritten.push_back(start->Done());
            return true;
        };
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

Bytes Text(const char* s) {
    Bytes b = Bytes::Allocate(static_cast<std::uint32_t>(std::strlen(s)));
    std::memcpy(b.data(), s, b.size());
    return b;
}

bool WaitCount(Written& w, std::size_t n) {
    for (int i = 0; i < 5000 && w.Count() < n; ++i) platform::SleepMillis(1);
    return w.Count() >= n;
}

// Which notification follows which outcome; the answer always first.
TEST(PageStart, NotifiesAfterTheAnswerWithThePageTakenIn) {
    struct Case {
        const char* what;
        std::uint16_t cc;
        bool noDocuments;
        bool releaseFirst;  // the answer is out before the page is there
        const char* expect;
    } cases[] = {{"page, answer first", 0, false, true, "ready"},
                 {"page, page first", 0, false, false, "ready"},
                 {"failed start", twain::TWCC_PAPERJAM, false, false, "closing"},
                 {"empty feeder", 0, true, true, "closing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSource source;
        source.cc = c.cc;
        source.noDocuments = c.noDocuments;
        PageStart start;
        Written w;
        w.start = &start;
        ASSERT_TRUE(start.Launch(&source, Text("ready"), Text("closing"), w.Writer()));
        if (c.releaseFirst) start.Release();
        source.go.store(true);
        if (!c.releaseFirst) {
            ASSERT_TRUE(start.Wait(5000));
            // The page is there, but the answer is not out yet: nothing.
            EXPECT_EQ(w.Count(), 0u);
            start.Release();
        }
        ASSERT_TRUE(WaitCount(w, 1));
        ASSERT_TRUE(start.Wait(5000));
        EXPECT_EQ(w.messages, std::vector<std::string>{c.expect});
        // A request that follows the notification at once finds the start
        // done.
        EXPECT_EQ(w.doneWhenWritten, std::vector<bool>{true});
        EXPECT_EQ(start.Result().cc, c.cc);
        EXPECT_EQ(start.Result().shape.width, 7u);
        start.Release();
        EXPECT_EQ(w.Count(), 1u);
    }
}

// A start launched with its answer out, the source still at work.
struct Running {
    ScriptedSource source;
    PageStart start;
    Written w;
    Running() {
        w.start = &start;
        EXPECT_TRUE(start.Launch(&source, Text("ready"), Text("closing"), w.Writer()));
        start.Release();
    }
};

TEST(PageStart, CancelWritesNothingAndEndsAWaitingSource) {
    Running r;
    r.start.Cancel();
    EXPECT_TRUE(r.source.cancelled.load());
    ASSERT_TRUE(r.start.Wait(5000));
    EXPECT_TRUE(r.start.Cancelled());
    EXPECT_EQ(r.w.Count(), 0u);
}

TEST(PageStart, WaitsAreBoundedAndADisconnectedStartWritesNothing) {
    Running r;
    PageStart& start = r.start;
    Written& w = r.w;
    // The source still works: a bounded wait gives up, the start goes on.
    EXPECT_FALSE(start.Wait(20));
    EXPECT_FALSE(start.Done());
    start.Disconnect();
    r.source.go.store(true);
    ASSERT_TRUE(start.Wait(5000));
    EXPECT_EQ(w.Count(), 0u);
    start.Clear();
    EXPECT_FALSE(start.Running());
}

// The source's close request while the server holds its page: after the
// ready notification, once, and never for a batch that has ended, or one
// whose start ended in a close request of its own.
TEST(CloseRelay, ACloseRequestFollowsTheReadyNotificationOnce) {
    struct Case {
        const char* what;
        std::uint16_t cc;        // the start's outcome
        bool askDuringStart;     // the source asks before its page is there
        int askAfterReady;       // and this many times once it is
        bool disarmFirst;        // the batch ends before those
        const char* expect;
    } cases[] = {{"asked with the page ready", 0, false, 1, false, "ready,close"},
                 {"asked during the start, page came", 0, true, 0, false, "ready,close"},
                 {"asked twice", 0, true, 2, false, "ready,close"},
                 {"start failed", twain::TWCC_PAPERJAM, true, 1, false, "closing"},
                 {"after the batch", 0, false, 1, true, "ready"},
                 {"never asked", 0, false, 0, false, "ready"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSource source;
        source.cc = c.cc;
        PageStart start;
        Written w;
        w.start = &start;
        CloseRelay relay;
        const std::function<void()> ask = relay.Handler();
        ASSERT_TRUE(ask);
        relay.Arm(Text("close"), w.Writer());
        ASSERT_TRUE(start.Launch(&source, Text("ready"), Text("closing"), w.Writer(), relay.Opener()));
        if (c.askDuringStart) ask();
        EXPECT_EQ(w.Count(), 0u);  // nothing before the enable's answer
        start.Release();
        source.go.store(true);
        ASSERT_TRUE(WaitCount(w, 1));
        ASSERT_TRUE(start.Wait(5000));
        if (c.disarmFirst || c.cc != 0) relay.Disarm();
        for (int i = 0; i < c.askAfterReady; ++i) ask();
        std::string got;
        for (const std::string& m : w.messages) got += (got.empty() ? "" : ",") + m;
        EXPECT_EQ(got, c.expect);
    }
}

}  // namespace
}  // namespace orvan::refproxy
