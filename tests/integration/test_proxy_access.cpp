// The access gate in front of real proxies: one access request per cached
// request, one decision per request in arrival order, granted requests to
// the proxy, refused ones back to the server, and the answers the driver
// gives in a proxy's place.
#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

using AccessGate = ProxyHost;

TEST_F(AccessGate, OnlyTheGrantValueLetsARequestThrough) {
    Start();
    const std::uint32_t sub = 5;
    OpenSession(sub);
    struct Case {
        std::uint32_t access;
        bool granted;
    };
    // 0x7FFFFFFF arrives as the default level, which refuses.
    const Case cases[] = {{ACCESS_GRANTED, true}, {ACCESS_REFUSED, false}, {0x7FFFFFFF, false},   {0, false},
                          {0xFF000E, false},      {0xFF00FF, false},       {ACCESS_GRANTED, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        const Bytes request = StatusRequest(sub, NextSeq());
        Send(request);
        Decide(c.access);
        auto a = WaitAnswer(sub, PayloadSeqNum(request.data()));
        ASSERT_TRUE(a);
        if (c.granted) {
            ExpectAnswerTo(*a, request);
            EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE) << "answered by the proxy";
        } else {
            EXPECT_EQ(*a, AnsweredInPlace(request, TWRC_CANCEL));
        }
    }
    std::uint32_t level = 0;
    std::uint32_t returned = 0;
    ASSERT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &returned), HOST_STATUS_OK);
    EXPECT_EQ(level, ACCESS_GRANTED) << "the last decision is kept";
}

// A refused request never reaches the proxy: the source it would have opened
// stays closed.
TEST_F(AccessGate, ARefusedRequestNeverReachesTheProxy) {
    Start();
    const std::uint32_t sub = 6;
    OpenSession(sub);
    const Bytes openDs = IdentityRequest(sub, NextSeq(), MSG_OPENDS, 0);
    Send(openDs);
    Decide(ACCESS_REFUSED);
    auto refused = WaitAnswer(sub, PayloadSeqNum(openDs.data()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, AnsweredInPlace(openDs, TWRC_CANCEL));
    EXPECT_EQ(refused->size(), IDENTITY_MESSAGE_SIZE);
    auto status = Ask(StatusRequest(sub, NextSeq()));
    ASSERT_TRUE(status);
    EXPECT_EQ(AnswerState(status->data()), STATE_DSM_OPEN);
}

// Only a close of the source manager keeps its own return code when it is
// answered in a proxy's place, and a close never waits for access: every
// request released without a proxy is answered as failed, also one whose MSG
// alone is that of the close.
TEST_F(AccessGate, AGrantedRequestWithoutAProxyIsAnsweredInItsPlace) {
    Start();
    const Bytes requests[] = {
        StatusRequest(404, NextSeq()),
        host::BuildRequest(405, NextSeq(), DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Bytes(5000, 0xE7)),
        UiRequest(406, NextSeq(), MSG_ENABLEDS, 0),
        host::BuildRequest(408, NextSeq(), DG_CONTROL, DAT_USERINTERFACE, MSG_CLOSEDSM, Bytes(12, 0)),
        host::BuildRequest(409, NextSeq(), DG_IMAGE, DAT_PARENT, MSG_CLOSEDSM),
        host::BuildRequest(410, NextSeq(), DG_CONTROL, DAT_STATUS, MSG_CLOSEDSM, Bytes(3000, 0x11)),
    };
    for (const Bytes& request : requests) {
        auto a = Ask(request);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, AnsweredInPlace(request, TWRC_FAILURE));
    }
    // A refusal needs no proxy either.
    const Bytes refused = StatusRequest(407, NextSeq());
    Send(refused);
    Decide(ACCESS_REFUSED);
    auto a = WaitAnswer(407, PayloadSeqNum(refused.data()));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, AnsweredInPlace(refused, TWRC_CANCEL));
}

// Three cached requests of two sessions: three access requests with the code
// 67, and each decision releases exactly the oldest one still waiting.
TEST_F(AccessGate, EachDecisionReleasesTheOldestCachedRequest) {
    Start();
    OpenSession(1);
    OpenSession(2);
    const Bytes r1 = StatusRequest(1, NextSeq());
    const Bytes r2 = StatusRequest(2, NextSeq());
    const Bytes r3 = StatusRequest(1, NextSeq());
    Send(r1);
    Send(r2);
    Send(r3);
    EXPECT_EQ(host().accessCodes, (std::vector<std::uint32_t>{67, 67, 67}));

    Decide(ACCESS_GRANTED);
    auto a1 = WaitAnswer(1, PayloadSeqNum(r1.data()));
    ASSERT_TRUE(a1);
    ExpectAnswerTo(*a1, r1);
    EXPECT_EQ(a1->size(), STATUS_ANSWER_SIZE);

    // Had the first decision released more, the refusal would not find r2.
    Decide(ACCESS_REFUSED);
    PollAll();
    auto a2 = WaitAnswer(2, PayloadSeqNum(r2.data()));
    ASSERT_TRUE(a2);
    EXPECT_EQ(*a2, AnsweredInPlace(r2, TWRC_CANCEL));
    EXPECT_TRUE(Unclaimed(1).empty()) << "r3 went out before its decision";

    Decide(ACCESS_GRANTED);
    auto a3 = WaitAnswer(1, PayloadSeqNum(r3.data()));
    ASSERT_TRUE(a3);
    ExpectAnswerTo(*a3, r3);
    EXPECT_EQ(a3->size(), STATUS_ANSWER_SIZE);

    // Nothing is left to decide on.
    EXPECT_EQ(host().Decide(ACCESS_GRANTED), HOST_STATUS_OK);
    EXPECT_EQ(host().Decide(ACCESS_REFUSED), HOST_STATUS_OK);
    PollAll();
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(host().AccessRequests(), 3u);
}

// The host may decide from within its access callback.
TEST_F(AccessGate, DecisionFromWithinTheAccessCallback) {
    Start();
    const std::uint32_t sub = 8;
    OpenSession(sub);
    host().onAccessRequest = [](host::HostEngine& h, std::uint32_t code) {
        if (code == 67) h.Decide(ACCESS_GRANTED);
    };
    std::vector<Bytes> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(StatusRequest(sub, NextSeq()));
        Send(requests.back());
    }
    for (const Bytes& r : requests) {
        auto a = WaitAnswer(sub, PayloadSeqNum(r.data()));
        ASSERT_TRUE(a);
        ExpectAnswerTo(*a, r);
        EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE);
    }
    host().onAccessRequest = nullptr;
    EXPECT_EQ(host().AccessRequests(), 3u);
}

// Opening and closing pass no gate, so a close can overtake a request of its
// session that waits for access; that request then finds no proxy.
TEST_F(AccessGate, ACloseOvertakesACachedRequest) {
    Start();
    const std::uint32_t sub = 12;
    OpenSession(sub);
    const Bytes waiting = StatusRequest(sub, NextSeq());
    Send(waiting);
    const Bytes close = CloseDsmRequest(sub, NextSeq());
    auto closed = Ask(close);
    ASSERT_TRUE(closed);
    ExpectAnswerTo(*closed, close);
    EXPECT_EQ(PayloadReturnCode(closed->data()), TWRC_SUCCESS);
    EXPECT_EQ(host().AccessRequests(), 1u);

    Decide(ACCESS_GRANTED);
    auto a = WaitAnswer(sub, PayloadSeqNum(waiting.data()));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, AnsweredInPlace(waiting, TWRC_FAILURE));
}

// Requests that still wait when the driver closes go with it; the next open
// starts with nothing to decide on.
TEST_F(AccessGate, RequestsStillCachedAtCloseAreReleased) {
    Start();
    OpenSession(3);
    for (int i = 0; i < 3; ++i) Send(StatusRequest(3, NextSeq()));
    Send(host::BuildRequest(3, NextSeq(), DG_IMAGE, DAT_IMAGEINFO, MSG_GET, Bytes(70000, 1)));
    EXPECT_EQ(host().AccessRequests(), 4u);
    Stop();

    Start();
    Decide(ACCESS_GRANTED);
    Decide(ACCESS_REFUSED);
    PollAll();
    EXPECT_TRUE(received_.empty());
}

}  // namespace
}  // namespace orvan::test
