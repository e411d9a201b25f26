// Window-handle translation of requests, seen byte for byte in the refusals
// that come back to the server, and as a real proxy receives it.
#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

using Translation = ProxyHost;

// The three values differ from one another, so the window found in a message tells which path put
// it there: the server's own value, the table's entry or the shared window.
constexpr std::uint32_t kServerWindow = 0x00010001;
constexpr std::uint32_t kLocalWindow = 0x00C0FFEE;
constexpr std::uint32_t kSharedWindow = 0x00005555;

// Per-window lookup. The nonzero entry for window 0 is there to be noticed: "ui window 0" expects
// 0, so a lookup of 0 would show up as 0x1234.
host::HostConfig TableHost() {
    host::HostConfig c;
    c.windowSwitch = 1;
    c.windows[kServerWindow] = kLocalWindow;
    // Window 0 is never looked up, whatever the table says.
    c.windows[0] = 0x1234;
    return c;
}

// One window for every request. The table entry is filled in all the same, so that a translation
// which consulted it despite switch 0 would give kLocalWindow instead of kSharedWindow and fail
// the case.
host::HostConfig SharedHost() {
    host::HostConfig c;
    c.windowSwitch = 0;
    c.sharedWindow = kSharedWindow;
    c.windows[kServerWindow] = kLocalWindow;
    return c;
}

// Where the host's windows come from.
enum class Windows {
    Table,       // class 66 switch 1: the "QELSRCC" table
    Shared,      // switch 0: one window for all
    QueryFails,  // the class-66 query fails: an answer of zeros
    NoTables,    // switch 1, but the host gives no library tables
};

host::HostConfig HostFor(Windows w) {
    switch (w) {
    case Windows::Shared: return SharedHost();
    case Windows::QueryFails: {
        // Starting from the shared host leaves a nonzero shared window and a nonzero table entry
        // behind the failing query. The expected 0 can then come from neither of them.
        host::HostConfig c = SharedHost();
        c.classStatus[INFO_CLASS_WINDOW] = 1;
        return c;
    }
    case Windows::NoTables: {
        // The table still maps kServerWindow here, but with no library directory it can't be
        // reached, so the cases expect 0 and not the server's value left in place.
        host::HostConfig c = TableHost();
        c.noLibraryDirectory = true;
        return c;
    }
    default: return TableHost();
    }
}

// One row of the table test: the host and committed cap4 to start with, the request to send, and
// the one 32-bit field that may differ when it comes back. A field of 0 means the request must
// return with its window untouched, which is not the same as an expected value of 0, where the
// window is overwritten with zero.
struct Case {
    const char* name;
    Windows windows;
    std::uint8_t cap4;  // committed
    Bytes request;
    std::size_t field;  // 0: nothing may change
    std::uint32_t expected;
};

// Subchannel 50 and sequence number 1 are fixed because the table test waits for exactly that
// answer. A size other than the default makes the short and overlong requests.
Bytes Ui(std::uint32_t msg, std::uint32_t window, std::uint32_t size = UI_MESSAGE_SIZE) {
    return UiRequest(50, 1, msg, window, size);
}
Bytes Id(std::uint32_t msg, std::uint32_t window, std::uint32_t size = IDENTITY_MESSAGE_SIZE) {
    return IdentityRequest(50, 1, msg, window, size);
}

// The rows pin down when a window is replaced. A user-interface request is translated for every
// message tried and with cap4 0 too, from 66 bytes up; at 65 it stays as sent. An identity request
// is translated only for MSG_USERSELECT and only with a nonzero cap4 (1 and 7 are tried); at 109
// bytes it is left alone.
std::vector<Case> Cases() {
    const std::size_t ui = OFF_UI_PARENT_WINDOW, id = OFF_USERSELECT_WINDOW;
    Bytes imageUi = Ui(MSG_ENABLEDS, kServerWindow);
    // Only the data group changes, so the message keeps its size, type and window. The shared host
    // would replace even window 0, which makes an untouched field proof that the group was
    // checked.
    StoreU32(&imageUi[OFF_DG], DG_IMAGE);
    return {
        {"ui by table", Windows::Table, 1, Ui(MSG_ENABLEDS, kServerWindow), ui, kLocalWindow},
        {"ui any msg", Windows::Table, 0, Ui(0x0999, kServerWindow), ui, kLocalWindow},
        {"ui disable", Windows::Table, 0, Ui(MSG_DISABLEDS, kServerWindow), ui, kLocalWindow},
        {"ui unknown window", Windows::Table, 1, Ui(MSG_ENABLEDS, 0x00020002), ui, 0},
        {"ui window 0", Windows::Table, 1, Ui(MSG_ENABLEDS, 0), ui, 0},
        {"ui shared", Windows::Shared, 1, Ui(MSG_ENABLEDS, kServerWindow), ui, kSharedWindow},
        {"ui shared window 0", Windows::Shared, 1, Ui(MSG_ENABLEDS, 0), ui, kSharedWindow},
        {"ui of 66 bytes", Windows::Table, 1, Ui(MSG_ENABLEDS, kServerWindow, 66), ui, kLocalWindow},
        {"ui of 200 bytes", Windows::Table, 1, Ui(MSG_ENABLEDS, kServerWindow, 200), ui, kLocalWindow},
        {"ui of 65 bytes", Windows::Table, 1, Ui(MSG_ENABLEDS, kServerWindow, 65), 0, 0},
        {"ui of 62 bytes", Windows::Shared, 1, Ui(MSG_ENABLEDS, kServerWindow, 62), 0, 0},
        {"ui header only", Windows::Shared, 1, Ui(MSG_ENABLEDS, kServerWindow, 54), 0, 0},
        {"ui of another group", Windows::Shared, 1, imageUi, 0, 0},
        {"userselect cap4 1", Windows::Table, 1, Id(MSG_USERSELECT, kServerWindow), id, kLocalWindow},
        {"userselect cap4 7", Windows::Table, 7, Id(MSG_USERSELECT, kServerWindow), id, kLocalWindow},
        {"userselect shared", Windows::Shared, 1, Id(MSG_USERSELECT, kServerWindow), id, kSharedWindow},
        {"userselect cap4 0", Windows::Table, 0, Id(MSG_USERSELECT, kServerWindow), 0, 0},
        {"userselect cap4 0 shared", Windows::Shared, 0, Id(MSG_USERSELECT, kServerWindow), 0, 0},
        {"userselect of 109 bytes", Windows::Shared, 1, Id(MSG_USERSELECT, kServerWindow, 109), 0, 0},
        {"userselect of 300 bytes", Windows::Table, 1, Id(MSG_USERSELECT, kServerWindow, 300), id, kLocalWindow},
        {"identity getfirst", Windows::Shared, 1, Id(MSG_GETFIRST, kServerWindow), 0, 0},
        {"identity opends", Windows::Shared, 1, Id(MSG_OPENDS, kServerWindow), 0, 0},
        {"ui query fails", Windows::QueryFails, 1, Ui(MSG_ENABLEDS, kServerWindow), ui, 0},
        {"userselect query fails", Windows::QueryFails, 1, Id(MSG_USERSELECT, kServerWindow), id, 0},
        {"ui without tables", Windows::NoTables, 1, Ui(MSG_ENABLEDS, kServerWindow), ui, 0},
    };
}

// The refusal is the request as it was cached: translated on arrival.
TEST_F(Translation, TheRefusalShowsTheRequestAsTranslated) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        host::Capabilities commit;
        commit.cap4 = c.cap4;
        // Each row needs its own start, as the host's settings and the committed cap4 differ
        // between rows; the Stop at the end of the loop makes way for the next.
        Start(HostFor(c.windows), {}, commit);
        Bytes expected = c.request;
        // Only the window is patched in the copy, so the full comparison below also catches a
        // stray change elsewhere. For "ui by table" 0x00010001 becomes 0x00C0FFEE.
        if (c.field) StoreU32(&expected[c.field], c.expected);
        Send(c.request);
        Decide(ACCESS_REFUSED);
        auto a = WaitAnswer(50, 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, AnsweredInPlace(expected, TWRC_CANCEL));
        Stop();
    }
}

// The window is looked up when the request arrives, not when it is released.
TEST_F(Translation, TheWindowIsLookedUpOnArrival) {
    Start(TableHost());
    const Bytes request = Ui(MSG_ENABLEDS, kServerWindow);
    Send(request);
    // Table entry and switch both change between sending and the decision. A lookup made at
    // release would meet the new entry or take the shared-window path, while the refusal must
    // still show kLocalWindow.
    host().config().windows[kServerWindow] = 0x0BADBAD0;
    host().config().windowSwitch = 0;
    Decide(ACCESS_REFUSED);
    Bytes expected = request;
    StoreU32(&expected[OFF_UI_PARENT_WINDOW], kLocalWindow);
    auto a = WaitAnswer(50, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, AnsweredInPlace(expected, TWRC_CANCEL));
}

// The parameter is the cap4 value committed at start.
class TranslationByCap4 : public ProxyHost, public ::testing::WithParamInterface<std::uint8_t> {};

// The proxy echoes the windows it was given.
TEST_P(TranslationByCap4, TheProxyReceivesTheTranslatedWindows) {
    const std::uint8_t cap4 = GetParam();
    host::Capabilities commit;
    commit.cap4 = cap4;
    Start(TableHost(), {}, commit);
    const std::uint32_t sub = 60;
    OpenSession(sub, kServerWindow);

    const Bytes select = IdentityRequest(sub, NextSeq(), MSG_USERSELECT, kServerWindow);
    auto s = Ask(select);
    ASSERT_TRUE(s);
    ExpectAnswerTo(*s, select);
    EXPECT_EQ(PayloadReturnCode(s->data()), TWRC_SUCCESS);
    ASSERT_EQ(s->size(), IDENTITY_ANSWER_SIZE);
    // The echoed window is the one that reached the proxy: with cap4 0 the server's 0x00010001,
    // with cap4 1 the table's 0x00C0FFEE.
    EXPECT_EQ(LoadU32(&(*s)[OFF_ID_WINDOW]), cap4 ? kLocalWindow : kServerWindow);

    const Bytes ui = UiRequest(sub, NextSeq(), MSG_DISABLEDS, kServerWindow);
    auto u = Ask(ui);
    ASSERT_TRUE(u);
    ExpectAnswerTo(*u, ui);
    ASSERT_EQ(u->size(), UI_MESSAGE_SIZE);
    // The comparison starts at DATA, so offsets into this record have DATA subtracted. The window
    // is expected to be translated for both parameters, since cap4 doesn't govern user-interface
    // requests.
    Bytes record(ui.begin() + DATA, ui.end());
    StoreU32(&record[OFF_UI_WINDOW - DATA], kLocalWindow);
    EXPECT_EQ(Bytes(u->begin() + DATA, u->end()), record) << "the record as translated, and nothing else changed";

    // A request too short for the field reaches the proxy as it was sent.
    const Bytes shortUi = UiRequest(sub, NextSeq(), MSG_DISABLEDS, kServerWindow, 64);
    auto su = Ask(shortUi);
    ASSERT_TRUE(su);
    ExpectAnswerTo(*su, shortUi);
    EXPECT_EQ(AnswerCondition(su->data()), TWCC_BADVALUE);
    // The answer has full size although the request had 64 bytes, so only the bytes that were
    // sent, from DATA up to 64, can be compared. The size is asserted first because the next line
    // reads that far.
    ASSERT_EQ(su->size(), UI_MESSAGE_SIZE);
    EXPECT_EQ(Bytes(su->begin() + DATA, su->begin() + 64), Bytes(shortUi.begin() + DATA, shortUi.end()));
}

// 0 and 1 are the two sides of the MSG_USERSELECT rule; the table test above covers a larger value
// with 7.
INSTANTIATE_TEST_SUITE_P(Cap4, TranslationByCap4, ::testing::Values(std::uint8_t{0}, std::uint8_t{1}));

}  // namespace
}  // namespace orvan::test
