// Routing of requests to real proxies and the life of their records: the
// proxy's command line and registration, messages held until then, opening
// and closing of the source manager, and DriverClose with proxies running.
#include <cstring>

#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

using Routing = ProxyHost;

std::uint16_t StateOf(const Bytes& a) { return AnswerState(a.data()); }

// Only a proxy that parsed its command line as this signed decimal number
// announces the record's Subchannel, so only then is the open answered.
TEST_F(Routing, TheProxyRegistersWithTheSubchannelOfItsCommandLine) {
    host::Capabilities requested;
    requested.cap1 = 7;
    requested.compressionLevel = 2;
    requested.cap3 = 5;
    requested.cap4 = 9;
    host::Capabilities committed;
    committed.cap1 = 0x01020304;
    committed.compressionLevel = 3;
    committed.cap3 = 0x33;
    committed.cap4 = 1;
    Start({}, requested, committed);
    const Bytes sets = CapabilitySets(committed_, offered_, requested_);
    EXPECT_EQ(offered_.cap1, 3u);
    EXPECT_EQ(offered_.compressionLevel, 2);

    const std::uint32_t subs[] = {5, 0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF9C};
    std::uint32_t window = 0x00010001;
    for (std::uint32_t sub : subs) {
        SCOPED_TRACE(sub);
        const Bytes open = OpenDsmRequest(sub, NextSeq(), ++window);
        auto a = Ask(open);
        ASSERT_TRUE(a);
        ExpectAnswerTo(*a, open);
        ASSERT_EQ(a->size(), PARENT_ANSWER_SIZE);
        EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
        EXPECT_EQ(StateOf(*a), STATE_DSM_OPEN);
        EXPECT_EQ(LoadU32(&(*a)[OFF_PARENT_WINDOW]), window) << "the open's window is not translated";
        EXPECT_EQ(LoadU32(&(*a)[OFF_PARENT_CAP_COUNT]), 1u);
        EXPECT_EQ(Bytes(a->begin() + OFF_PARENT_CAPS, a->end()), sets);
    }
    EXPECT_EQ(host().AccessRequests(), 0u) << "opens pass no access gate";
}

// The capability message holds the three sets as they stand when the proxy
// registers: zero before any bind packet; a later bind reaches the proxies
// that register after it, and the earlier ones keep what they had.
TEST_F(Routing, TheCapabilityMessageCarriesTheSetsOfItsMoment) {
    StartUnbound();
    const Bytes before = OpenSession(1);
    ASSERT_EQ(before.size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(Bytes(before.begin() + OFF_PARENT_CAPS, before.end()), Bytes(24, 0));

    host::Capabilities requested;
    requested.cap1 = 11;
    requested.compressionLevel = 9;
    requested.cap3 = 0;
    requested.cap4 = 0;
    host::Capabilities committed;
    committed.cap1 = 12;
    committed.compressionLevel = 1;
    committed.cap3 = 2;
    committed.cap4 = 0;
    Bind(requested, committed);
    EXPECT_EQ(offered_.compressionLevel, 1) << "a level of 4 or more is offered as 1";
    const Bytes after = OpenSession(2);
    ASSERT_EQ(after.size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(Bytes(after.begin() + OFF_PARENT_CAPS, after.end()), CapabilitySets(committed_, offered_, requested_));

    auto again = Ask(OpenDsmRequest(1, NextSeq()));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(LoadU32(&(*again)[OFF_PARENT_CAP_COUNT]), 1u);
    EXPECT_EQ(Bytes(again->begin() + OFF_PARENT_CAPS, again->end()), Bytes(24, 0));
}

// A proxy that registers late finds its capability message first, then the
// open that started it, then what was granted meanwhile, in arrival order.
TEST_F(Routing, HeldMessagesFollowTheCapabilityMessageInOrder) {
    Start();
    const std::uint32_t sub = 21;
    ProxyEnv("ORVAN_PROXY_REGISTER_DELAY_MS", "400");
    const Bytes open = OpenDsmRequest(sub, NextSeq(), 0x4711);
    Send(open);
    ClearProxyEnv();
    const Bytes status = StatusRequest(sub, NextSeq());
    SendGranted(status);
    const Bytes first = IdentityRequest(sub, NextSeq(), MSG_GETFIRST, 0);
    SendGranted(first);
    const Bytes again = OpenDsmRequest(sub, NextSeq(), 0x4712);
    Send(again);
    EXPECT_EQ(host().accessCodes, (std::vector<std::uint32_t>{67, 67}));

    auto last = WaitAnswer(sub, PayloadSeqNum(again.data()));
    ASSERT_TRUE(last);
    PollAll();
    // The proxy answers in the order it was given the messages.
    std::vector<std::uint32_t> order;
    for (const ReceivedMessage& m : received_) order.push_back(PayloadSeqNum(m.payload.data()));
    ASSERT_EQ(order, (std::vector<std::uint32_t>{PayloadSeqNum(open.data()), PayloadSeqNum(status.data()),
                                                 PayloadSeqNum(first.data())}));

    const Bytes& a = received_[0].payload;
    ExpectAnswerTo(a, open);
    EXPECT_EQ(PayloadReturnCode(a.data()), TWRC_SUCCESS);
    EXPECT_EQ(LoadU32(&a[OFF_PARENT_CAP_COUNT]), 1u);
    EXPECT_EQ(LoadU32(&a[OFF_PARENT_WINDOW]), 0x4711u);
    const Bytes& s = received_[1].payload;
    ExpectAnswerTo(s, status);
    EXPECT_EQ(StateOf(s), STATE_DSM_OPEN) << "the open reached the proxy before the status request";
    const Bytes& g = received_[2].payload;
    ExpectAnswerTo(g, first);
    EXPECT_EQ(PayloadReturnCode(g.data()), TWRC_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(g.data() + OFF_ID_NAME), "Orvan Virtual Scanner");
    ExpectAnswerTo(*last, again);
    EXPECT_EQ(PayloadReturnCode(last->data()), TWRC_SUCCESS);
    EXPECT_EQ(LoadU32(&(*last)[OFF_PARENT_CAP_COUNT]), 1u);
}

// The proxy's state tells whether the same process answers: a source opened
// through it shows in every later answer.
TEST_F(Routing, TwoOpensShareOneProxyUntilTheSecondClose) {
    Start();
    const std::uint32_t sub = 9;
    OpenSession(sub);
    auto ds = Ask(IdentityRequest(sub, NextSeq(), MSG_OPENDS, 0));
    ASSERT_TRUE(ds);
    EXPECT_EQ(StateOf(*ds), STATE_DS_OPEN);

    auto second = Ask(OpenDsmRequest(sub, NextSeq()));
    ASSERT_TRUE(second);
    EXPECT_EQ(PayloadReturnCode(second->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*second), STATE_DS_OPEN) << "a second proxy was started";
    EXPECT_EQ(LoadU32(&(*second)[OFF_PARENT_CAP_COUNT]), 1u);

    auto close1 = Ask(CloseDsmRequest(sub, NextSeq()));
    ASSERT_TRUE(close1);
    EXPECT_EQ(PayloadReturnCode(close1->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*close1), STATE_DS_OPEN);
    auto status = Ask(StatusRequest(sub, NextSeq()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), STATUS_ANSWER_SIZE) << "the proxy is still there";
    EXPECT_EQ(StateOf(*status), STATE_DS_OPEN);

    auto closeDs = Ask(IdentityRequest(sub, NextSeq(), MSG_CLOSEDS, 0));
    ASSERT_TRUE(closeDs);
    EXPECT_EQ(StateOf(*closeDs), STATE_DSM_OPEN);
    auto close2 = Ask(CloseDsmRequest(sub, NextSeq()));
    ASSERT_TRUE(close2);
    EXPECT_EQ(close2->size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(PayloadReturnCode(close2->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*close2), STATE_DSM_LOADED);

    // The record left the list with the last close.
    const Bytes late = StatusRequest(sub, NextSeq());
    auto gone = Ask(late);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, AnsweredInPlace(late, TWRC_FAILURE));

    // A new open starts a new proxy.
    auto fresh = Ask(OpenDsmRequest(sub, NextSeq()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(PayloadReturnCode(fresh->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*fresh), STATE_DSM_OPEN);
    EXPECT_EQ(LoadU32(&(*fresh)[OFF_PARENT_CAP_COUNT]), 1u);
}

// After the last close the proxy is read until it has answered it, whatever
// else it writes first (here a message too short to be one).
TEST_F(Routing, TheLastCloseIsAnsweredBehindAnythingElseTheProxyWrites) {
    Start();
    const std::uint32_t sub = 12;
    ProxyEnv("ORVAN_PROXY_SHORT", "3@1/4/0x302");
    ProxyEnv("ORVAN_PROXY_ANSWER_DELAY_MS", "200@1/4/0x302");
    OpenSession(sub);
    ClearProxyEnv();
    const Bytes close = CloseDsmRequest(sub, NextSeq());
    auto a = Ask(close);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, close);
    EXPECT_EQ(a->size(), PARENT_ANSWER_SIZE) << "answered in the proxy's place";
    EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*a), STATE_DSM_LOADED);
}

// The close is written at once; the held open never reaches the proxy. An
// unregistered proxy's answer is dropped, so the driver answers the close in
// its place, and what was held for the proxy as failed.
TEST_F(Routing, CloseBeforeRegistrationDiscardsTheHeldOpen) {
    Start();
    const std::uint32_t sub = 33;
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    const Bytes open = OpenDsmRequest(sub, NextSeq());
    Send(open);
    ClearProxyEnv();
    const Bytes held = StatusRequest(sub, NextSeq());
    SendGranted(held);
    const Bytes close = CloseDsmRequest(sub, NextSeq());
    auto a = Ask(close);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, AnsweredInPlace(close, PayloadReturnCode(close.data()))) << "answered by the proxy";
    for (const Bytes* h : {&open, &held}) {
        auto owed = WaitAnswer(sub, PayloadSeqNum(h->data()));
        ASSERT_TRUE(owed);
        EXPECT_EQ(*owed, OwedAnswerInPlace(*h, TWCC_OPERATIONERROR));
    }

    const Bytes late = StatusRequest(sub, NextSeq());
    auto gone = Ask(late);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, AnsweredInPlace(late, TWRC_FAILURE));
    EXPECT_TRUE(Unclaimed(sub).empty()) << "the held open or request was answered twice";
}

// Large requests go to the proxy in one frame each, held or not; the pipe
// stays in step, so the requests behind them are answered as usual.
TEST_F(Routing, LargeRequestsKeepThePipeInStep) {
    host::HostConfig config;
    config.windows[0x00010001] = 0x00C0FFEE;
    Start(config);
    const std::uint32_t sub = 55;
    ProxyEnv("ORVAN_PROXY_REGISTER_DELAY_MS", "300");
    const Bytes open = host::BuildRequest(sub, NextSeq(), DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Bytes(150000, 0x42));
    Send(open);
    ClearProxyEnv();
    const Bytes held = host::BuildRequest(sub, NextSeq(), DG_CONTROL, DAT_STATUS, MSG_GET, Bytes(300000, 0x17));
    SendGranted(held);

    auto a = WaitAnswer(sub, PayloadSeqNum(open.data()));
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, open);
    EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
    EXPECT_EQ(LoadU32(&(*a)[OFF_PARENT_WINDOW]), 0x42424242u);
    auto h = WaitAnswer(sub, PayloadSeqNum(held.data()));
    ASSERT_TRUE(h);
    ExpectAnswerTo(*h, held);
    EXPECT_EQ(h->size(), STATUS_ANSWER_SIZE);

    const Bytes ui = UiRequest(sub, NextSeq(), MSG_ENABLEDS, 0x00010001, 200000);
    auto u = Ask(ui);
    ASSERT_TRUE(u);
    ExpectAnswerTo(*u, ui);
    ASSERT_EQ(u->size(), UI_MESSAGE_SIZE);
    Bytes record(ui.begin() + DATA, ui.begin() + UI_MESSAGE_SIZE);
    StoreU32(&record[OFF_UI_WINDOW - DATA], 0x00C0FFEE);
    EXPECT_EQ(Bytes(u->begin() + DATA, u->end()), record);

    const Bytes status = StatusRequest(sub, NextSeq());
    auto s = Ask(status);
    ASSERT_TRUE(s);
    ExpectAnswerTo(*s, status);
    EXPECT_EQ(s->size(), STATUS_ANSWER_SIZE);
}

TEST_F(Routing, CloseWithoutARecordIsAnsweredWithItsOwnReturnCode) {
    Start();
    struct Case {
        std::uint16_t returnCode;
        std::uint32_t dataBytes;
    };
    const Case cases[] = {{0, 0}, {7, 0}, {0xFFFF, 0}, {2, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returnCode);
        Bytes close = host::BuildRequest(77, NextSeq(), DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, Bytes(c.dataBytes, 0x5C));
        StoreU16(&close[OFF_RETURN_CODE], c.returnCode);
        for (std::size_t i = 34; i < 54; ++i) close[i] = static_cast<std::uint8_t>(i);
        auto a = Ask(close);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, AnsweredInPlace(close, c.returnCode));
    }
}

// The closing record's proxy is still writing its (large) last answer when
// the same Subchannel is opened again: a second proxy starts beside it, and
// both answers arrive whole.
TEST_F(Routing, ReopenWhileTheClosingProxyStreamsItsLastAnswer) {
    Start();
    const std::uint32_t sub = 44;
    const std::uint32_t size = 600000;
    ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", std::to_string(size) + "@1/4/0x302");
    OpenSession(sub);
    ClearProxyEnv();
    const Bytes close = CloseDsmRequest(sub, NextSeq());
    Send(close);
    const Bytes reopen = OpenDsmRequest(sub, NextSeq(), 0x99);
    Send(reopen);

    auto last = WaitAnswer(sub, PayloadSeqNum(close.data()));
    ASSERT_TRUE(last);
    ExpectAnswerTo(*last, close);
    ASSERT_EQ(last->size(), size);
    EXPECT_EQ(PayloadReturnCode(last->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*last), STATE_DSM_LOADED);
    EXPECT_EQ(LoadU32(&(*last)[OFF_PARENT_CAP_COUNT]), 1u);
    std::size_t bad = 0;
    for (std::size_t i = PARENT_ANSWER_SIZE; i < size; ++i) bad += (*last)[i] != PadByte(i);
    EXPECT_EQ(bad, 0u);

    auto fresh = WaitAnswer(sub, PayloadSeqNum(reopen.data()));
    ASSERT_TRUE(fresh);
    ExpectAnswerTo(*fresh, reopen);
    ASSERT_EQ(fresh->size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(PayloadReturnCode(fresh->data()), TWRC_SUCCESS);
    EXPECT_EQ(StateOf(*fresh), STATE_DSM_OPEN);
    EXPECT_EQ(LoadU32(&(*fresh)[OFF_PARENT_WINDOW]), 0x99u);

    auto status = Ask(StatusRequest(sub, NextSeq()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), STATUS_ANSWER_SIZE) << "the new proxy serves the Subchannel";
}

// Proxies in every state when the driver closes: serving, starting with
// held messages, still asleep before registering, closing in the middle of
// a large last answer; and requests still waiting for access. DriverClose
// returns, and the driver opens again.
TEST_F(Routing, DriverCloseWithProxiesInEveryState) {
    Start();
    OpenSession(1);
    OpenSession(2);
    SendGranted(StatusRequest(2, NextSeq()));
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    Send(OpenDsmRequest(3, NextSeq()));
    ClearProxyEnv();
    SendGranted(StatusRequest(3, NextSeq()));
    ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", "2097152@1/4/0x302");
    OpenSession(4);
    ClearProxyEnv();
    Send(CloseDsmRequest(4, NextSeq()));
    // Still asleep before its registration when the driver closes.
    ProxyEnv("ORVAN_PROXY_REGISTER_DELAY_MS", "2000");
    Send(OpenDsmRequest(5, NextSeq()));
    ClearProxyEnv();
    Send(StatusRequest(1, NextSeq()));
    Send(StatusRequest(2, NextSeq()));
    Stop();

    // Nothing of the old run is left to come out of the new one.
    Start();
    PollAll();
    EXPECT_TRUE(received_.empty());
    Decide(ACCESS_GRANTED);
    PollAll();
    EXPECT_TRUE(received_.empty()) << "a request cached before the close was released";
    OpenSession(1);
    auto status = Ask(StatusRequest(1, NextSeq()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), STATUS_ANSWER_SIZE);
}

}  // namespace
}  // namespace orvan::test
