// The real QelTwnPa.exe beside this test, driven over a parent-side pipe
// channel as the driver drives it: registration, capability, a whole TWAIN
// session with a verified page, and its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "pages/page_generator.h"
#include "pipe/pipe_channel.h"
#include "proxy_test_messages.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {
namespace {

using namespace twain;
using namespace proxytest;

// Runs the proxy as a child process and talks to it over a real pipe channel. Launch creates the
// channel and the child, and Send writes to it; the channel's callback queues whole messages under
// mutex_ and wakes Next and WaitClosed. Behaviours are chosen through environment variables that
// the child inherits, so Env has to come before Launch. Most tests end with Terminate and wait for
// the closed event, and TearDown closes the channel and removes the variables again.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    // A null value deletes the variable here; the other branch needs unsetenv for that.
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

std::string ProxyPath() {
    char path[4096];
    std::uint32_t n = platform::ExecutablePath(path, sizeof path);
    // A path that does not fit is dropped whole, which leaves the bare file name as the result.
    std::string p(path, n < sizeof path ? n : 0);
    std::size_t cut = p.rfind(platform::PathSeparator());
    // cut + 1 keeps the separator, so /b/test gives /b/QelTwnPa.exe.
    return (cut == std::string::npos ? std::string() : p.substr(0, cut + 1)) + "QelTwnPa.exe";
}

// The driver's side of one proxy.
class ProxySmoke : public ::testing::Test {
protected:
    // Waits are bounded only so that a broken proxy fails the test instead
    // of hanging it; nothing here measures time.
    static constexpr std::chrono::seconds kGuard{120};

    void TearDown() override {
        {
            // A callback held in OnMessage must be let go first, or the closed event could not
            // arrive and WaitClosed would run into its guard.
            std::lock_guard<std::mutex> lock(mutex_);
            holdBig_ = false;
            cv_.notify_all();
        }
        if (channel_) {
            PipeChannelClose(channel_);
            // A close while the reader is inside a callback returns at once;
            // this fixture is the callback's context until the last one.
            WaitClosed();
        }
        // The variables belong to this test process, so one left behind would reach the proxy of
        // the next test.
        for (const std::string& name : envSet_) SetEnv(name.c_str(), nullptr);
    }

    void Env(const char* name, const char* value) {
        SetEnv(name, value);
        envSet_.push_back(name);
    }

    void Launch(const char* commandLine = "5") {
        // The fixture travels as a plain integer, which Callback turns back into a pointer. It
        // must therefore outlive the last callback.
        channel_ = PipeChannelCreate(Callback, reinterpret_cast<std::uintptr_t>(this), 0, 1);
        ASSERT_NE(channel_, nullptr);
        // The channel closes its own copies, so the pipes break when the proxy ends.
        bool started = PipeChannelLaunchChild(channel_, ProxyPath().c_str(), commandLine);
        ASSERT_TRUE(started) << ProxyPath();
    }

    // May be called from a second thread, as the big-answer test does. A short write counts as a
    // failure.
    void Send(const Message& m) {
        std::uint32_t written = PipeChannelWrite(channel_, m.data(), static_cast<std::uint32_t>(m.size()), nullptr);
        ASSERT_EQ(written, m.size());
    }

    // The next whole message from the proxy; empty once the pipes broke.
    Message Next() {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ready = cv_.wait_for(lock, kGuard, [&] { return !messages_.empty() || closed_; });
        EXPECT_TRUE(ready) << "nothing from the proxy";
        // Looks at the queue and not at closed_, so messages that arrived before the close are
        // still handed out after it.
        if (messages_.empty()) return {};
        Message m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

    // Takes the next queued message for the answer, so anything else that is waiting, such as the
    // ready notice, must be fetched with Next first.
    Message Ask(const Message& req) {
        Send(req);
        Message a = Next();
        EXPECT_GE(a.size(), TWAIN_HEADER_SIZE);
        // Returns before the field checks, which would read past the end of a short message.
        if (a.size() < TWAIN_HEADER_SIZE) return a;
        EXPECT_EQ(Get32(a, OFF_PAYLOAD_LENGTH), a.size());
        EXPECT_EQ(Get32(a, OFF_MESSAGE_TYPE), PA_RESPONSE);
        EXPECT_EQ(Get32(a, OFF_SEQNUM), Get32(req, OFF_SEQNUM));
        EXPECT_TRUE(IsTriplet(a.data(), Get32(req, OFF_DG), Get32(req, OFF_DAT), Get32(req, OFF_MSG)));
        return a;
    }

    // Works on a copy and numbers requests from 1. The subchannel is the 5 that most tests put on
    // the command line.
    Message Seq(Message m) {
        Put32(m, OFF_SEQNUM, ++seq_);
        Put32(m, OFF_SUBCHANNEL, 5);
        return m;
    }

    bool WaitClosed() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return closed_; });
    }

    void ExpectRegister(std::uint32_t announced) {
        Message r = Next();
        ASSERT_EQ(r.size(), PA_REGISTER_SIZE);
        EXPECT_EQ(Get32(r, OFF_PAYLOAD_LENGTH), PA_REGISTER_SIZE);
        EXPECT_EQ(Get32(r, OFF_MESSAGE_TYPE), PA_REGISTER);
        EXPECT_EQ(Get32(r, OFF_REGISTER_SUBCHANNEL), announced);
    }

    static std::uint32_t Callback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event,
                                  std::uint32_t value) {
        auto* self = reinterpret_cast<ProxySmoke*>(context);
        if (event == PIPE_EVENT_MESSAGE) {
            self->OnMessage(channel, value);
        } else if (event == PIPE_EVENT_CLOSED) {
            // The flag is set under the lock, so a waiter cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->closed_ = true;
            self->cv_.notify_all();
        }
        return 0;
    }

    void OnMessage(PipeChannel* channel, std::uint32_t length) {
        // With the default limit of 0xFFFFFFFF no ordinary message is held.
        if (length >= holdAbove_) {
            // A test that wants the proxy's big answer to wait in the pipe.
            std::unique_lock<std::mutex> lock(mutex_);
            heldBig_ = true;
            cv_.notify_all();
            // The message has not been read yet, so its bytes stay in the pipe while this waits.
            // The wait gives up the mutex, so the test can go on and release it.
            cv_.wait(lock, [&] { return !holdBig_; });
        }
        Message m(length);
        std::uint32_t got = 0;
        // An empty message has nothing to read and counts as whole. The read runs without the
        // mutex, so a slow one does not block the test thread.
        bool whole = length == 0 || PipeChannelRead(channel, m.data(), length, &got);
        std::lock_guard<std::mutex> lock(mutex_);
        if (whole)
            messages_.push_back(std::move(m));
        else
            ++cutShort_;
        cv_.notify_all();
    }

    PipeChannel* channel_ = nullptr;
    std::vector<std::string> envSet_;
    // Has no lock: only one thread at a time may call Seq.
    std::uint32_t seq_ = 0;

    // Guards the queue and the flags that the callback shares with the test. holdAbove_ is read
    // without it, so it must be set before Launch.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> messages_;
    bool closed_ = false;
    // Messages whose length was announced but whose bytes did not all arrive; they are not queued.
    unsigned cutShort_ = 0;
    std::uint32_t holdAbove_ = 0xFFFFFFFF;
    bool holdBig_ = false;
    // Tells the test that a big message has arrived and that the callback is now waiting on it.
    bool heldBig_ = false;
};

TEST_F(ProxySmoke, WholeSessionWithAVerifiedPage) {
    Launch("5");
    ExpectRegister(5);
    const std::uint8_t sets[24] = {3, 0, 0, 0, 1, 0, 1, 1, 3, 0, 0, 0, 0, 0, 1, 1, 3, 0, 0, 0, 9, 0, 1, 1};
    // Sent and not asked, because a capability message gets no answer.
    Send(CapabilityMessage(sets));

    Message open = Ask(Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58)));
    EXPECT_EQ(Get16(open, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get32(open, OFF_PARENT_CAP_COUNT), 1u) << "the capability message came first";
    EXPECT_EQ(std::memcmp(open.data() + OFF_PARENT_CAPS, sets, 24), 0);

    Message first = Ask(Seq(Request(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, IDENTITY_MESSAGE_SIZE)));
    EXPECT_STREQ(reinterpret_cast<const char*>(first.data() + OFF_ID_NAME), "Orvan Virtual Scanner");
    Message ds = Ask(Seq(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE)));
    EXPECT_EQ(Get16(ds, OFF_RETURN_CODE), TWRC_SUCCESS);
    Message pixel = Ask(Seq(CapRequest(MSG_GET, ICAP_PIXELTYPE)));
    EXPECT_EQ(CapCurrent(pixel), TWPT_RGB);

    // Kept in a variable because both the answer and the later notice must carry its sequence
    // number.
    Message enable = Seq(UiRequest(MSG_ENABLEDS, 0x00C0FFEE));
    Message enabled = Ask(enable);
    EXPECT_EQ(Get16(enabled, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get32(enabled, OFF_UI_PARENT_WINDOW), 0x00C0FFEEu);
    // The notice follows the answer unasked, so it has to be taken here, before the next Ask.
    Message ready = Next();
    ASSERT_EQ(ready.size(), NOTIFY_MESSAGE_SIZE);
    EXPECT_EQ(Get32(ready, OFF_MESSAGE_TYPE), PA_NOTIFY);
    EXPECT_EQ(Get32(ready, OFF_SEQNUM), Get32(enable, OFF_SEQNUM));
    EXPECT_TRUE(IsTriplet(ready.data(), DG_CONTROL, DAT_NULL, MSG_XFERREADY));

    Message info = Ask(Seq(Request(DG_IMAGE, DAT_IMAGEINFO, MSG_GET)));
    EXPECT_EQ(Get32(info, OFF_INFO_WIDTH), 2480u);
    EXPECT_EQ(Get32(info, OFF_INFO_LENGTH), 3508u);

    Message sent = Ask(Seq(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET)));
    EXPECT_EQ(Get16(sent, OFF_RETURN_CODE), TWRC_XFERDONE);
    // The committed level is 1: the page travels compressed.
    ASSERT_GE(sent.size(), XFER_ANSWER_HEAD_SIZE);
    EXPECT_EQ(Get16(sent, OFF_XFER_ENCODING), XFER_ENCODED);
    const Message page = Restored(sent, false);
    // The page must shrink to less than a quarter, which also shows that it was really compressed.
    EXPECT_LT(sent.size(), page.size() / 4);
    ASSERT_GE(page.size(), XFER_ANSWER_HEAD_SIZE);
    const std::uint32_t dibSize = Get32(page, OFF_XFER_DIB_SIZE);
    ASSERT_EQ(page.size(), XFER_ANSWER_HEAD_SIZE + dibSize);
    const std::uint8_t* dib = page.data() + OFF_XFER_DIB;
    // The digest covers the bitmap alone, without the head in front of it.
    EXPECT_EQ(Get64(page, OFF_XFER_DIGEST), Fnv1a64(dib, dibSize));
    // The same page is generated again here from the seed and page number in the answer.
    GeneratedPage shape;
    shape.width = 2480;
    shape.height = 3508;
    shape.seed = Get32(page, OFF_XFER_SEED);
    shape.page = Get32(page, OFF_XFER_PAGE);
    EXPECT_EQ(shape.seed, 0x5EEDu);
    EXPECT_EQ(shape.page, 1u);
    std::vector<std::uint8_t> expect(DibSize(shape));
    ASSERT_TRUE(GeneratePage(shape, expect.data(), expect.size()));
    // The digest was matched to the received bitmap above and is matched to the generated one
    // here, which ties the two pictures together.
    EXPECT_EQ(Get64(page, OFF_XFER_DIGEST), Fnv1a64(expect.data(), expect.size()));

    Message end = Ask(Seq(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER)));
    EXPECT_EQ(Get32(end, OFF_PENDING_COUNT), 0u);
    Ask(Seq(UiRequest(MSG_DISABLEDS, 0)));
    Ask(Seq(Request(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IDENTITY_MESSAGE_SIZE)));
    // As the driver does it: the close, then at once the terminate.
    Message close = Seq(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    Send(close);
    Send(Terminate());
    // The close answer must still arrive although the terminate was already on its way behind the
    // request.
    Message closed = Next();
    ASSERT_GE(closed.size(), TWAIN_HEADER_SIZE);
    EXPECT_EQ(Get32(closed, OFF_SEQNUM), Get32(close, OFF_SEQNUM));
    EXPECT_EQ(Get16(closed, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get16(closed, OFF_STATE), STATE_DSM_LOADED);
    EXPECT_TRUE(WaitClosed()) << "the proxy ends after the terminate";
    EXPECT_TRUE(messages_.empty());
}

// The proxy's big answer waits in the pipe, unread, while the driver writes
// far more than the pipe holds: the proxy's reader must keep draining.
TEST_F(ProxySmoke, KeepsReadingWhileABigAnswerWaits) {
    // The form is size@triplet. 4,000,000 bytes is above the hold limit set on the next line,
    // while the small registration passes.
    Env("ORVAN_PROXY_ANSWER_SIZE", "4000000@1/4/0x301");
    holdAbove_ = 1000000;
    holdBig_ = true;
    Launch("5");
    ExpectRegister(5);
    Send(Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM)));
    {
        // Waits until the callback holds the big answer; requests sent earlier would not prove
        // that the proxy reads while its answer is stuck.
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, kGuard, [&] { return heldBig_; }));
    }
    const std::uint32_t count = 4000;  // 216,000 bytes of requests
    bool sent = false;
    // On a thread of its own, because the writes would block if the proxy stopped reading; this
    // thread can then still time out and report it.
    std::thread sender([&] {
        for (std::uint32_t i = 0; i < count; ++i) Send(Seq(Request(DG_CONTROL, DAT_STATUS, MSG_GET)));
        std::lock_guard<std::mutex> lock(mutex_);
        sent = true;
        cv_.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, kGuard, [&] { return sent; })) << "the proxy stopped reading";
        // The hold is released even after a failed wait, so that the sender can finish and be
        // joined. Destroying a thread that was not joined would end the whole test program.
        holdBig_ = false;
        cv_.notify_all();
    }
    sender.join();
    Message big = Next();
    ASSERT_EQ(big.size(), 4000000u);
    for (std::uint32_t i = PARENT_ANSWER_SIZE; i < big.size(); ++i) ASSERT_EQ(big[i], PadByte(i)) << i;
    for (std::uint32_t i = 0; i < count; ++i) {
        Message s = Next();
        ASSERT_EQ(s.size(), STATUS_ANSWER_SIZE);
        // The open request had number 1, so the first status request has 2 and the last 4001. This
        // also proves that the answers keep their order.
        ASSERT_EQ(Get32(s, OFF_SEQNUM), i + 2);
    }
    Send(Terminate());
    EXPECT_TRUE(WaitClosed());
}

TEST_F(ProxySmoke, NegativeSubchannelAndAnotherAnnounced) {
    Env("ORVAN_PROXY_REGISTER_AS", "-7");
    Launch("-2");
    Message r = Next();
    ASSERT_EQ(r.size(), PA_REGISTER_SIZE);
    // Negative numbers wrap to 32 bits: -2 becomes 0xFFFFFFFE in the head and -7 becomes
    // 0xFFFFFFF9 in the body.
    EXPECT_EQ(Get32(r, OFF_SUBCHANNEL), 0xFFFFFFFEu);
    EXPECT_EQ(Get32(r, OFF_REGISTER_SUBCHANNEL), 0xFFFFFFF9u);
    Send(Terminate());
    EXPECT_TRUE(WaitClosed());
}

TEST_F(ProxySmoke, BadCommandLineEndsAtOnce) {
    Launch("five");
    EXPECT_TRUE(WaitClosed());
    EXPECT_TRUE(messages_.empty()) << "no registration";
}

TEST_F(ProxySmoke, ExitInTheMiddleOfAnAnswer) {
    // Thirty bytes of the answer are written, then the proxy ends.
    Env("ORVAN_PROXY_EXIT_MID", "30@1/4/0x301");
    Launch("5");
    ExpectRegister(5);
    Send(Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM)));
    EXPECT_TRUE(WaitClosed());
    // The callback saw the announced length, but its read came up short, so the message was
    // counted and not queued.
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(cutShort_, 1u) << "a frame announced but not finished";
}

TEST_F(ProxySmoke, ShortMessageAndNotificationAroundTheAnswer) {
    Env("ORVAN_PROXY_SHORT", "19@1/4/0x301");
    // The form is type:size@triplet, here type 4 with 100 bytes.
    Env("ORVAN_PROXY_NOTIFY", "4:100@1/4/0x301");
    Launch("5");
    ExpectRegister(5);
    Message open = Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    Send(open);
    // Next and not Ask, because the first message back is the short one and not the answer.
    Message s = Next();
    EXPECT_EQ(s.size(), 19u);
    Message a = Next();
    EXPECT_EQ(a.size(), PARENT_ANSWER_SIZE);
    Message n = Next();
    ASSERT_EQ(n.size(), 100u);
    EXPECT_EQ(Get32(n, OFF_MESSAGE_TYPE), 4u);
    EXPECT_EQ(Get32(n, OFF_SEQNUM), Get32(open, OFF_SEQNUM));
    Send(Terminate());
    EXPECT_TRUE(WaitClosed());
}

TEST_F(ProxySmoke, StopsReadingAfterItsRequest) {
    // The hold leaves the answering thread time to write before the proxy
    // ends; with 1 ms a loaded machine could end it first.
    Env("ORVAN_PROXY_STOP_READING", "300@1/4/0x301");
    Launch("5");
    ExpectRegister(5);
    Send(Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM)));
    Message a = Next();
    EXPECT_EQ(a.size(), PARENT_ANSWER_SIZE) << "that request is still answered";
    // No terminate was sent: the proxy ends by itself after its hold.
    EXPECT_TRUE(WaitClosed());
}

// The driver's end goes away while the proxy's answering thread is busy for
// a minute (a back-end stuck in a call): the proxy ends within its grace
// all the same, not when the call returns.
TEST_F(ProxySmoke, AnOrphanedProxyEndsWithinItsGrace) {
    Env("ORVAN_PROXY_ANSWER_DELAY_MS", "60000@1/8/1");
    // Does the work of Launch by hand, because the test needs the process handle to see when the
    // proxy is gone.
    channel_ = PipeChannelCreate(Callback, reinterpret_cast<std::uintptr_t>(this), 0, 1);
    ASSERT_NE(channel_, nullptr);
    platform::OsHandle process = platform::kNoHandle;
    ASSERT_TRUE(PipeChannelLaunchChild(channel_, ProxyPath().c_str(), "5", &process)) << ProxyPath();
    ExpectRegister(5);
    const std::uint8_t sets[24] = {};
    Send(CapabilityMessage(sets));
    // Answered without delay, since the delay is limited to the status request sent next.
    Ask(Seq(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58)));
    Send(Seq(Request(DG_CONTROL, DAT_STATUS, MSG_GET, STATUS_ANSWER_SIZE)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the proxy is inside its answer now
    const auto gone = std::chrono::steady_clock::now();
    PipeChannelClose(channel_);
    WaitClosed();
    // Keeps TearDown from closing the same channel again.
    channel_ = nullptr;
    // The limit of 30 s is half the 60 s delay, so a proxy that waited for its answer would still
    // be running when the loop gives up.
    while (!platform::ProcessEnded(process) && std::chrono::steady_clock::now() - gone < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone);
    std::printf("the orphaned proxy ended %lld ms after its pipes broke\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(platform::ProcessEnded(process)) << "the proxy outlived its driver by 30 s";
    platform::ProcessRelease(process);
}

TEST_F(ProxySmoke, ClosingTheChannelEndsTheProxy) {
    // Without a registration the queue stays empty, so the last check needs no message taken out
    // first.
    Env("ORVAN_PROXY_REGISTER_NEVER", "1");
    Launch("5");
    PipeChannelClose(channel_);  // waits for the proxy's close acknowledgement or its end
    channel_ = nullptr;
    // Checked without a wait: the closed event must have been delivered by the time
    // PipeChannelClose returns.
    EXPECT_TRUE(closed_);
    EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace orvan::refproxy
