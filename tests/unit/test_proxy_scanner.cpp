// The virtual scanner: TWAIN states, answer layouts, capabilities, native
// transfer of a verifiable page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "proxy/sources/virtual_source.h"
#include "proxy/twain_session.h"
#include "proxy_test_messages.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {
namespace {

using namespace twain;
using namespace proxytest;

// Drives a TwainSession through byte messages, one request in and one answer out, and checks
// answer layout, return code, condition code and the session's state after it. The fixture's
// helpers build on each other: Send checks what answers have in common, ExpectOk adds success, and
// GoTo chains such requests to reach a starting state from 2 to 7. Going from state 5 to 6 takes
// no request: building the ready notification does it, so tests make that call between enabling
// and transferring. Page contents are checked by generating the same page again from seed, page
// number and resolution and comparing bytes. The last test needs no session and asks VirtualCaps
// directly.
class ScannerTest : public ::testing::Test {
protected:
    // Some tests arm a heap failure. Clearing it here, also after a failed assertion, keeps it
    // from hitting the next test.
    void TearDown() override { platform::FaultReset(); }

    // Sends req and checks what every answer has: its head and triplet.
    Message Send(const Message& req) {
        Reply r = scanner.Handle(req.data(), static_cast<std::uint32_t>(req.size()));
        // Overwritten by each Send, so a test has to read it before it sends another request.
        lastXferReady = r.xferReady;
        // An empty answer has no header to read, so it goes back as it is and the caller has to
        // test for it before reading fields.
        if (r.message.empty()) return {};
        Message a(r.message.data(), r.message.data() + r.message.size());
        EXPECT_GE(a.size(), TWAIN_HEADER_SIZE);
        // The length field counts the whole message, header included.
        EXPECT_EQ(Get32(a, OFF_PAYLOAD_LENGTH), a.size());
        EXPECT_EQ(Get32(a, OFF_SUBCHANNEL), Get32(req, OFF_SUBCHANNEL));
        EXPECT_EQ(Get32(a, OFF_SEQNUM), Get32(req, OFF_SEQNUM));
        EXPECT_EQ(Get32(a, OFF_MESSAGE_TYPE), PA_RESPONSE);
        EXPECT_EQ(Get32(a, 16), 0u);
        EXPECT_EQ(Get32(a, OFF_DG), Get32(req, OFF_DG));
        EXPECT_EQ(Get32(a, OFF_DAT), Get32(req, OFF_DAT));
        EXPECT_EQ(Get32(a, OFF_MSG), Get32(req, OFF_MSG));
        // The header carries the state after the request was handled: an accepted MSG_OPENDSM sent
        // in state 2 already answers with 3.
        EXPECT_EQ(Get16(a, OFF_STATE), scanner.State());
        for (std::size_t i = 38; i < TWAIN_HEADER_SIZE; ++i) EXPECT_EQ(a[i], 0) << "header byte " << i;
        return a;
    }

    // A finished transfer succeeds with TWRC_XFERDONE rather than TWRC_SUCCESS, so the return code
    // is a parameter, while the condition code has to be TWCC_SUCCESS either way. The assertion
    // leaves only this helper; the calling test goes on.
    void ExpectOk(const Message& req, std::uint16_t rc = TWRC_SUCCESS) {
        Message a = Send(req);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), rc);
        EXPECT_EQ(AnswerCondition(a.data()), TWCC_SUCCESS);
    }

    // The states the tests start from, reached the ordinary way.
    void GoTo(std::uint16_t state) {
        // The steps add up: GoTo(5) runs the first three and skips the rest. They assume a session
        // still in state 2, so a second call on the same session would send MSG_OPENDSM again and
        // then fail at MSG_OPENDS, which is refused once a source is open.
        if (state >= 3) ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58));
        if (state >= 4) ExpectOk(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
        if (state >= 5) {
            ExpectOk(UiRequest(MSG_ENABLEDS, 0x1234));
            EXPECT_TRUE(lastXferReady);
        }
        // No request leads from state 5 to 6. Making the notification moves the session, and until
        // then a transfer is a sequence error.
        if (state >= 6) notification = scanner.XferReadyNotification(7, 1);
        // The page has been delivered but not ended: MSG_ENDXFER is still due, which is what keeps
        // the session in state 7.
        if (state >= 7) ExpectOk(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE);
        ASSERT_EQ(scanner.State(), state);
    }

    TwainSession scanner{VirtualOnly(), ""};
    bool lastXferReady = false;
    Bytes notification;
};

// Walks up from state 2 to 7 and back down to 2. The order matters, as each request is allowed
// only in the state the one before it left.
TEST_F(ScannerTest, WholeSessionWalksTheStates) {
    struct Step {
        Message req;
        std::uint16_t rc;
        std::uint16_t stateAfter;
    };
    std::vector<Step> steps;
    steps.push_back({Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58), TWRC_SUCCESS, 3});
    steps.push_back({Request(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, IDENTITY_MESSAGE_SIZE), TWRC_SUCCESS, 3});
    // The virtual scanner is the only source here, so the list ends right after the first entry.
    // Reaching the end is not a failure and leaves the state at 3.
    steps.push_back({Request(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, IDENTITY_MESSAGE_SIZE), TWRC_ENDOFLIST, 3});
    steps.push_back({Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE), TWRC_SUCCESS, 4});
    // Resolutions can be set only before MSG_ENABLEDS. At 75 dpi the A4 page is 620 by 877 pixels
    // instead of 2480 by 3508 at the default 300.
    steps.push_back({CapRequest(MSG_SET, ICAP_XRESOLUTION, 75), TWRC_SUCCESS, 4});
    steps.push_back({CapRequest(MSG_SET, ICAP_YRESOLUTION, 75), TWRC_SUCCESS, 4});
    steps.push_back({UiRequest(MSG_ENABLEDS, 9), TWRC_SUCCESS, 5});
    for (Step& s : steps) {
        Message a = Send(s.req);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), s.rc) << "MSG 0x" << std::hex << Get32(s.req, OFF_MSG);
        EXPECT_EQ(Get16(a, OFF_STATE), s.stateAfter);
    }
    // Still the flag from MSG_ENABLEDS, because that was the last step of the loop.
    ASSERT_TRUE(lastXferReady);
    Bytes n = scanner.XferReadyNotification(7, 1);
    EXPECT_EQ(scanner.State(), STATE_XFER_READY);
    ExpectOk(Request(DG_IMAGE, DAT_IMAGEINFO, MSG_GET));
    ExpectOk(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE);
    EXPECT_EQ(scanner.State(), STATE_XFERRING);
    // With the default transfer count of 1 no page is left, so the session returns to state 5.
    // With more pages pending it would go to 6.
    ExpectOk(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(scanner.State(), STATE_DS_ENABLED);
    ExpectOk(UiRequest(MSG_DISABLEDS, 9));
    EXPECT_EQ(scanner.State(), STATE_DS_OPEN);
    ExpectOk(Request(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IDENTITY_MESSAGE_SIZE));
    EXPECT_EQ(scanner.State(), STATE_DSM_OPEN);
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, 58));
    EXPECT_EQ(scanner.State(), STATE_DSM_LOADED);
}

// A request in a state that does not allow it fails with a sequence error
// and leaves the state as it was.
TEST_F(ScannerTest, OutOfOrderRequestsAreSequenceErrors) {
    struct Case {
        std::uint16_t state;
        std::function<Message()> req;
        const char* what;
    } cases[] = {
        {2, [] { return Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE); },
         "OPENDS before OPENDSM"},
        {2, [] { return Request(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST); }, "GETFIRST before OPENDSM"},
        {2, [] { return Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM); }, "CLOSEDSM before OPENDSM"},
        {3, [] { return CapRequest(MSG_GET, ICAP_PIXELTYPE); }, "capability without a source"},
        {3, [] { return UiRequest(MSG_ENABLEDS, 1); }, "ENABLEDS without a source"},
        {3, [] { return Request(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IDENTITY_MESSAGE_SIZE); }, "CLOSEDS twice"},
        {4, [] { return Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM); }, "CLOSEDSM with the source open"},
        {4, [] { return Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE); }, "OPENDS twice"},
        {4, [] { return Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET); }, "transfer before ENABLEDS"},
        {4, [] { return Request(DG_IMAGE, DAT_IMAGEINFO, MSG_GET); }, "image info before ENABLEDS"},
        {4, [] { return Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER); }, "ENDXFER before ENABLEDS"},
        {4, [] { return UiRequest(MSG_DISABLEDS, 1); }, "DISABLEDS while not enabled"},
        {5, [] { return Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET); }, "transfer before the ready notice"},
        {6, [] { return CapRequest(MSG_SET, ICAP_PIXELTYPE, TWPT_GRAY); }, "SET while enabled"},
        {6, [] { return CapRequest(MSG_RESET, ICAP_PIXELTYPE); }, "RESET while enabled"},
        {6, [] { return UiRequest(MSG_ENABLEDS, 1); }, "ENABLEDS twice"},
        {6, [] { return UiRequest(MSG_DISABLEDS, 1); }, "DISABLEDS with a page pending"},
        {6, [] { return Request(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IDENTITY_MESSAGE_SIZE); },
         "CLOSEDS while enabled"},
        {7, [] { return Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET); }, "transfer twice"},
        {7, [] { return Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET); }, "RESET during transfer"},
    };
    // The member session is replaced for each case, since GoTo and Send work on the member and
    // GoTo has to start from state 2. The used session ends up in fresh and goes away with it at
    // the end of the pass.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwainSession fresh{VirtualOnly(), ""};
        std::swap(scanner, fresh);
        GoTo(c.state);
        Message a = Send(c.req());
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
        EXPECT_EQ(AnswerCondition(a.data()), TWCC_SEQERROR);
        // GoTo left the session in c.state, so any other value means the refused request still had
        // an effect.
        EXPECT_EQ(scanner.State(), c.state);
    }
}

TEST_F(ScannerTest, UnknownTripletsFailWithBadProtocol) {
    // State 6 has a source open and a page pending. An unknown triplet has to be reported as a bad
    // protocol here and not as a sequence error.
    GoTo(6);
    struct Case {
        std::uint32_t dg, dat, msg;
    } cases[] = {
        {DG_CONTROL, DAT_PARENT, 0x303},
        {DG_CONTROL, DAT_IDENTITY, 0x999},
        {DG_CONTROL, DAT_USERINTERFACE, 0x503},
        {DG_CONTROL, DAT_CAPABILITY, 9},
        {DG_CONTROL, DAT_PENDINGXFERS, 2},
        {DG_CONTROL, DAT_STATUS, 2},
        {DG_CONTROL, 0x77, MSG_GET},
        {DG_IMAGE, DAT_IMAGEINFO, MSG_SET},
        {DG_IMAGE, DAT_IMAGENATIVEXFER, 2},
        {DG_IMAGE, 0x105, MSG_GET},  // file transfer
        {4, 1, 1},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        // The triplet is the only thing varied; the length of 80 is the same for all cases. Send
        // also checks that even an unknown triplet is echoed in the answer.
        Message a = Send(Request(c.dg, c.dat, c.msg, 80));
        // With no known layout for the triplet, the answer is the bare header.
        ASSERT_EQ(a.size(), TWAIN_HEADER_SIZE) << c.dg << "/" << c.dat << "/" << c.msg;
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
        EXPECT_EQ(AnswerCondition(a.data()), TWCC_BADPROTOCOL);
        EXPECT_EQ(scanner.State(), STATE_XFER_READY);
    }
}

// Opens are counted: after two, the first close only lowers the count and the state stays at 3.
// The second close brings it back to 2, and a third has nothing to close.
TEST_F(ScannerTest, EachOpenOfTheSourceManagerNeedsItsClose) {
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    EXPECT_EQ(scanner.OpenCount(), 2u);
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    EXPECT_EQ(scanner.State(), STATE_DSM_OPEN);
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    EXPECT_EQ(scanner.State(), STATE_DSM_LOADED);
    Message a = Send(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_SEQERROR);
}

TEST_F(ScannerTest, ParentAnswerReportsWindowAndCapabilities) {
    const std::uint8_t sets[24] = {3, 0, 0, 0, 1, 0, 1, 1, 3, 0, 0, 0, 2, 0, 1, 1, 9, 8, 7, 6, 5, 4, 3, 2};
    Message cap = CapabilityMessage(sets);
    // Handed over before MSG_OPENDSM, whose answer below reports these bytes back.
    scanner.TakeCapabilityMessage(cap.data(), static_cast<std::uint32_t>(cap.size()));
    Message short43(cap.begin(), cap.end() - 1);
    // Comes after the complete message on purpose of order: the comparison below holds only if the
    // short one did not replace the sets already stored.
    scanner.TakeCapabilityMessage(short43.data(), 43);  // not a capability message: ignored

    Message req = Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58);
    Put32(req, OFF_PARENT_WINDOW, 0xCAFE0001);
    Message a = Send(req);
    ASSERT_EQ(a.size(), PARENT_ANSWER_SIZE);
    EXPECT_EQ(Get32(a, OFF_PARENT_WINDOW), 0xCAFE0001u);
    EXPECT_EQ(Get32(a, OFF_PARENT_CAP_COUNT), 1u);
    EXPECT_EQ(std::memcmp(a.data() + OFF_PARENT_CAPS, sets, 24), 0);

    // A request without the window field reports 0.
    Message b = Send(Request(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, 57));
    // The window sent with MSG_OPENDSM is not carried over into this answer, and a body one byte
    // too short for the field does not make the close fail.
    EXPECT_EQ(Get32(b, OFF_PARENT_WINDOW), 0u);
}

TEST_F(ScannerTest, UserInterfaceAnswerEchoesTheWindowItReceived) {
    GoTo(4);
    // The window is an opaque number to the session: 0 and all bits set are accepted like any
    // other value.
    for (std::uint32_t window : {0u, 1u, 0x00010203u, 0xFFFFFFFFu}) {
        Message req = UiRequest(MSG_ENABLEDS, window);
        Message a = Send(req);
        ASSERT_EQ(a.size(), UI_MESSAGE_SIZE);
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_SUCCESS);
        EXPECT_EQ(Get32(a, OFF_UI_PARENT_WINDOW), window);
        // Not just the window: everything after the header has to come back as it was sent.
        EXPECT_EQ(std::memcmp(a.data() + DATA, req.data() + DATA, UI_MESSAGE_SIZE - DATA), 0);
        // Back to state 4, or the next pass would enable an enabled source and get a sequence
        // error.
        ExpectOk(UiRequest(MSG_DISABLEDS, window));
    }
}

TEST_F(ScannerTest, UserInterfaceWithoutItsWindowFieldIsABadValue) {
    GoTo(4);
    Message a = Send(UiRequest(MSG_ENABLEDS, 0, UI_MESSAGE_SIZE - 1));
    // A refused request of a known kind still gets its full answer layout, unlike an unknown
    // triplet, which gets the header alone.
    ASSERT_EQ(a.size(), UI_MESSAGE_SIZE);
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_BADVALUE);
    // A refused enable must not announce a page, or a notification would follow for a source that
    // is still in state 4.
    EXPECT_FALSE(lastXferReady);
    EXPECT_EQ(scanner.State(), STATE_DS_OPEN);
}

TEST_F(ScannerTest, UserSelectReturnsTheSourceAndTheWindow) {
    GoTo(3);
    Message req = Request(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, IDENTITY_MESSAGE_SIZE);
    Put32(req, OFF_USERSELECT_WINDOW, 0x00BEEF00);
    Message a = Send(req);
    ASSERT_EQ(a.size(), IDENTITY_ANSWER_SIZE);
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get32(a, OFF_USERSELECT_WINDOW), 0x00BEEF00u);
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data() + OFF_ID_NAME), SOURCE_PRODUCT_NAME);
    EXPECT_EQ(Get32(a, OFF_ID_GROUPS), 3u);  // DG_CONTROL | DG_IMAGE
    // Shorter than the window field: still a selection, window 0.
    Message b = Send(Request(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, IDENTITY_MESSAGE_SIZE - 1));
    EXPECT_EQ(Get16(b, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get32(b, OFF_USERSELECT_WINDOW), 0u);
    // Other identity answers carry no window.
    Message c = Send(Request(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, IDENTITY_MESSAGE_SIZE));
    EXPECT_EQ(Get32(c, OFF_USERSELECT_WINDOW), 0u);
}

TEST_F(ScannerTest, OpenSourceByName) {
    GoTo(3);
    Message other = Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE);
    // A name that matches no source gives TWCC_NODS. The state stays at 3, so the next open starts
    // from the same place.
    std::memcpy(other.data() + OFF_ID_NAME, "Some Camera", 11);
    Message a = Send(other);
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_NODS);
    EXPECT_EQ(scanner.State(), STATE_DSM_OPEN);

    Message ours = Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE);
    // sizeof minus 1 copies the name without its terminating zero. This works only while
    // SOURCE_PRODUCT_NAME is an array; for a pointer, sizeof would give the pointer's size.
    std::memcpy(ours.data() + OFF_ID_NAME, SOURCE_PRODUCT_NAME, sizeof SOURCE_PRODUCT_NAME - 1);
    Message b = Send(ours);
    EXPECT_EQ(Get16(b, OFF_RETURN_CODE), TWRC_SUCCESS);
    const std::uint32_t id = Get32(b, OFF_ID_ID);
    EXPECT_NE(id, 0u);
    // The source has to be closed first, as a second MSG_OPENDS in state 4 is a sequence error.
    ExpectOk(Request(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IDENTITY_MESSAGE_SIZE));
    // A new open gets a new id.
    Message c = Send(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
    EXPECT_NE(Get32(c, OFF_ID_ID), id);
}

TEST_F(ScannerTest, CapabilityRecords) {
    GoTo(4);
    // A FIX32 holds its whole part in the upper 16 bits, so 300 dpi is 300 * 65536 = 19660800. The
    // table compares these raw numbers.
    constexpr std::int32_t F = 65536;  // FIX32 one
    struct Case {
        std::uint16_t cap, itemType, conType, support;
        std::int32_t current, def;
        std::vector<std::int32_t> values;  // enumeration: items; range: minimum, maximum, step
    } cases[] = {
        {ICAP_PIXELTYPE, TWTY_UINT16, TWON_ENUMERATION, TWQC_ALL, TWPT_RGB, TWPT_RGB, {TWPT_GRAY, TWPT_RGB}},
        {ICAP_XRESOLUTION,
         TWTY_FIX32,
         TWON_ENUMERATION,
         TWQC_ALL,
         300 * F,
         300 * F,
         {75 * F, 100 * F, 150 * F, 200 * F, 300 * F, 600 * F}},
        {ICAP_YRESOLUTION,
         TWTY_FIX32,
         TWON_ENUMERATION,
         TWQC_ALL,
         300 * F,
         300 * F,
         {75 * F, 100 * F, 150 * F, 200 * F, 300 * F, 600 * F}},
        {ICAP_SUPPORTEDSIZES,
         TWTY_UINT16,
         TWON_ENUMERATION,
         TWQC_ALL,
         TWSS_A4,
         TWSS_A4,
         {TWSS_A4, TWSS_USLETTER, TWSS_A5}},
        {ICAP_XFERMECH, TWTY_UINT16, TWON_ENUMERATION, TWQC_ALL, TWSX_NATIVE, TWSX_NATIVE, {TWSX_NATIVE, TWSX_MEMORY}},
        {CAP_XFERCOUNT, TWTY_INT16, TWON_ONEVALUE, TWQC_ALL, 1, 1, {1}},
        {CAP_PAGESEED, TWTY_UINT32, TWON_RANGE, TWQC_ALL, 0x5EED, 0x5EED, {0, -1, 1}},
        {ICAP_PHYSICALWIDTH, TWTY_UINT32, TWON_ONEVALUE, TWQC_READ_ONLY, 2100, 2100, {2100}},
        {ICAP_PHYSICALHEIGHT, TWTY_UINT32, TWON_ONEVALUE, TWQC_READ_ONLY, 2970, 2970, {2970}},
        {ICAP_BITDEPTH, TWTY_UINT16, TWON_ONEVALUE, TWQC_READ_ONLY, 24, 24, {24}},
        {ICAP_COMPRESSION, TWTY_UINT16, TWON_ONEVALUE, TWQC_READ_ONLY, TWCP_NONE, TWCP_NONE, {TWCP_NONE}},
        {ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, TWQC_READ_ONLY, TWUN_INCHES, TWUN_INCHES, {TWUN_INCHES}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cap 0x" << std::hex << c.cap);
        // MSG_GET: the whole container.
        Message a = Send(CapRequest(MSG_GET, c.cap));
        ASSERT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_SUCCESS);
        Capability r = CapAnswer(a);
        // The answer ends exactly where the record ends, with no bytes after it.
        EXPECT_EQ(a.size(), DATA + CapRecordSize(r));
        EXPECT_EQ(r.cap, c.cap);
        EXPECT_EQ(r.itemType, c.itemType);
        EXPECT_EQ(r.conType, c.conType);
        EXPECT_EQ(r.support, c.support);
        // Has to come before the next lines, which read through the pointer.
        ASSERT_NE(CurrentItem(r), nullptr);
        EXPECT_EQ(CurrentItem(r)->number, c.current);
        EXPECT_EQ(DefaultItem(r)->number, c.def);
        // A range record has five items: minimum, maximum and step, which the table lists, then
        // the default and current values, which were compared above. Enumerations and single
        // values are compared item by item.
        const std::size_t listed = c.conType == TWON_RANGE ? 3 : c.values.size();
        ASSERT_EQ(r.items.size(), c.conType == TWON_RANGE ? 5 : c.values.size());
        // The maximum of CAP_PAGESEED appears as -1 because items are held as signed 32-bit
        // numbers; as a UINT32 it is 0xFFFFFFFF.
        for (std::size_t i = 0; i < listed; ++i) EXPECT_EQ(r.items[i].number, c.values[i]);
        // MSG_GETCURRENT and MSG_GETDEFAULT: one value of the same type.
        for (std::uint32_t msg : {MSG_GETCURRENT, MSG_GETDEFAULT}) {
            // Even an enumeration or a range is answered as a single value here, in the
            // capability's own item type.
            Capability one = CapAnswer(Send(CapRequest(msg, c.cap)));
            EXPECT_EQ(one.conType, TWON_ONEVALUE);
            EXPECT_EQ(one.itemType, c.itemType);
            ASSERT_EQ(one.items.size(), 1u);
            EXPECT_EQ(one.items[0].number, msg == MSG_GETCURRENT ? c.current : c.def);
        }
        // MSG_QUERYSUPPORT: the TWQC flags as one INT32.
        Capability q = CapAnswer(Send(CapRequest(MSG_QUERYSUPPORT, c.cap)));
        // The flags have a type of their own, whatever the item type of the capability is.
        EXPECT_EQ(q.itemType, TWTY_INT32);
        ASSERT_EQ(q.items.size(), 1u);
        EXPECT_EQ(q.items[0].number, c.support);
    }
    // For an unknown id MSG_GET fails, yet the answer still names the id that was asked for.
    // MSG_QUERYSUPPORT succeeds for the same id and reports 0.
    Message a = Send(CapRequest(MSG_GET, 0x1234));
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_CAPUNSUPPORTED);
    EXPECT_EQ(Get16(a, OFF_CAP_CAP), 0x1234);
    // An unsupported capability takes no message.
    Capability q = CapAnswer(Send(CapRequest(MSG_QUERYSUPPORT, 0x1234)));
    ASSERT_EQ(q.items.size(), 1u);
    EXPECT_EQ(q.items[0].number, 0);
}

TEST_F(ScannerTest, SupportedCapsListsEveryCapabilityThatAnswers) {
    GoTo(4);
    Capability list = CapAnswer(Send(CapRequest(MSG_GET, CAP_SUPPORTEDCAPS)));
    EXPECT_EQ(list.conType, TWON_ARRAY);
    EXPECT_EQ(list.itemType, TWTY_UINT16);
    EXPECT_GE(list.items.size(), 10u);
    // Feeding every listed id back to MSG_GET ties the list to the records: an id added to the
    // list without a record behind it fails here.
    for (const CapItem& i : list.items) {
        Message a = Send(CapRequest(MSG_GET, static_cast<std::uint16_t>(i.number)));
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_SUCCESS) << "cap 0x" << std::hex << i.number;
    }
    // The list itself is known but cannot be set, which is a bad operation and not an unsupported
    // capability.
    EXPECT_EQ(AnswerCondition(Send(CapRequest(MSG_SET, CAP_SUPPORTEDCAPS, 1)).data()), TWCC_CAPBADOPERATION);
}

TEST_F(ScannerTest, CapabilitySetChecksValues) {
    GoTo(4);
    // The value goes in as sent, while currentAfter is the raw number held afterwards: 150 for a
    // resolution becomes 150 << 16 = 9830400. A refused value leaves the earlier one, so 151 still
    // shows 150 dpi. CAP_XFERCOUNT is an INT16: 0x8000 is past its top of 32767 and is refused,
    // while all bits set reads as -1.
    struct Case {
        std::uint16_t cap;
        std::uint32_t value;
        std::uint16_t cc;
        std::uint32_t currentAfter;
    } cases[] = {
        {ICAP_PIXELTYPE, TWPT_GRAY, TWCC_SUCCESS, TWPT_GRAY},
        {ICAP_PIXELTYPE, 0, TWCC_BADVALUE, TWPT_GRAY},
        // Whole numbers for a FIX32 capability are taken as that many dpi.
        {ICAP_XRESOLUTION, 150, TWCC_SUCCESS, 150u << 16},
        {ICAP_XRESOLUTION, 151, TWCC_BADVALUE, 150u << 16},
        {ICAP_SUPPORTEDSIZES, TWSS_USLETTER, TWCC_SUCCESS, TWSS_USLETTER},
        {ICAP_SUPPORTEDSIZES, 2, TWCC_BADVALUE, TWSS_USLETTER},
        {ICAP_XFERMECH, 1, TWCC_BADVALUE, TWSX_NATIVE},  // file transfer
        {ICAP_XFERMECH, TWSX_MEMORY, TWCC_SUCCESS, TWSX_MEMORY},
        {ICAP_XFERMECH, TWSX_NATIVE, TWCC_SUCCESS, TWSX_NATIVE},
        {CAP_XFERCOUNT, 100, TWCC_SUCCESS, 100},
        {CAP_XFERCOUNT, 0, TWCC_BADVALUE, 100},
        {CAP_XFERCOUNT, 0x8000, TWCC_BADVALUE, 100},
        {CAP_XFERCOUNT, 0xFFFFFFFFu, TWCC_SUCCESS, 0xFFFFFFFFu},  // -1: as many as there are
        {CAP_PAGESEED, 0xFFFFFFFFu, TWCC_SUCCESS, 0xFFFFFFFFu},
        {ICAP_PHYSICALWIDTH, 2100, TWCC_CAPBADOPERATION, 2159},
        {ICAP_BITDEPTH, 8, TWCC_CAPBADOPERATION, 8},
        {0x4444, 1, TWCC_CAPUNSUPPORTED, 0},
    };
    // The cases share one session and their order counts. The physical width reads 2159 because US
    // Letter was set before it: 8.5 inches at 254 tenths of a millimetre each. The bit depth reads
    // 8 because the first case chose gray.
    for (const Case& c : cases) {
        Message a = Send(CapRequest(MSG_SET, c.cap, c.value));
        SCOPED_TRACE(::testing::Message() << "cap 0x" << std::hex << c.cap << " value " << c.value);
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE),
                  c.cc == TWCC_SUCCESS ? std::uint16_t{TWRC_SUCCESS} : std::uint16_t{TWRC_FAILURE});
        EXPECT_EQ(AnswerCondition(a.data()), c.cc);
        if (c.cc != TWCC_CAPUNSUPPORTED) {
            // CapCurrent is compared as unsigned, so a current value of -1 matches 0xFFFFFFFF.
            EXPECT_EQ(static_cast<std::uint32_t>(CapCurrent(a)), c.currentAfter);
        }
    }
    // A SET without its whole value is refused.
    for (std::uint32_t cut = 1; cut <= 4; ++cut) {
        const Message full = CapRequest(MSG_SET, ICAP_PIXELTYPE, TWPT_RGB);
        Message shortSet(full.begin(), full.end() - static_cast<std::ptrdiff_t>(cut));
        // The length field has to follow the cut. Otherwise the message would contradict its own
        // size, and the refusal would no longer show that the missing value was noticed.
        Put32(shortSet, OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(shortSet.size()));
        EXPECT_EQ(AnswerCondition(Send(shortSet).data()), TWCC_BADVALUE) << cut;
    }
    // A GET without the capability id too.
    EXPECT_EQ(AnswerCondition(Send(Request(DG_CONTROL, DAT_CAPABILITY, MSG_GET, 55)).data()), TWCC_BADVALUE);
    // RESET goes back to the default.
    Message r = Send(CapRequest(MSG_RESET, ICAP_PIXELTYPE));
    // The answer to MSG_RESET already carries the restored value. The table had left the pixel
    // type at gray.
    EXPECT_EQ(CapCurrent(r), TWPT_RGB);
    EXPECT_EQ(AnswerCondition(Send(CapRequest(MSG_RESET, ICAP_BITDEPTH)).data()), TWCC_CAPBADOPERATION);
}

TEST_F(ScannerTest, ImageInfoFollowsTheCapabilities) {
    GoTo(4);
    ExpectOk(CapRequest(MSG_SET, ICAP_PIXELTYPE, TWPT_GRAY));
    ExpectOk(CapRequest(MSG_SET, ICAP_XRESOLUTION, 150));
    ExpectOk(CapRequest(MSG_SET, ICAP_YRESOLUTION, 100));
    ExpectOk(CapRequest(MSG_SET, ICAP_SUPPORTEDSIZES, TWSS_USLETTER));
    ExpectOk(CapRequest(MSG_SET, CAP_PAGESEED, 4242));
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    // Called for its effect, the move to state 6.
    Bytes n = scanner.XferReadyNotification(7, 1);
    Message a = Send(Request(DG_IMAGE, DAT_IMAGEINFO, MSG_GET));
    ASSERT_EQ(a.size(), IMAGEINFO_ANSWER_SIZE);
    // Image info gives whole dots per inch, not FIX32 values. The two directions are set
    // differently so that swapped fields would show: 8.5 * 150 = 1275 across and 11 * 100 = 1100
    // down.
    EXPECT_EQ(Get32(a, OFF_INFO_XRES), 150u);
    EXPECT_EQ(Get32(a, OFF_INFO_YRES), 100u);
    EXPECT_EQ(Get32(a, OFF_INFO_WIDTH), 1275u);   // 8.5 in
    EXPECT_EQ(Get32(a, OFF_INFO_LENGTH), 1100u);  // 11 in
    // Gray is one sample of 8 bits, so bits per sample and bits per pixel agree.
    EXPECT_EQ(Get16(a, OFF_INFO_SAMPLES), 1);
    EXPECT_EQ(Get16(a, OFF_INFO_BITS_PER_SAMPLE), 8);
    EXPECT_EQ(Get16(a, OFF_INFO_BITS_PER_PIXEL), 8);
    EXPECT_EQ(Get16(a, OFF_INFO_PIXELTYPE), TWPT_GRAY);
    EXPECT_EQ(Get16(a, OFF_INFO_PLANAR), 0);
    EXPECT_EQ(Get16(a, OFF_INFO_COMPRESSION), 0);
    EXPECT_EQ(Get32(a, OFF_INFO_PAGE), 1u);
    EXPECT_EQ(Get32(a, OFF_INFO_SEED), 4242u);
}

// What a receiver does: regenerate the page from the answer's own fields
// and compare, and check the digest.
void ExpectVerifiablePage(const Message& a, std::uint32_t width, std::uint32_t height, std::uint16_t bpp,
                          std::uint32_t seed, std::uint32_t page) {
    // Stops here if the answer is too short for the fields read below. dibSize comes from the
    // answer itself and is checked against the real length before it bounds any read.
    ASSERT_GE(a.size(), XFER_ANSWER_HEAD_SIZE + BIH_BYTES);
    const std::uint32_t dibSize = Get32(a, OFF_XFER_DIB_SIZE);
    ASSERT_EQ(a.size(), XFER_ANSWER_HEAD_SIZE + dibSize);
    EXPECT_EQ(Get32(a, OFF_XFER_PAGE), page);
    EXPECT_EQ(Get32(a, OFF_XFER_SEED), seed);
    EXPECT_EQ(Get32(a, OFF_XFER_RESERVED), 0u);
    const std::uint8_t* dib = a.data() + OFF_XFER_DIB;
    // The digest covers the bitmap, its header and its pixels, but not the answer's own head.
    EXPECT_EQ(Get64(a, OFF_XFER_DIGEST), Fnv1a64(dib, dibSize));
    EXPECT_EQ(LoadU32(dib + BIH_WIDTH), width);
    EXPECT_EQ(LoadU32(dib + BIH_HEIGHT), height);
    EXPECT_EQ(LoadU16(dib + BIH_BITCOUNT), bpp);
    GeneratedPage s;
    s.width = width;
    s.height = height;
    s.bitsPerPixel = bpp;
    // The bitmap stores pixels per metre, so this turns them back into dpi, rounded to nearest.
    // 300 dpi is stored as 11811: 11811 * 254 = 2999994, plus 5000 and divided by 10000 gives 300,
    // where plain division would give 299. The vertical value is taken from the horizontal one, so
    // this helper fits only pages with equal resolutions.
    s.xDpi = s.yDpi =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(LoadU32(dib + BIH_XPELS)) * 254 + 5000) / 10000);
    s.seed = seed;
    s.page = page;
    std::vector<std::uint8_t> again(DibSize(s));
    // Equal sizes are required before memcmp, which reads dibSize bytes from both buffers.
    ASSERT_EQ(again.size(), dibSize);
    ASSERT_TRUE(GeneratePage(s, again.data(), again.size()));
    EXPECT_EQ(std::memcmp(again.data(), dib, dibSize), 0);
}

TEST_F(ScannerTest, NativeTransferOfTheDefaultPage) {
    GoTo(6);
    Message a = Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_XFERDONE);
    // Sizes are rounded to the nearest pixel: 2100 / 254 * 300 = 2480.3 gives 2480 and 2970 / 254
    // * 300 = 3507.9 gives 3508.
    ExpectVerifiablePage(a, 2480, 3508, 24, 0x5EED, 1);  // A4 at 300 dpi
}

TEST_F(ScannerTest, MemoryTransferInStripsOfWholeRows) {
    GoTo(4);
    // The transfer mechanism has to be chosen in state 4, before the source is enabled.
    ExpectOk(CapRequest(MSG_SET, ICAP_XFERMECH, TWSX_MEMORY, TWTY_UINT16));
    ExpectOk(CapRequest(MSG_SET, ICAP_XRESOLUTION, 75));
    ExpectOk(CapRequest(MSG_SET, ICAP_YRESOLUTION, 75));
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    Bytes n = scanner.XferReadyNotification(7, 1);
    Message setup = Send(Request(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET));
    ASSERT_EQ(setup.size(), SETUPMEM_ANSWER_SIZE);
    EXPECT_EQ(Get32(setup, OFF_SETUPMEM_MIN), 620u * 3);  // one row
    EXPECT_GE(Get32(setup, OFF_SETUPMEM_PREFERRED), Get32(setup, OFF_SETUPMEM_MIN));
    // A native transfer is not what was negotiated.
    EXPECT_EQ(AnswerCondition(Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET)).data()), TWCC_SEQERROR);
    // Strips of at most 10000 bytes: 5 rows of 1860 bytes each.
    std::vector<std::uint8_t> rows;
    std::uint32_t strips = 0;
    // One request fetches one strip. TWRC_SUCCESS means more rows follow and TWRC_XFERDONE marks
    // the last strip, which carries rows too and so is stored before the loop ends.
    for (;;) {
        Message req = Request(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, DATA + 4);
        Put32(req, OFF_MEMREQ_SIZE, 10000);
        Message a = Send(req);
        ASSERT_GE(a.size(), MEM_ANSWER_HEAD_SIZE);
        const std::uint16_t rc = Get16(a, OFF_RETURN_CODE);
        ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << AnswerCondition(a.data());
        EXPECT_EQ(Get32(a, OFF_MEM_BYTESPERROW), 1860u);
        EXPECT_EQ(Get32(a, OFF_MEM_COLUMNS), 620u);
        // The offset has to equal the rows collected so far, so a lost or repeated strip shows at
        // once.
        EXPECT_EQ(Get32(a, OFF_MEM_YOFFSET), rows.size() / 1860);
        EXPECT_LE(Get32(a, OFF_MEM_BYTESWRITTEN), 10000u);
        EXPECT_EQ(Get32(a, OFF_MEM_BYTESWRITTEN), Get32(a, OFF_MEM_ROWS) * 1860u);
        EXPECT_EQ(a.size(), MEM_ANSWER_HEAD_SIZE + Get32(a, OFF_MEM_BYTESWRITTEN));
        rows.insert(rows.end(), a.begin() + OFF_MEM_DATA, a.end());
        // The first strip already moves the session to state 7, and it stays there through the
        // last one until MSG_ENDXFER.
        EXPECT_EQ(scanner.State(), STATE_XFERRING);
        ++strips;
        if (rc == TWRC_XFERDONE) break;
        // Ends the test if the session never reports the last strip.
        ASSERT_LT(strips, 1000u);
    }
    // Rounded up: 175 strips of 5 rows make 875, and one more brings the remaining 2, so 176 in
    // all.
    EXPECT_EQ(strips, (877u + 4) / 5);
    ASSERT_EQ(rows.size(), 1860u * 877);
    // The rows are the generated page's, top row first, in RGB order.
    GeneratedPage s;
    s.width = 620;
    s.height = 877;
    s.xDpi = s.yDpi = 75;
    s.seed = 0x5EED;
    s.page = 1;
    std::vector<std::uint8_t> dib(DibSize(s));
    ASSERT_TRUE(GeneratePage(s, dib.data(), dib.size()));
    const std::uint32_t stride = DibRowBytes(620, 24);
    // The bitmap stores its bottom row first and its colours as blue, green, red. Strip row y is
    // therefore bitmap row 876 - y, and channel c is byte 2 - c. Differences are summed and
    // checked once instead of once for each of the 1631220 bytes.
    std::size_t diff = 0;
    for (std::uint32_t y = 0; y < 877; ++y)
        for (std::uint32_t x = 0; x < 620; ++x)
            for (int c = 0; c < 3; ++c)
                diff += rows[y * 1860 + x * 3 + c] != dib[BIH_BYTES + (876 - y) * stride + x * 3 + (2 - c)];
    EXPECT_EQ(diff, 0u);
    // No strip after the last one.
    EXPECT_EQ(AnswerCondition(Send(Request(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET)).data()), TWCC_SEQERROR);
    ExpectOk(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(scanner.State(), STATE_DS_ENABLED);
}

TEST_F(ScannerTest, ShortRequestsAreBadValuesAndChangeNothing) {
    GoTo(4);
    Message layout = Request(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, LAYOUT_MESSAGE_SIZE - 1);
    Message cap = CapRequest(MSG_SET, ICAP_PIXELTYPE, TWPT_GRAY, TWTY_UINT16);
    std::vector<Message> cases;
    cases.push_back(layout);
    // Cuts the body back byte by byte; the last pass leaves nothing but the header.
    for (std::size_t cut = 1; cut <= cap.size() - DATA; ++cut) {
        Message m(cap.begin(), cap.end() - static_cast<std::ptrdiff_t>(cut));
        Put32(m, OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(m.size()));
        cases.push_back(m);
    }
    cases.push_back(UiRequest(MSG_ENABLEDS, 1, UI_MESSAGE_SIZE - 4));
    for (const Message& m : cases) {
        Message a = Send(m);
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE) << m.size();
        EXPECT_EQ(AnswerCondition(a.data()), TWCC_BADVALUE) << m.size();
        EXPECT_EQ(scanner.State(), STATE_DS_OPEN);
    }
    // All the cut messages asked for gray. The default still being in force shows that none was
    // applied in part.
    EXPECT_EQ(CapCurrent(Send(CapRequest(MSG_GET, ICAP_PIXELTYPE))), TWPT_RGB);
}

TEST_F(ScannerTest, ImageLayoutIsThePaperInInches) {
    GoTo(4);
    Message a = Send(Request(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET));
    ASSERT_EQ(a.size(), LAYOUT_MESSAGE_SIZE);
    // The frame holds left, top, right and bottom as four FIX32 values, so right is at 8 and
    // bottom at 12. The paper is kept in tenths of a millimetre: 2100 / 254 = 8.268 inches, about
    // 541833 as a FIX32.
    EXPECT_EQ(LoadFix32(a.data() + OFF_LAYOUT_FRAME + 8), FixFromRatio(2100, 254));
    EXPECT_EQ(LoadFix32(a.data() + OFF_LAYOUT_FRAME + 12), FixFromRatio(2970, 254));
    // The same frame is taken; another is not (the paper size sets it).
    Message same = Request(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, LAYOUT_MESSAGE_SIZE);
    // Copying the whole body of the answer gives a frame equal to the last bit, so rounding plays
    // no part in its acceptance.
    std::copy(a.begin() + DATA, a.end(), same.begin() + DATA);
    ExpectOk(same);
    // Moves the right edge to one inch, 65536 as a FIX32, which matches no longer the paper.
    StoreFix32(same.data() + OFF_LAYOUT_FRAME + 8, 65536);
    EXPECT_EQ(AnswerCondition(Send(same).data()), TWCC_BADVALUE);
}

// The rows of a generated page at 75 dpi, top row first, in RGB order.
std::vector<std::uint8_t> PageRowsRgb(std::uint32_t page) {
    GeneratedPage s;
    s.width = 620;
    s.height = 877;
    s.xDpi = s.yDpi = 75;
    s.seed = 0x5EED;
    s.page = page;
    std::vector<std::uint8_t> dib(DibSize(s));
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(GeneratePage(s, dib.data(), dib.size()));
    const std::uint32_t stride = DibRowBytes(620, 24);
    std::vector<std::uint8_t> rows(1860u * 877);
    // Turns the bitmap's bottom-up, blue-first layout into that of the strips: row 0 here is
    // bitmap row 876, and the first byte of a pixel is the third one there.
    for (std::uint32_t y = 0; y < 877; ++y)
        for (std::uint32_t x = 0; x < 620; ++x)
            for (int c = 0; c < 3; ++c)
                rows[y * 1860 + x * 3 + c] = dib[BIH_BYTES + (876 - y) * stride + x * 3 + (2 - c)];
    return rows;
}

// At a committed compression level the strips travel compressed; the next
// strip is made while the last is written, and a request for fewer bytes
// than it holds, or a page abandoned halfway, must lose or repeat no row.
TEST_F(ScannerTest, CompressedStripsOfChangingSizesAndAnAbandonedPage) {
    const std::uint8_t level1[24] = {3, 0, 0, 0, 1, 0, 1, 1};
    const Message caps = CapabilityMessage(level1);
    // Without this message the session sends plain rows, as the memory transfer test above relies
    // on. The elements of level1 without an initializer are zero.
    scanner.TakeCapabilityMessage(caps.data(), static_cast<std::uint32_t>(caps.size()));
    GoTo(4);
    ExpectOk(CapRequest(MSG_SET, ICAP_XFERMECH, TWSX_MEMORY, TWTY_UINT16));
    ExpectOk(CapRequest(MSG_SET, ICAP_XRESOLUTION, 75));
    ExpectOk(CapRequest(MSG_SET, ICAP_YRESOLUTION, 75));
    // Two pages, so that there is still one to fetch after the first is abandoned.
    ExpectOk(CapRequest(MSG_SET, CAP_XFERCOUNT, 2));
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    Bytes n = scanner.XferReadyNotification(7, 1);
    // Each strip restored as the server side restores it.
    auto strip = [&](std::uint32_t most, std::vector<std::uint8_t>* rows, std::uint16_t* rc) {
        Message req = Request(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, DATA + 4);
        Put32(req, OFF_MEMREQ_SIZE, most);
        Message sent = Send(req);
        ASSERT_GE(sent.size(), MEM_ANSWER_HEAD_SIZE);
        *rc = Get16(sent, OFF_RETURN_CODE);
        // Assertions in a lambda leave only the lambda. The callers see the outcome through rc and
        // rows.
        ASSERT_TRUE(*rc == TWRC_SUCCESS || *rc == TWRC_XFERDONE) << AnswerCondition(sent.data());
        EXPECT_EQ(Get16(sent, OFF_MEM_COMPRESSION), MEM_COMPRESSION_ENCODED);
        const Message a = Restored(sent, true);
        ASSERT_GE(a.size(), MEM_ANSWER_HEAD_SIZE);
        // The limit applies to the restored rows, which are what the requester's buffer has to
        // hold, and not to the compressed bytes that travel.
        EXPECT_LE(Get32(a, OFF_MEM_BYTESWRITTEN), most);
        EXPECT_EQ(Get32(a, OFF_MEM_YOFFSET), rows->size() / 1860);
        EXPECT_EQ(Get16(a, OFF_MEM_COMPRESSION), TWCP_NONE);
        rows->insert(rows->end(), a.begin() + OFF_MEM_DATA, a.end());
    };
    // Page 1: abandoned after three strips: 53 rows; 10, as the strip made
    // ahead holds more than the request takes; 10 again, as the strip made
    // ahead for that request fits the next one too.
    std::vector<std::uint8_t> rows;
    std::uint16_t rc = 0;
    // 100000 bytes hold 53 rows of 1860 (98580) and 20000 hold 10 (18600). The third request has
    // room for 53 again but gets the 10 rows already made. A strip may therefore be smaller than
    // asked for, but never larger.
    for (std::uint32_t most : {100000u, 20000u, 100000u}) {
        strip(most, &rows, &rc);
        ASSERT_EQ(rc, TWRC_SUCCESS);
    }
    const std::vector<std::uint8_t> first = PageRowsRgb(1);
    ASSERT_EQ(rows.size(), 1860u * (53 + 10 + 10));
    // Compares only the 73 rows received, so rows is the shorter range and has to come first.
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), first.begin()));
    // Ending the page early drops its remaining rows, including a strip made ahead. One page is
    // left, so the state is 6 and no new notification is needed.
    ExpectOk(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(scanner.State(), STATE_XFER_READY);
    // Page 2, whole, in strips that grow, shrink and come back.
    rows.clear();
    const std::uint32_t sizes[] = {1860, 50000, 9000, 262144, 4000, 0};
    // rc still holds TWRC_SUCCESS from page 1, which lets the loop start. The six sizes repeat
    // until the page is done.
    for (std::size_t i = 0; rc != TWRC_XFERDONE; ++i) {
        // The 0 entry stands for 262144, so that size comes up twice in each round. The smallest,
        // 1860, is exactly one row.
        strip(sizes[i % 6] ? sizes[i % 6] : 262144, &rows, &rc);
        ASSERT_LT(i, 1000u);
    }
    // Any row of page 1 left over from a strip made ahead would show up here.
    EXPECT_EQ(rows, PageRowsRgb(2));
    ExpectOk(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(scanner.State(), STATE_DS_ENABLED);
}

TEST_F(ScannerTest, SeveralPagesInOneEnable) {
    GoTo(4);
    ExpectOk(CapRequest(MSG_SET, CAP_XFERCOUNT, 3));
    ExpectOk(CapRequest(MSG_SET, ICAP_XRESOLUTION, 75));
    ExpectOk(CapRequest(MSG_SET, ICAP_YRESOLUTION, 75));
    ExpectOk(CapRequest(MSG_SET, ICAP_PIXELTYPE, TWPT_GRAY));
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    Bytes n = scanner.XferReadyNotification(7, 1);
    ASSERT_EQ(n.size(), NOTIFY_MESSAGE_SIZE);
    // The notification announces all pages of this enable, not just the next one.
    EXPECT_EQ(LoadU32(n.data() + OFF_NOTIFY_PENDING), 3u);
    std::uint64_t lastDigest = 0;
    for (std::uint32_t page = 1; page <= 3; ++page) {
        Message a = Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
        EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_XFERDONE);
        ExpectVerifiablePage(a, 620, 877, 8, 0x5EED, page);
        // The page number goes into the generated content, so pages with the same seed still
        // differ.
        EXPECT_NE(Get64(a, OFF_XFER_DIGEST), lastDigest);
        lastDigest = Get64(a, OFF_XFER_DIGEST);
        Message e = Send(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER));
        ASSERT_EQ(e.size(), PENDING_ANSWER_SIZE);
        // The count is what remains after the page just ended: 2, 1, then 0. Only at 0 does the
        // session fall back to state 5; before that the next page can be fetched without another
        // notification.
        EXPECT_EQ(Get32(e, OFF_PENDING_COUNT), 3 - page);
        EXPECT_EQ(Get32(e, OFF_PENDING_EOJ), 0u);
        EXPECT_EQ(scanner.State(), page < 3 ? STATE_XFER_READY : STATE_DS_ENABLED);
    }
    // The next enable goes on with page 4.
    ExpectOk(UiRequest(MSG_DISABLEDS, 1));
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    n = scanner.XferReadyNotification(7, 2);
    Message a = Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(Get32(a, OFF_XFER_PAGE), 4u);
}

TEST_F(ScannerTest, PendingTransfersGetAndReset) {
    GoTo(4);
    ExpectOk(CapRequest(MSG_SET, CAP_XFERCOUNT, 5));
    // Allowed before enabling, and 0 although the transfer count is already 5: pages become
    // pending only with MSG_ENABLEDS.
    Message g = Send(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET));
    EXPECT_EQ(Get32(g, OFF_PENDING_COUNT), 0u);
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    Bytes n = scanner.XferReadyNotification(7, 1);
    g = Send(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET));
    EXPECT_EQ(Get32(g, OFF_PENDING_COUNT), 5u);
    // Drops all five pages at once and returns to state 5 without a transfer. In state 7 the same
    // request is a sequence error.
    Message r = Send(Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET));
    EXPECT_EQ(Get16(r, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get32(r, OFF_PENDING_COUNT), 0u);
    EXPECT_EQ(scanner.State(), STATE_DS_ENABLED);
}

TEST_F(ScannerTest, XferReadyNotificationLayout) {
    GoTo(5);
    // The first argument becomes the subchannel and the second the sequence number. Two unlike
    // values would show if they were swapped.
    Bytes n = scanner.XferReadyNotification(0x11223344, 0x55);
    ASSERT_EQ(n.size(), NOTIFY_MESSAGE_SIZE);
    const std::uint8_t* m = n.data();
    EXPECT_EQ(PayloadLength(m), NOTIFY_MESSAGE_SIZE);
    EXPECT_EQ(PayloadSubchannel(m), 0x11223344u);
    EXPECT_EQ(PayloadSeqNum(m), 0x55u);
    EXPECT_EQ(PayloadMessageType(m), PA_NOTIFY);
    EXPECT_TRUE(IsTriplet(m, DG_CONTROL, DAT_NULL, MSG_XFERREADY));
    EXPECT_EQ(PayloadReturnCode(m), TWRC_SUCCESS);
    // The notification carries the state it has just brought about, 6, and not the 5 it was made
    // in.
    EXPECT_EQ(AnswerState(m), STATE_XFER_READY);
    EXPECT_EQ(LoadU32(m + OFF_NOTIFY_SOURCE), 1u);
    EXPECT_EQ(LoadU32(m + OFF_NOTIFY_PENDING), 1u);
}

TEST_F(ScannerTest, StatusReportsThePreviousCondition) {
    // The session is still in state 2, so this fails and leaves a condition behind for the status
    // request.
    Message bad = Send(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS));
    EXPECT_EQ(AnswerCondition(bad.data()), TWCC_SEQERROR);
    Message s = Send(Request(DG_CONTROL, DAT_STATUS, MSG_GET));
    ASSERT_EQ(s.size(), STATUS_ANSWER_SIZE);
    // The status request itself succeeds, even in state 2. The earlier failure is in its body, not
    // in its return code.
    EXPECT_EQ(Get16(s, OFF_RETURN_CODE), TWRC_SUCCESS);
    EXPECT_EQ(Get16(s, OFF_STATUS_CONDITION), TWCC_SEQERROR);
    // A successful request replaces the stored condition, so the next status no longer shows the
    // old error.
    ExpectOk(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM));
    s = Send(Request(DG_CONTROL, DAT_STATUS, MSG_GET));
    EXPECT_EQ(Get16(s, OFF_STATUS_CONDITION), TWCC_SUCCESS);
}

TEST_F(ScannerTest, NoMemoryForThePageFailsTheTransferAndKeepsThePage) {
    GoTo(6);
    // Armed only after GoTo, because its requests could otherwise use up the failure. It strikes
    // once, which is why the second transfer below goes through.
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Message a = Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
    // The failure is still answered, with the transfer head and no bitmap behind it. The state
    // stays at 6 because the page was not delivered.
    ASSERT_EQ(a.size(), XFER_ANSWER_HEAD_SIZE);
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_LOWMEMORY);
    EXPECT_EQ(Get32(a, OFF_XFER_DIB_SIZE), 0u);
    EXPECT_EQ(scanner.State(), STATE_XFER_READY);
    // The page is still there for the next try.
    Message b = Send(Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(Get16(b, OFF_RETURN_CODE), TWRC_XFERDONE);
    EXPECT_EQ(Get32(b, OFF_XFER_PAGE), 1u);
}

TEST_F(ScannerTest, NoMemoryForAnAnswerLeavesTheStateAlone) {
    GoTo(4);
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Message a = Send(UiRequest(MSG_ENABLEDS, 1));
    // Without memory for the full user interface answer, the bare header reports the failure.
    ASSERT_EQ(a.size(), TWAIN_HEADER_SIZE);
    EXPECT_EQ(Get16(a, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(a.data()), TWCC_LOWMEMORY);
    EXPECT_FALSE(lastXferReady);
    // The source must not be enabled when its answer cannot be made, or the application would see
    // a failure while the session waits in state 5. The retry below would then be a sequence
    // error.
    EXPECT_EQ(scanner.State(), STATE_DS_OPEN);
    ExpectOk(UiRequest(MSG_ENABLEDS, 1));
    EXPECT_TRUE(lastXferReady);
}

}  // namespace
}  // namespace orvan::refproxy

namespace orvan::refproxy {
namespace {

// The resolutions a scanner is made with are what it offers in both
// directions; a list it cannot offer leaves it with its own.
TEST(VirtualResolutionsTest, GivenListsAreOfferedAndUnusableOnesFallBack) {
    auto list = [](std::initializer_list<std::uint32_t> dpi, std::uint32_t byDefault) {
        VirtualResolutions r;
        // The count is the true length of the list even if it is more than dpi can hold. The loop
        // below stores only the first kMax values.
        r.count = static_cast<std::uint32_t>(dpi.size());
        std::uint32_t i = 0;
        for (std::uint32_t d : dpi)
            if (i < VirtualResolutions::kMax) r.dpi[i++] = d;
        r.byDefault = byDefault;
        return r;
    };
    // The scanner's own list, with 300 as its default, which each unusable list has to fall back
    // to as a whole: {0, 8} does not become {8}.
    const std::vector<std::int32_t> own = {75, 100, 150, 200, 300, 600};
    // Why the lists are refused: 5 is not in {2, 3}, an empty list offers nothing, 0 dpi gives no
    // page, and 40000 is above 32767, the largest whole number a signed FIX32 holds.
    struct Case {
        const char* what;
        VirtualResolutions given;
        std::vector<std::int32_t> offered;
        std::int32_t byDefault;
    } cases[] = {
        {"tiny", list({2, 3, 4, 6, 8, 16}, 8), {2, 3, 4, 6, 8, 16}, 8},
        {"one", list({50}, 50), {50}, 50},
        {"default not listed", list({2, 3}, 5), own, 300},
        {"empty", list({}, 0), own, 300},
        {"zero dpi", list({0, 8}, 8), own, 300},
        {"beyond a FIX32", list({8, 40000}, 8), own, 300},
        {"too many", list({1, 2, 3, 4, 5, 6, 7, 8, 9}, 1), own, 300},
    };
    // Sets the count just past the limit, whatever kMax is. The index has to stay that of the last
    // case, so a row added or moved above it must change it too.
    cases[6].given.count = VirtualResolutions::kMax + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualCaps caps(1, c.given);
        for (std::uint16_t cap : {ICAP_XRESOLUTION, ICAP_YRESOLUTION}) {
            twain::Capability record;
            ASSERT_EQ(caps.Describe(cap, &record), TWCC_SUCCESS);
            std::vector<std::int32_t> offered;
            for (const twain::CapItem& i : record.items) offered.push_back(FixToWhole(i.number));
            EXPECT_EQ(offered, c.offered);
            // at() throws for an index outside the list, where [] would read past its end.
            EXPECT_EQ(FixToWhole(record.items.at(record.defaultIndex).number), c.byDefault);
            EXPECT_EQ(record.currentIndex, record.defaultIndex);
        }
        EXPECT_EQ(caps.XResolution(), static_cast<std::uint32_t>(c.byDefault));
        EXPECT_EQ(caps.Set(ICAP_YRESOLUTION, FixFromWhole(c.offered.front())), TWCC_SUCCESS);
        EXPECT_EQ(caps.YResolution(), static_cast<std::uint32_t>(c.offered.front()));
        // One more than the largest resolution offered, such as 17 after 16 or 601 after 600, is
        // in none of the lists. Here values are passed as FIX32, not as whole numbers.
        EXPECT_EQ(caps.Set(ICAP_XRESOLUTION, FixFromWhole(c.offered.back() + 1)), TWCC_BADVALUE);
    }
}

}  // namespace
}  // namespace orvan::refproxy
