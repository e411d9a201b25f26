// Proxies that misbehave, chosen through their test behaviours: odd or
// foreign registrations, short messages, extra messages of every type, and
// proxies that end before registering or in the middle of an answer.
#include <csignal>
#include <string>

#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

class ProxyFailures : public ProxyHost {
protected:
    // Holds two opens and a granted request for sub (the proxy's environment
    // is cleared after the first open).
    std::vector<Bytes> HoldThree(std::uint32_t sub) {
        const Bytes open = OpenDsmRequest(sub, NextSeq());
        Send(open);
        ClearProxyEnv();
        const Bytes status = StatusRequest(sub, NextSeq());
        SendGranted(status);
        const Bytes again = OpenDsmRequest(sub, NextSeq());
        Send(again);
        return {open, status, again};
    }

    // With two opens held (OpenCount 2), two closes that the driver writes
    // at once show whether the proxy was ever registered: the driver answers
    // a close in the proxy's place only while its record is unregistered,
    // and drops what an unregistered proxy writes, its own answer included.
    // The last close gives the record up: what it held never reached the
    // proxy, and each is answered in its place, once.
    void ExpectNeverRegistered(std::uint32_t sub, const std::vector<Bytes>& held) {
        std::vector<std::uint32_t> closeSeqs;
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const Bytes close = CloseDsmRequest(sub, NextSeq());
            closeSeqs.push_back(PayloadSeqNum(close.data()));
            auto a = Ask(close);
            ASSERT_TRUE(a);
            EXPECT_EQ(*a, AnsweredInPlace(close, PayloadReturnCode(close.data()))) << "answered by the proxy";
        }
        for (const Bytes& h : held) {
            auto a = WaitAnswer(sub, PayloadSeqNum(h.data()));
            ASSERT_TRUE(a);
            EXPECT_EQ(*a, OwedAnswerInPlace(h, TWCC_OPERATIONERROR));
        }
        PollAll();
        for (const ReceivedMessage& m : Unclaimed(sub)) {
            for (const Bytes& h : held)
                EXPECT_NE(PayloadSeqNum(m.payload.data()), PayloadSeqNum(h.data())) << "a held message answered twice";
            for (std::uint32_t seq : closeSeqs)
                EXPECT_NE(PayloadSeqNum(m.payload.data()), seq) << "an unregistered proxy's answer came through";
        }
    }
};

// A registration is taken only from the channel of the record it names: a
// proxy announcing another session, even one that is waiting for its own
// proxy, registers nothing.
TEST_F(ProxyFailures, ARegistrationForAnotherSubchannelIsRefused) {
    Start();
    const std::uint32_t waiting = 71, foreign = 72;
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    const std::vector<Bytes> waitingHeld = HoldThree(waiting);
    ProxyEnv("ORVAN_PROXY_REGISTER_AS", std::to_string(waiting));
    const std::vector<Bytes> foreignHeld = HoldThree(foreign);
    ExpectNeverRegistered(foreign, foreignHeld);
    ExpectNeverRegistered(waiting, waitingHeld);

    // Announcing a Subchannel that has no record at all changes nothing either.
    ProxyEnv("ORVAN_PROXY_REGISTER_AS", "-5");
    ExpectNeverRegistered(73, HoldThree(73));
}

// The Subchannel is taken from offset 20; a registration that ends before
// offset 24 announces 0, bytes behind it are ignored, and a message shorter
// than the head is dropped.
TEST_F(ProxyFailures, RegistrationSizes) {
    struct Case {
        std::uint32_t size;
        std::uint32_t sub;
        bool registers;
    };
    const Case cases[] = {{20, 0, true},   {20, 5, false},         {23, 0, true},  {23, 5, false},
                          {4096, 5, true}, {25, 0xFFFFFFFF, true}, {19, 0, false}, {1, 5, false}};
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " sub " << c.sub);
        ProxyEnv("ORVAN_PROXY_REGISTER_SIZE", std::to_string(c.size));
        if (c.registers) {
            OpenSession(c.sub);
            ClearProxyEnv();
            auto close = Ask(CloseDsmRequest(c.sub, NextSeq()));
            ASSERT_TRUE(close);
            EXPECT_EQ(PayloadReturnCode(close->data()), TWRC_SUCCESS);
        } else {
            ExpectNeverRegistered(c.sub, HoldThree(c.sub));
        }
    }
}

// A second registration on the proxy's own channel gets a fresh capability
// message. The proxy sends it as a message of type 6 after every open; its
// bytes 20 to 23 hold the triplet's DG_CONTROL, which announces Subchannel 1.
TEST_F(ProxyFailures, ARegistrationAgainGetsAFreshCapabilityMessage) {
    Start();
    const std::uint32_t sub = 1;
    ProxyEnv("ORVAN_PROXY_NOTIFY", "6@1/4/0x301");
    OpenSession(sub);
    ClearProxyEnv();
    // Its answer comes behind the second registration, so the capability
    // message has been written before the next open.
    ASSERT_TRUE(Ask(StatusRequest(sub, NextSeq())));
    auto again = Ask(OpenDsmRequest(sub, NextSeq()));
    ASSERT_TRUE(again);
    EXPECT_EQ(LoadU32(&(*again)[OFF_PARENT_CAP_COUNT]), 2u);
    EXPECT_TRUE(Unclaimed(sub).empty()) << "a registration reached the server";
}

// Frames shorter than a head are dropped; the answer behind each comes whole.
TEST_F(ProxyFailures, MessagesShorterThanAHeadAreDropped) {
    Start();
    const std::uint32_t sizes[] = {0, 1, 4, 19};
    std::uint32_t sub = 80;
    for (std::uint32_t size : sizes) {
        SCOPED_TRACE(size);
        ProxyEnv("ORVAN_PROXY_SHORT", std::to_string(size) + "@1/8/1");
        OpenSession(++sub);
        ClearProxyEnv();
        for (int i = 0; i < 2; ++i) {
            const Bytes status = StatusRequest(sub, NextSeq());
            auto a = Ask(status);
            ASSERT_TRUE(a);
            ExpectAnswerTo(*a, status);
            EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE);
            EXPECT_EQ(AnswerState(a->data()), STATE_DSM_OPEN);
        }
        EXPECT_TRUE(Unclaimed(sub).empty());
    }
}

// What a proxy writes besides its answers: every type but 2 and 6 goes to
// the server as a notification, byte for byte; a second type 2 with the
// answer's SeqNum answers nothing any more and is dropped (command 0).
TEST_F(ProxyFailures, ExtraMessagesReachTheServerByTheirType) {
    struct Case {
        std::uint32_t type;
        std::uint32_t size;
        std::uint16_t command;
    };
    const Case cases[] = {
        {4, 54, TWAIN_NOTIFY},          {3, 3000, TWAIN_NOTIFY},
        {2, 20, 0},                     {2, 2100, 0},
        {0, 21, TWAIN_NOTIFY},          {1, 60, TWAIN_NOTIFY},
        {5, 54, TWAIN_NOTIFY},          {8, 44, TWAIN_NOTIFY},
        {0xFFFFFFFF, 99, TWAIN_NOTIFY},
    };
    Start();
    std::uint32_t sub = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " size " << c.size);
        ProxyEnv("ORVAN_PROXY_NOTIFY", std::to_string(c.type) + ":" + std::to_string(c.size) + "@1/8/1");
        OpenSession(++sub);
        ClearProxyEnv();
        const Bytes status = StatusRequest(sub, NextSeq());
        auto a = Ask(status);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE);

        if (c.command == 0) {
            // A round trip behind it: the extra answer would have come first.
            ASSERT_TRUE(Ask(StatusRequest(sub, NextSeq())));
            EXPECT_TRUE(Unclaimed(sub).empty()) << "a second answer reached the server";
            continue;
        }
        Bytes expected(c.size);
        for (std::uint32_t i = 0; i < c.size; ++i) expected[i] = PadByte(i);
        if (c.size >= TWAIN_HEADER_SIZE)
            WriteTwainHeader(expected.data(), c.size, sub, PayloadSeqNum(status.data()), c.type, DG_CONTROL, DAT_STATUS,
                             MSG_GET, TWRC_SUCCESS, TWCC_SUCCESS, STATE_DSM_OPEN);
        else
            WritePayloadHead(expected.data(), c.size, sub, PayloadSeqNum(status.data()), c.type);
        auto n = WaitFor(
            [&](const ReceivedMessage& m) {
                return m.payload.size() >= PAYLOAD_HEAD_SIZE && PayloadSubchannel(m.payload.data()) == sub &&
                       PayloadSeqNum(m.payload.data()) == PayloadSeqNum(status.data());
            },
            "the extra message");
        ASSERT_TRUE(n);
        EXPECT_EQ(n->command, c.command);
        EXPECT_EQ(n->payload, expected);
        EXPECT_TRUE(Unclaimed(sub).empty());
    }
}

// A registered proxy that answers a request more than once, or answers
// what nobody asked (a SeqNum never used, or one answered already): only
// the first answer to a request that is owed reaches the server.
TEST_F(ProxyFailures, OnlyTheFirstAnswerToARequestOwedPasses) {
    struct Case {
        const char* variable;
        std::string value;
    };
    Start();
    std::uint32_t sub = 130;
    const std::uint32_t openSeq = 5000;
    const Case cases[] = {
        {"ORVAN_PROXY_DUPLICATE", "1@1/8/1"},
        {"ORVAN_PROXY_DUPLICATE", "3@1/8/1"},
        {"ORVAN_PROXY_UNASKED", "777777@1/8/1"},
        {"ORVAN_PROXY_UNASKED", std::to_string(openSeq) + "@1/8/1"},  // the open's, answered already
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.variable << "=" << c.value);
        ProxyEnv(c.variable, c.value);
        const Bytes open = OpenDsmRequest(++sub, openSeq);
        auto opened = Ask(open);
        ClearProxyEnv();
        ASSERT_TRUE(opened);
        EXPECT_EQ(PayloadReturnCode(opened->data()), TWRC_SUCCESS);
        for (int round = 0; round < 3; ++round) {
            const Bytes status = StatusRequest(sub, NextSeq());
            auto a = Ask(status);
            ASSERT_TRUE(a);
            ExpectAnswerTo(*a, status);
        }
        // A round trip the proxy answers once shows that nothing more is on its way.
        const Bytes close = CloseDsmRequest(sub, NextSeq());
        ASSERT_TRUE(Ask(close));
        ASSERT_TRUE(WaitUntilNoProxy(sub));
        std::vector<ReceivedMessage> left = Unclaimed(sub);
        EXPECT_TRUE(left.empty()) << left.size() << " more answers reached the server, the first with SeqNum "
                                  << (left.empty() ? 0 : PayloadSeqNum(left[0].payload.data()));
        received_.clear();
    }
}

// A back-end that raises a synchronous fault signal on the thread that
// serves a request ends its proxy: the request is answered in the proxy's
// place, and the record goes.
TEST_F(ProxyFailures, AFaultSignalEndsTheProxy) {
    std::vector<int> signals = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
#if defined(SIGBUS)
    signals.push_back(SIGBUS);
#endif
    Start();
    std::uint32_t sub = 150;
    for (int signal : signals) {
        SCOPED_TRACE(::testing::Message() << "signal " << signal);
        ProxyEnv("ORVAN_PROXY_RAISE", std::to_string(signal) + "@1/8/1");
        OpenSession(++sub);
        ClearProxyEnv();
        const Bytes status = StatusRequest(sub, NextSeq());
        auto a = Ask(status);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, OwedAnswerInPlace(status, TWCC_OPERATIONERROR)) << "the proxy went on after the fault";
        ASSERT_TRUE(WaitUntilNoProxy(sub));
    }
}

// The proxy ends before it registers: its record goes, the messages held for
// it are answered in its place as failed, once each, and the next open
// starts a new proxy.
TEST_F(ProxyFailures, AProxyThatEndsBeforeRegistering) {
    Start();
    const std::uint32_t sub = 101;
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    // The first close reaches the unregistered proxy at once; it answers
    // with half a frame and ends.
    ProxyEnv("ORVAN_PROXY_EXIT_MID", "30@1/4/0x302");
    const std::vector<Bytes> held = HoldThree(sub);
    const Bytes close = CloseDsmRequest(sub, NextSeq());
    // The proxy's half answer would not have counted in any case: it was
    // unregistered, so the driver answers the close in its place.
    auto a = Ask(close);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, AnsweredInPlace(close, PayloadReturnCode(close.data())));
    for (const Bytes& h : held) {
        auto owed = WaitAnswer(sub, PayloadSeqNum(h.data()));
        ASSERT_TRUE(owed);
        EXPECT_EQ(*owed, OwedAnswerInPlace(h, TWCC_OPERATIONERROR));
    }
    ASSERT_TRUE(WaitUntilNoProxy(sub));
    for (const ReceivedMessage& m : Unclaimed(sub)) {
        for (const Bytes& h : held) EXPECT_NE(PayloadSeqNum(m.payload.data()), PayloadSeqNum(h.data()));
        EXPECT_NE(PayloadSeqNum(m.payload.data()), PayloadSeqNum(close.data()));
    }
    OpenSession(sub);
}

// The proxy ends in the middle of an answer: nothing of it reaches the
// server, the driver answers that request in its place as failed, the record
// goes, later requests are answered in its place, and a new open starts a
// new proxy.
TEST_F(ProxyFailures, AProxyThatEndsWhileServing) {
    struct Case {
        const char* exitMid;
        const char* answerSize;
    };
    const Case cases[] = {{"10@1/8/1", nullptr}, {"40@1/8/1", nullptr}, {"150000@1/8/1", "300000@1/8/1"}};
    Start();
    std::uint32_t sub = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitMid);
        ProxyEnv("ORVAN_PROXY_EXIT_MID", c.exitMid);
        if (c.answerSize) ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", c.answerSize);
        OpenSession(++sub);
        ClearProxyEnv();
        const Bytes last = StatusRequest(sub, NextSeq());
        SendGranted(last);
        auto owed = WaitAnswer(sub, PayloadSeqNum(last.data()));
        ASSERT_TRUE(owed);
        EXPECT_EQ(*owed, OwedAnswerInPlace(last, TWCC_OPERATIONERROR)) << "part of an answer came out";
        ASSERT_TRUE(WaitUntilNoProxy(sub));
        for (const ReceivedMessage& m : Unclaimed(sub))
            EXPECT_NE(PayloadSeqNum(m.payload.data()), PayloadSeqNum(last.data())) << "answered twice";
        EXPECT_EQ(server().stats().malformed, 0u);

        const Bytes close = CloseDsmRequest(sub, NextSeq());
        auto a = Ask(close);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, AnsweredInPlace(close, TWRC_SUCCESS)) << "the close found a record";
        OpenSession(sub);
    }
}

// The proxy answers one more request, stops reading and ends a little
// later, while the driver still writes to it: the writes are lost, the
// record goes when the pipes break.
TEST_F(ProxyFailures, AProxyThatStopsReadingAndEnds) {
    Start();
    const std::uint32_t sub = 120;
    ProxyEnv("ORVAN_PROXY_STOP_READING", "200@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    const Bytes status = StatusRequest(sub, NextSeq());
    auto a = Ask(status);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, status);
    EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE);
    ASSERT_TRUE(WaitUntilNoProxy(sub));
    OpenSession(sub);
}

}  // namespace
}  // namespace orvan::test
