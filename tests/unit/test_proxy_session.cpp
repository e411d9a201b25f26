// The proxy's conversation without the pipe: registration, the driver's own
// messages, the order of what it writes, and the test behaviours.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "proxy/proxy_session.h"
#include "proxy_test_messages.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {
namespace {

using namespace twain;
using namespace proxytest;

// Drives a ProxySession in memory, with no pipe and no child process. Start builds a new session
// from a Behaviour; Feed hands it one message and copies what it left in the Outbox into Written
// records, whose size, header fields and order the tests then compare. A session keeps its TWAIN
// state between Feed calls, so a test that needs a later state must send the earlier requests
// first, as ToTransferReady does. The last tests call StopsReadingAt, FloodsAt and ResizeMessage
// directly and need no session.
struct Written {
    Message bytes;
    OutKind kind;
    // Its meaning depends on kind: the bytes to write before the exit for PartialFrameThenExit,
    // the number of pings for PingsThenReport.
    std::uint32_t partial;
};

class SessionTest : public ::testing::Test {
protected:
    // Replaces the whole session, so each pass of a loop over cases begins in the first state with
    // nothing left from the case before.
    void Start(const Behaviour& b = {}, std::uint32_t subchannel = 0x42) {
        session = std::make_unique<ProxySession>(subchannel, b, VirtualSettings());
    }

    std::vector<Written> Feed(const Message& m, Step expect = Step::Continue) {
        Outbox out;
        Step s = session->OnMessage(m.data(), static_cast<std::uint32_t>(m.size()), &out);
        // EXPECT and not ASSERT, because a fatal gtest check needs a function that returns void.
        EXPECT_EQ(s, expect);
        std::vector<Written> w;
        // The Outbox lives only for this call, so the bytes are copied out before it is destroyed.
        for (int i = 0; i < out.Count(); ++i)
            w.push_back(
                {Message(out[i].bytes.data(), out[i].bytes.data() + out[i].bytes.size()), out[i].kind, out[i].partial});
        return w;
    }

    // Up to the transfer-ready state, through the session.
    void ToTransferReady() {
        // The order matters: manager, source, resolution, then enable. Enabling takes the session
        // on to transfer-ready within the same call, so no further message is needed.
        Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
        Feed(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
        Feed(CapRequest(MSG_SET, ICAP_XRESOLUTION, 75));
        Feed(CapRequest(MSG_SET, ICAP_YRESOLUTION, 75));
        Feed(UiRequest(MSG_ENABLEDS, 1));
        // A fatal check ends only this helper; the calling test runs on after it.
        ASSERT_EQ(session->Twain().State(), STATE_XFER_READY);
    }

    std::unique_ptr<ProxySession> session;
};

TEST_F(SessionTest, RegisterMessageAnnouncesTheSubchannel) {
    struct Case {
        std::uint32_t subchannel;
        bool as;
        std::uint32_t announced;
    } cases[] = {{5, false, 5}, {0xFFFFFFFF, false, 0xFFFFFFFF}, {9, true, 7}, {0, true, 0x80000000}};
    // Without registerAsSet the expected number equals the session's own. The last two cases, 9
    // announced as 7 and 0 as 0x80000000, are the ones that tell head and body apart.
    for (const Case& c : cases) {
        Behaviour b;
        b.registerAsSet = c.as;
        b.registerAs = c.announced;
        Start(b, c.subchannel);
        Bytes r = session->RegisterMessage();
        ASSERT_EQ(r.size(), PA_REGISTER_SIZE);
        EXPECT_EQ(PayloadLength(r.data()), PA_REGISTER_SIZE);
        EXPECT_EQ(PayloadMessageType(r.data()), PA_REGISTER);
        EXPECT_EQ(PayloadSubchannel(r.data()), c.subchannel) << "the head keeps the proxy's own";
        EXPECT_EQ(PayloadSeqNum(r.data()), 0u);
        EXPECT_EQ(LoadU32(r.data() + 16), 0u);
        EXPECT_EQ(LoadU32(r.data() + OFF_REGISTER_SUBCHANNEL), c.announced);
    }
}

TEST_F(SessionTest, RegisterMessageOfAnotherSize) {
    // A full message is 24 bytes: 12 cuts inside the head, 20 leaves just the head, 23 loses the
    // last byte of the subchannel and 30 adds six zero bytes.
    for (std::uint32_t size : {0u, 12u, 20u, 23u, 30u}) {
        Behaviour b;
        b.registerSize = size;
        Start(b, 0x01020304);
        Bytes r = session->RegisterMessage();
        // For size 0 this check and the next must both hold, so empty() is not the same as size()
        // == 0 here.
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(r.size(), size);
        std::uint8_t full[PA_REGISTER_SIZE];
        // The head announces the size asked for, not 24, so a cut message still agrees with its
        // own length field.
        WritePayloadHead(full, size, 0x01020304, 0, PA_REGISTER);
        StoreU32(full + 20, 0x01020304);
        for (std::uint32_t i = 0; i < size; ++i) EXPECT_EQ(r.data()[i], i < 24 ? full[i] : 0) << size << "@" << i;
    }
}

TEST_F(SessionTest, TerminateEndsAndOtherMessagesAreLeftAlone) {
    Start();
    // One byte less than the 20-byte head, so there is no complete message type to act on.
    Message tooShort(19, 0);
    Put32(tooShort, 0, 19);
    EXPECT_TRUE(Feed(tooShort).empty());
    // One byte short of the 54-byte TWAIN header. The length field is changed too, so the missing
    // byte is the only thing wrong with it.
    Message headOnlyRequest = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM);
    headOnlyRequest.resize(53);
    Put32(headOnlyRequest, 0, 53);
    EXPECT_TRUE(Feed(headOnlyRequest).empty());
    // Each message is a good OPENDSM apart from its type, so acting on it would show as an answer
    // here or as a changed state below.
    for (std::uint32_t type : {0u, 2u, 4u, 6u, 7u, 0xFFFFFFFFu}) {
        Message other = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM);
        Put32(other, OFF_MESSAGE_TYPE, type);
        EXPECT_TRUE(Feed(other).empty()) << type;
    }
    EXPECT_EQ(session->Twain().State(), STATE_DSM_LOADED);
    EXPECT_TRUE(Feed(Terminate(), Step::End).empty());
}

TEST_F(SessionTest, CapabilityMessageReachesTheParentAnswer) {
    Start();
    // All bytes differ, so a shifted or swapped copy would fail the comparison. The 24 bytes count
    // as one set.
    const std::uint8_t sets[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // The message gets no answer of its own; the session keeps the sets until the parent is
    // opened.
    EXPECT_TRUE(Feed(CapabilityMessage(sets)).empty());
    std::vector<Written> w = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(Get32(w[0].bytes, OFF_PARENT_CAP_COUNT), 1u);
    EXPECT_EQ(std::memcmp(w[0].bytes.data() + OFF_PARENT_CAPS, sets, 24), 0);
}

TEST_F(SessionTest, EnableWritesTheAnswerThenTheReadyNotice) {
    Start();
    Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    Feed(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
    Message enable = UiRequest(MSG_ENABLEDS, 0x77);
    Put32(enable, OFF_SEQNUM, 31);
    std::vector<Written> w = Feed(enable);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(Get32(w[0].bytes, OFF_MESSAGE_TYPE), PA_RESPONSE);
    // The answer still says enabled, while the session is already transfer-ready when Feed
    // returns: the answer is built before the step that the notice reports.
    EXPECT_EQ(Get16(w[0].bytes, OFF_STATE), STATE_DS_ENABLED);
    EXPECT_EQ(Get32(w[1].bytes, OFF_MESSAGE_TYPE), PA_NOTIFY);
    EXPECT_EQ(Get32(w[1].bytes, OFF_MSG), MSG_XFERREADY);
    EXPECT_EQ(Get32(w[1].bytes, OFF_SEQNUM), 31u);
    // The session was started with 0x42, so the notice does not take its subchannel from there.
    EXPECT_EQ(Get32(w[1].bytes, OFF_SUBCHANNEL), 7u);
    EXPECT_EQ(session->Twain().State(), STATE_XFER_READY);
}

TEST_F(SessionTest, AnswerSizeCutsOrPads) {
    // The sizes run from a bare head to more than 16 bits can hold (70000).
    for (std::uint32_t size : {20u, 54u, 60u, 200u, 70000u}) {
        Behaviour b;
        b.answerSize.on = true;
        b.answerSize.size = size;
        Start(b);
        Message req = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58);
        Put32(req, OFF_PARENT_WINDOW, 0xAABBCCDD);
        std::vector<Written> w = Feed(req);
        ASSERT_EQ(w.size(), 1u);
        const Message& a = w[0].bytes;
        ASSERT_EQ(a.size(), size);
        EXPECT_EQ(Get32(a, OFF_PAYLOAD_LENGTH), size);
        EXPECT_EQ(Get32(a, OFF_MESSAGE_TYPE), PA_RESPONSE);
        // The four-byte window is whole only from 58 bytes on: 20 and 54 cut it off, 60 keeps it.
        if (size >= 58) {
            EXPECT_EQ(Get32(a, OFF_PARENT_WINDOW), 0xAABBCCDDu) << "content kept";
        }
        // PadByte takes the offset in the whole message, not in the padding. For a size below the
        // answer's own the loop does not run.
        for (std::uint32_t i = PARENT_ANSWER_SIZE; i < size; ++i) ASSERT_EQ(a[i], PadByte(i)) << size << "@" << i;
    }
}

TEST_F(SessionTest, AnswerStampEndsAResizedAnswerWithTheClock) {
    Behaviour b;
    b.answerSize.on = true;
    b.answerSize.size = 5000;
    b.answerStamp = true;
    Start(b);
    // The two readings bracket the call, so the stamp can be checked without knowing the exact
    // time.
    const std::uint64_t before = platform::MonotonicMicros();
    std::vector<Written> w = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    const std::uint64_t after = platform::MonotonicMicros();
    ASSERT_EQ(w.size(), 1u);
    const Message& a = w[0].bytes;
    ASSERT_EQ(a.size(), 5000u);
    // The stamp fills the last eight bytes, 5000 - 8 = 4992, low half first.
    const std::uint64_t stamp = Get32(a, 4992) | static_cast<std::uint64_t>(Get32(a, 4996)) << 32;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    for (std::uint32_t i = PARENT_ANSWER_SIZE; i < 4992; ++i) ASSERT_EQ(a[i], PadByte(i)) << i;

    // An answer of its own size carries no stamp.
    b.answerSize.on = false;
    // answerStamp is still on in b; just the resizing is off. The answer must then equal, byte for
    // byte, that of a session with no behaviour at all.
    Start(b);
    w = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    Start();
    std::vector<Written> plain = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(w[0].bytes, plain[0].bytes);
}

TEST_F(SessionTest, BehavioursApplyOnlyToTheirTriplet) {
    Behaviour b;
    b.answerSize.on = true;
    b.answerSize.size = 1000;
    // A triplet is written as data group, data type and message, in decimal or hex.
    ASSERT_TRUE(ParseTriplet("1/3/0x401", &b.answerSize.when));  // OPENDS
    Start(b);
    std::vector<Written> open = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    EXPECT_EQ(open[0].bytes.size(), PARENT_ANSWER_SIZE);
    std::vector<Written> ds = Feed(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
    EXPECT_EQ(ds[0].bytes.size(), 1000u);
}

TEST_F(SessionTest, ShortMessageGoesBeforeTheAnswer) {
    // All are below the 20-byte head, so none can be a complete message.
    for (std::uint32_t size : {0u, 1u, 4u, 19u}) {
        Behaviour b;
        b.shortMessage.on = true;
        b.shortMessage.size = size;
        Start(b);
        Message req = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 54, 0x0A0B0C0D, 0x99);
        std::vector<Written> w = Feed(req);
        ASSERT_EQ(w.size(), 2u);
        ASSERT_EQ(w[0].bytes.size(), size);
        std::uint8_t head[20];
        // The expected bytes are a response head for this request, cut at the size: 4 leaves just
        // the length field, 1 a single byte of it.
        WritePayloadHead(head, size, 0x0A0B0C0D, 0x99, PA_RESPONSE);
        // Size 0 is let through first, so memcmp is not called with what may be a null pointer.
        EXPECT_TRUE(size == 0 || std::memcmp(w[0].bytes.data(), head, size) == 0);
        EXPECT_EQ(w[1].bytes.size(), PARENT_ANSWER_SIZE);
    }
}

TEST_F(SessionTest, NotificationGoesAfterTheAnswer) {
    // 20 is the head alone and 53 is one short of the TWAIN header, so it is padded from byte 20.
    // 54 holds the header exactly and 300 has 246 bytes of padding after it.
    for (std::uint32_t size : {20u, 53u, 54u, 300u}) {
        Behaviour b;
        b.notify.on = true;
        b.notify.type = 4;
        b.notify.size = size;
        Start(b);
        Message req = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 54, 3, 17);
        std::vector<Written> w = Feed(req);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].bytes.size(), PARENT_ANSWER_SIZE);
        const Message& n = w[1].bytes;
        ASSERT_EQ(n.size(), size);
        EXPECT_EQ(Get32(n, OFF_PAYLOAD_LENGTH), size);
        EXPECT_EQ(Get32(n, OFF_SUBCHANNEL), 3u);
        EXPECT_EQ(Get32(n, OFF_SEQNUM), 17u);
        EXPECT_EQ(Get32(n, OFF_MESSAGE_TYPE), 4u);
        std::size_t contentEnd = PAYLOAD_HEAD_SIZE;
        if (size >= TWAIN_HEADER_SIZE) {
            EXPECT_TRUE(IsTriplet(n.data(), DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
            // The notification shows the state after the request was carried out.
            EXPECT_EQ(Get16(n, OFF_STATE), STATE_DSM_OPEN);
            contentEnd = TWAIN_HEADER_SIZE;
        }
        for (std::size_t i = contentEnd; i < size; ++i) ASSERT_EQ(n[i], PadByte(i)) << size << "@" << i;
    }
}

TEST_F(SessionTest, ExitMidMessageWritesPartOfTheAnswerAndEnds) {
    struct Case {
        std::uint32_t asked;
        std::uint32_t part;
    } cases[] = {{0, 0},
                 {10, 10},
                 {PARENT_ANSWER_SIZE - 1, PARENT_ANSWER_SIZE - 1},
                 {PARENT_ANSWER_SIZE, PARENT_ANSWER_SIZE - 1},
                 {100000, PARENT_ANSWER_SIZE - 1}};
    // The part is capped at one byte less than the answer, so the frame stays unfinished even when
    // 100000 bytes are asked for.
    for (const Case& c : cases) {
        Behaviour b;
        b.exitMid.on = true;
        b.exitMid.bytes = c.asked;
        b.notify.on = true;  // never reached
        Start(b);
        std::vector<Written> w = Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM), Step::End);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].kind, OutKind::PartialFrameThenExit);
        EXPECT_EQ(w[0].bytes.size(), PARENT_ANSWER_SIZE) << "the frame announces the whole answer";
        EXPECT_EQ(w[0].partial, c.part);
    }
}

TEST_F(SessionTest, LargeTestAnswerForTheTransfer) {
    Behaviour b;
    b.answerSize.on = true;
    b.answerSize.size = 64;
    // The filter leaves the requests of ToTransferReady at their normal size.
    ASSERT_TRUE(ParseTriplet("2/0x104/1", &b.answerSize.when));
    Start(b);
    ToTransferReady();
    std::vector<Written> w = Feed(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes.size(), 64u);
    // Cutting the answer to 64 bytes drops the page data but not the return code, which still
    // reports a finished transfer.
    EXPECT_EQ(Get16(w[0].bytes, OFF_RETURN_CODE), TWRC_XFERDONE);
}

TEST_F(SessionTest, StopReadingChoosesItsMessage) {
    Behaviour off;
    Message cap(PA_CAPABILITY_SIZE, 0);
    Put32(cap, OFF_MESSAGE_TYPE, PA_CAPABILITY);
    Message open = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM);
    EXPECT_FALSE(StopsReadingAt(off, open.data(), 54));

    Behaviour first;
    first.stopReading.on = true;
    // With no triplet set, the first message matches.
    EXPECT_TRUE(StopsReadingAt(first, cap.data(), PA_CAPABILITY_SIZE));
    EXPECT_TRUE(StopsReadingAt(first, cap.data(), 0)) << "the first message, whatever it is";

    Behaviour at;
    at.stopReading.on = true;
    ASSERT_TRUE(ParseTriplet("1/4/0x301", &at.stopReading.when));
    EXPECT_FALSE(StopsReadingAt(at, cap.data(), PA_CAPABILITY_SIZE));
    EXPECT_TRUE(StopsReadingAt(at, open.data(), 54));
    EXPECT_FALSE(StopsReadingAt(at, open.data(), 53)) << "not a whole request";
    // The same triplet under another message type does not match: just requests are compared.
    Message response = open;
    Put32(response, OFF_MESSAGE_TYPE, PA_RESPONSE);
    EXPECT_FALSE(StopsReadingAt(at, response.data(), 54));
}

TEST_F(SessionTest, PingFloodChoosesItsMessageAsStopReadingDoes) {
    Message cap(PA_CAPABILITY_SIZE, 0);
    Put32(cap, OFF_MESSAGE_TYPE, PA_CAPABILITY);
    Message status = Request(DG_CONTROL, DAT_STATUS, MSG_GET);
    Behaviour at;
    at.pingFlood.on = true;
    EXPECT_TRUE(FloodsAt(at, cap.data(), PA_CAPABILITY_SIZE));
    // Set on the same Behaviour, so the checks from here on run with the filter.
    ASSERT_TRUE(ParseTriplet("1/8/1", &at.pingFlood.when));
    EXPECT_FALSE(FloodsAt(at, cap.data(), PA_CAPABILITY_SIZE));
    EXPECT_TRUE(FloodsAt(at, status.data(), 54));
    EXPECT_FALSE(StopsReadingAt(at, status.data(), 54)) << "a flood is not a stop";
}

// The ping report comes before the answer, carries the request's head and
// leaves room for the pong count.
TEST_F(SessionTest, PingsComeBeforeTheAnswerWithTheirReport) {
    Behaviour b;
    b.pings.on = true;
    b.pings.count = 7;
    ASSERT_TRUE(ParseTriplet("1/8/1", &b.pings.when));
    Start(b);
    Message status = Request(DG_CONTROL, DAT_STATUS, MSG_GET);
    std::vector<Written> w = Feed(status);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].kind, OutKind::PingsThenReport);
    EXPECT_EQ(w[0].partial, 7u);
    // 54 bytes of header and four for the count, 58 in all.
    ASSERT_EQ(w[0].bytes.size(), TWAIN_HEADER_SIZE + 4u);
    EXPECT_EQ(PayloadMessageType(w[0].bytes.data()), PING_REPORT_TYPE);
    EXPECT_EQ(PayloadSeqNum(w[0].bytes.data()), PayloadSeqNum(status.data()));
    EXPECT_EQ(w[1].kind, OutKind::Frame);
    EXPECT_EQ(PayloadMessageType(w[1].bytes.data()), PA_RESPONSE);
    EXPECT_EQ(Feed(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM)).size(), 1u) << "only the matching request";
}

TEST_F(SessionTest, ResizeKeepsTheMessageWhenTheHeapRefuses) {
    Bytes m = Bytes::Allocate(60);
    StoreU32(m.data(), 60);
    // Armed after the first allocation, so the failure hits the one inside ResizeMessage. It is
    // reset before the checks, so that later allocations work again.
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Bytes r = ResizeMessage(std::move(m), 100);
    platform::FaultReset();
    // When it cannot grow, the message comes back whole, and its length field still says 60.
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(PayloadLength(r.data()), 60u);
    r = ResizeMessage(std::move(r), 19);  // below a head: not a size for a message
    EXPECT_EQ(r.size(), 60u);
}

}  // namespace
}  // namespace orvan::refproxy
