// The source-manager layer against wine's real source manager, with our
// test data source installed beside wine's own.
#include <thread>

#include "dsm_fixture.h"
#include "twain/twain_values.h"

namespace orvan::dsmtest {
namespace {

constexpr char kGphoto[] = "GPhoto2 Camera";

bool GphotoInstalled() {
    std::error_code ec;
    return fs::exists(TwainFolder() / "gphoto2.ds", ec);
}

std::int32_t Fix32(int whole) { return FixFromWhole(whole); }
// Item i of a container as a number; a failure when it has none.
std::int32_t Item(const Capability& c, std::size_t i) {
    if (i < c.items.size()) return c.items[i].number;
    ADD_FAILURE() << "no item " << i;
    return -1;
}

TEST_F(SourceManagerTest, ListsTheTestSourceAndWinesOwn) {
    // TWAINDSM.dll from the system folder when it is there (and then its
    // allocator), else the old manager's twain_32.dll.
    const std::string path = dsm.LibraryPath();
    if (UnderTwaindsm()) {
        EXPECT_EQ(path, (SystemFolder() / "TWAINDSM.dll").string());
        EXPECT_TRUE(dsm.UsesEntryPoints());
    } else {
        EXPECT_EQ(path, OldManagerPath().string());
        EXPECT_FALSE(dsm.UsesEntryPoints());
    }
    refproxy::Bytes ids;
    std::uint32_t n = 0;
    ASSERT_EQ(dsm.ListSources(&ids, &n).rc, TWRC_SUCCESS);
    const auto names = Names(ids, n);
    EXPECT_NE(std::find(names.begin(), names.end(), testsource::kProductName), names.end());
    if (GphotoInstalled()) {
        EXPECT_NE(std::find(names.begin(), names.end(), kGphoto), names.end());
    }
    // A second listing gives the same sources.
    refproxy::Bytes again;
    std::uint32_t m = 0;
    ASSERT_EQ(dsm.ListSources(&again, &m).rc, TWRC_SUCCESS);
    EXPECT_EQ(Names(again, m), names);
}

// Wine's source manager opens its first source for a name it does not know;
// the layer refuses the name first. Neither failure ends the session.
TEST_F(SourceManagerTest, UnknownNameAndCameraWithoutDeviceFailAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        TW_UINT16 cc;
    };
    std::vector<Case> cases = {{"No Such Scanner", TWCC_NODS}, {"", TWCC_NODS}};
    // gphoto2.ds lists its camera, but without one its MSG_OPENDS fails;
    // wine's source manager then reports an operation error. TWAINDSM
    // answers DAT_STATUS with success, which must not reach anyone: an
    // unknown cause.
    if (GphotoInstalled()) cases.push_back({kGphoto, UnderTwaindsm() ? TWCC_BUMMER : TWCC_OPERATIONERROR});
    for (const Case& c : cases) {
        Status s = dsm.OpenSource(c.name);
        EXPECT_EQ(s.rc, TWRC_FAILURE) << c.name;
        EXPECT_EQ(s.cc, c.cc) << c.name;
        EXPECT_EQ(dsm.State(), STATE_DSM_OPEN) << c.name;
    }
    OpenTestSource();
    EXPECT_STREQ(dsm.OpenSourceIdentity().ProductName, testsource::kProductName);
    EXPECT_EQ(dsm.CloseSource().rc, TWRC_SUCCESS);
    EXPECT_EQ(dsm.State(), STATE_DSM_OPEN);
}

// The source's own dialog over the host's window, pressed for real:
// tests/dsm/dialog_test.sh gives this program a display (Xvfb) and presses
// the button that ORVAN_DIALOG_PRESS names with xdotool. Scan makes the page
// ready and it arrives as the source made it; Cancel asks to be closed.
TEST_F(SourceManagerTest, SourcesDialogScansOrCancels) {
    const char* press = std::getenv("ORVAN_DIALOG_PRESS");
    if (!press) GTEST_SKIP() << "SKIPPED: run by tests/dsm/dialog_test.sh, which gives it a display and presses the dialog";
    const bool scan = std::string(press) == "Scan";
    HostWindow host;
    ASSERT_NE(host.window, platform::kNoHandle);
    OpenTestSource();
    SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32(50));
    ASSERT_EQ(dsm.EnableSource(true, false, host.window).rc, TWRC_SUCCESS);
    // The user takes their time: a minute, only so that a lost press fails.
    std::atomic<int>& note = scan ? notes.xferReady : notes.closeRequest;
    for (int i = 0; i < 6000 && note.load() == 0; ++i) platform::SleepMillis(10);
    ASSERT_EQ(note.load(), 1) << "the dialog's " << press << " did not reach us";
    if (scan) {
        ASSERT_EQ(dsm.State(), STATE_XFER_READY);
        refproxy::Bytes dib;
        ASSERT_EQ(dsm.NativeTransfer(&dib).rc, TWRC_XFERDONE);
        std::uint32_t w = 0, h = 0, ch = 0;
        const auto rows = DibRows(dib.data(), dib.size(), &w, &h, &ch);
        EXPECT_TRUE(rows == ExpectedRows(1, w, h, ch)) << "the page differs";
    } else {
        EXPECT_EQ(notes.xferReady.load(), 0);
        EXPECT_EQ(dsm.State(), STATE_DS_ENABLED);
    }
    EXPECT_EQ(dsm.CloseSource().rc, TWRC_SUCCESS);
}

// A TWAIN 2 source under a TWAIN 2 manager: its messages come through the
// callback we register, whether it says "ready" inside MSG_ENABLEDS or
// later from a thread of its own, and the page arrives as it made it.
TEST_F(SourceManagerTest, Twain2SourceSaysReadyThroughTheCallback) {
    if (!UnderTwaindsm()) GTEST_SKIP() << "SKIPPED under wine's manager: it has no callbacks and lists only sane.ds";
    struct Case {
        const char* what;
        bool later;
    } cases[] = {{"inside MSG_ENABLEDS", false}, {"from its own thread", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status s = dsm.OpenSource(testsource::kProductName2);
        ASSERT_EQ(s.rc, TWRC_SUCCESS) << "cc " << s.cc;
        EXPECT_TRUE(dsm.UsesCallback());
        SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32(50));
        if (c.later) SetOne(testsource::CAP_READYLATER, TWTY_BOOL, 1);
        EnableAndWaitReady();
        TW_IMAGEINFO info{};
        ASSERT_EQ(dsm.ImageInfo(&info).rc, TWRC_SUCCESS);
        refproxy::Bytes dib;
        ASSERT_EQ(dsm.NativeTransfer(&dib).rc, TWRC_XFERDONE);
        std::uint32_t w = 0, h = 0, ch = 0;
        const auto rows = DibRows(dib.data(), dib.size(), &w, &h, &ch);
        EXPECT_TRUE(rows == ExpectedRows(1, w, h, ch)) << "the page differs";
        EXPECT_EQ(dsm.CloseSource().rc, TWRC_SUCCESS);
    }
}

TEST_F(SourceManagerTest, NegotiatesEveryContainerKind) {
    OpenTestSource();
    Capability res;
    ASSERT_EQ(dsm.GetCapability(MSG_GET, ICAP_XRESOLUTION, &res).rc, TWRC_SUCCESS);
    EXPECT_EQ(res.conType, TWON_ENUMERATION);
    EXPECT_EQ(res.itemType, TWTY_FIX32);
    ASSERT_EQ(res.items.size(), 3u);
    EXPECT_EQ(Item(res, 0), Fix32(50));
    EXPECT_EQ(Item(res, 2), Fix32(100));
    EXPECT_EQ(res.currentIndex, 1u);

    // 80 dpi is not there: the source takes 75 and says so.
    SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32(80), TWRC_CHECKSTATUS);
    Capability cur;
    ASSERT_EQ(dsm.GetCapability(MSG_GETCURRENT, ICAP_XRESOLUTION, &cur).rc, TWRC_SUCCESS);
    EXPECT_EQ(cur.conType, TWON_ONEVALUE);
    EXPECT_EQ(Item(cur, 0), Fix32(75));

    SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY);
    Capability pixel;
    ASSERT_EQ(dsm.GetCapability(MSG_GETCURRENT, ICAP_PIXELTYPE, &pixel).rc, TWRC_SUCCESS);
    EXPECT_EQ(Item(pixel, 0), TWPT_GRAY);
    Capability reset;
    ASSERT_EQ(dsm.GetCapability(MSG_RESET, ICAP_PIXELTYPE, &reset).rc, TWRC_SUCCESS);
    EXPECT_EQ(Item(reset, 0), TWPT_RGB);

    Capability caps;
    ASSERT_EQ(dsm.GetCapability(MSG_GET, CAP_SUPPORTEDCAPS, &caps).rc, TWRC_SUCCESS);
    EXPECT_EQ(caps.conType, TWON_ARRAY);
    bool hasMech = false;
    for (std::size_t i = 0; i < caps.items.size(); ++i) hasMech = hasMech || Item(caps, i) == ICAP_XFERMECH;
    EXPECT_TRUE(hasMech);

    Capability support;
    ASSERT_EQ(dsm.GetCapability(MSG_QUERYSUPPORT, testsource::CAP_LASTPARENT, &support).rc, TWRC_SUCCESS);
    EXPECT_EQ(support.itemType, TWTY_INT32);
    EXPECT_EQ(Item(support, 0) & 0x2, 0);  // no MSG_SET

    Capability none;
    Status s = dsm.GetCapability(MSG_GET, 0x1234, &none);
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(s.cc, TWCC_CAPUNSUPPORTED);
    // A container that is not one goes no further than the layer.
    Capability bad = Capability::One(ICAP_PIXELTYPE, 0x77, CapItem::Of(1));
    s = dsm.SetCapability(bad);
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(s.cc, TWCC_BADVALUE);
}

struct ScanCase {
    const char* name;
    TW_UINT16 mech;
    TW_UINT16 pixelType;
    int resolution;
};

class ScanTest : public SourceManagerTest, public ::testing::WithParamInterface<ScanCase> {
protected:
    // One page by the chosen transfer, as ExpectedRows lays it out.
    std::vector<std::uint8_t> TransferPage(TW_UINT16 mech, std::uint32_t* w, std::uint32_t* h, std::uint32_t* ch) {
        TW_IMAGEINFO info{};
        EXPECT_EQ(dsm.ImageInfo(&info).rc, TWRC_SUCCESS);
        if (mech == TWSX_NATIVE) {
            refproxy::Bytes dib;
            Status s = dsm.NativeTransfer(&dib);
            EXPECT_EQ(s.rc, TWRC_XFERDONE) << "cc " << s.cc;
            if (dib.empty()) return {};
            auto rows = DibRows(dib.data(), dib.size(), w, h, ch);
            EXPECT_EQ(static_cast<std::int32_t>(*w), info.ImageWidth);
            EXPECT_EQ(static_cast<std::int32_t>(*h), info.ImageLength);
            return rows;
        }
        TW_SETUPMEMXFER setup{};
        EXPECT_EQ(dsm.SetupMemoryTransfer(&setup).rc, TWRC_SUCCESS);
        *w = static_cast<std::uint32_t>(info.ImageWidth);
        *h = static_cast<std::uint32_t>(info.ImageLength);
        *ch = static_cast<std::uint32_t>(info.SamplesPerPixel);
        std::vector<std::uint8_t> rows;
        for (int strips = 0; strips < 1000; ++strips) {
            TW_IMAGEMEMXFER x{};
            refproxy::Bytes strip;
            Status s = dsm.MemoryTransfer(setup.Preferred, &x, &strip);
            EXPECT_TRUE(s.rc == TWRC_SUCCESS || s.rc == TWRC_XFERDONE) << "rc " << s.rc << " cc " << s.cc;
            if (!s.ok()) break;
            EXPECT_EQ(x.YOffset * x.BytesPerRow, rows.size());
            EXPECT_EQ(strip.size(), x.BytesWritten);
            rows.insert(rows.end(), strip.data(), strip.data() + strip.size());
            if (s.rc == TWRC_XFERDONE) break;
        }
        return rows;
    }
};

TEST_P(ScanTest, ReceivesExactlyThePageTheSourceMade) {
    const ScanCase& c = GetParam();
    OpenTestSource();
    SetOne(ICAP_XFERMECH, TWTY_UINT16, c.mech);
    SetOne(ICAP_PIXELTYPE, TWTY_UINT16, c.pixelType);
    SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32(c.resolution));
    EnableAndWaitReady();

    std::uint32_t w = 0, h = 0, ch = 0;
    const auto rows = TransferPage(c.mech, &w, &h, &ch);
    EXPECT_EQ(w, testsource::kWidthInches * c.resolution);
    EXPECT_EQ(h, testsource::kHeightInches * c.resolution);
    EXPECT_EQ(ch, c.pixelType == TWPT_RGB ? 3u : 1u);
    EXPECT_TRUE(rows == ExpectedRows(1, w, h, ch)) << "the page differs";
    EXPECT_EQ(dsm.State(), STATE_XFERRING);

    TW_PENDINGXFERS pending{};
    ASSERT_EQ(dsm.PendingTransfers(MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);
    EXPECT_EQ(dsm.State(), STATE_DS_ENABLED);
    EXPECT_EQ(dsm.DisableSource().rc, TWRC_SUCCESS);
    EXPECT_EQ(dsm.State(), STATE_DS_OPEN);
    EXPECT_EQ(dsm.CloseSource().rc, TWRC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transfers, ScanTest,
                         ::testing::Values(ScanCase{"NativeColour", TWSX_NATIVE, TWPT_RGB, 75},
                                           ScanCase{"NativeGray", TWSX_NATIVE, TWPT_GRAY, 50},
                                           ScanCase{"MemoryColour", TWSX_MEMORY, TWPT_RGB, 100},
                                           ScanCase{"MemoryGray", TWSX_MEMORY, TWPT_GRAY, 75}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ScanTest, FeederBatchGivesEveryPageInTurn) {
    const ScanCase& c = GetParam();
    OpenTestSource();
    SetOne(ICAP_XFERMECH, TWTY_UINT16, c.mech);
    SetOne(ICAP_PIXELTYPE, TWTY_UINT16, c.pixelType);
    SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1);
    SetOne(CAP_XFERCOUNT, TWTY_INT16, -1);
    EnableAndWaitReady();
    for (std::uint32_t page = 1; page <= testsource::kFeederSheets; ++page) {
        ASSERT_EQ(dsm.State(), STATE_XFER_READY) << "page " << page;
        std::uint32_t w = 0, h = 0, ch = 0;
        const auto rows = TransferPage(c.mech, &w, &h, &ch);
        EXPECT_TRUE(rows == ExpectedRows(page, w, h, ch)) << "page " << page << " differs";
        TW_PENDINGXFERS pending{};
        ASSERT_EQ(dsm.PendingTransfers(MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
        EXPECT_EQ(pending.Count, testsource::kFeederSheets - page);
    }
    EXPECT_EQ(dsm.State(), STATE_DS_ENABLED);
    EXPECT_EQ(notes.xferReady.load(), 1);
}

// A jam on the second sheet: the first page arrives, the second fails with
// the source's condition code, and the batch can still be reset.
TEST_P(ScanTest, ScriptedFailureComesBackAsItsConditionCode) {
    const ScanCase& c = GetParam();
    OpenTestSource();
    SetOne(ICAP_XFERMECH, TWTY_UINT16, c.mech);
    SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1);
    SetOne(testsource::CAP_FAILPAGE, TWTY_INT32, 2);
    EnableAndWaitReady();
    std::uint32_t w = 0, h = 0, ch = 0;
    const auto first = TransferPage(c.mech, &w, &h, &ch);
    EXPECT_TRUE(first == ExpectedRows(1, w, h, ch));
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(dsm.PendingTransfers(MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
    ASSERT_EQ(dsm.State(), STATE_XFER_READY);

    Status s{};
    if (c.mech == TWSX_NATIVE) {
        refproxy::Bytes dib;
        s = dsm.NativeTransfer(&dib);
        EXPECT_TRUE(dib.empty());
    } else {
        TW_IMAGEMEMXFER x{};
        refproxy::Bytes strip;
        s = dsm.MemoryTransfer(4096, &x, &strip);
    }
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(s.cc, TWCC_PAPERJAM);
    EXPECT_EQ(dsm.State(), STATE_XFER_READY);
    ASSERT_EQ(dsm.PendingTransfers(MSG_RESET, &pending).rc, TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);
    EXPECT_EQ(dsm.State(), STATE_DS_ENABLED);
    EXPECT_EQ(dsm.DisableSource().rc, TWRC_SUCCESS);
}

TEST_F(SourceManagerTest, CloseRequestFromTheSourceBecomesANotification) {
    OpenTestSource();
    SetOne(testsource::CAP_CLOSEREQUEST, TWTY_BOOL, 1);
    ASSERT_EQ(dsm.EnableSource(false, false, platform::kNoHandle).rc, TWRC_SUCCESS);
    // It arrives later, through the message loop.
    ASSERT_TRUE(WaitFor(notes.closeRequest, 1));
    EXPECT_EQ(notes.xferReady.load(), 0);
    EXPECT_EQ(dsm.State(), STATE_DS_ENABLED);
    EXPECT_EQ(dsm.DisableSource().rc, TWRC_SUCCESS);
    EXPECT_EQ(dsm.CloseSource().rc, TWRC_SUCCESS);
}

// The source's dialogs open over the caller's window when it is one, and
// over ours otherwise.
TEST_F(SourceManagerTest, ParentWindowIsTheCallersWhenItIsAWindow) {
    platform::WindowThread* other = platform::WindowThreadStart(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    const platform::OsHandle callers = platform::WindowThreadWindow(other);
    struct Case {
        platform::OsHandle given, expected;
    };
    const Case cases[] = {{callers, callers}, {platform::kNoHandle, dsm.Window()}, {0x1234, dsm.Window()}};
    OpenTestSource();
    for (const Case& c : cases) {
        EnableAndWaitReady(c.given);
        TW_PENDINGXFERS pending{};
        ASSERT_EQ(dsm.PendingTransfers(MSG_RESET, &pending).rc, TWRC_SUCCESS);
        ASSERT_EQ(dsm.DisableSource().rc, TWRC_SUCCESS);
        Capability parent;
        ASSERT_EQ(dsm.GetCapability(MSG_GETCURRENT, testsource::CAP_LASTPARENT, &parent).rc, TWRC_SUCCESS);
        EXPECT_EQ(static_cast<TW_UINT32>(Item(parent, 0)), static_cast<TW_UINT32>(c.expected));
    }
    platform::WindowThreadStop(other);
}

// A source that says "ready" from a thread of its own while its parent is a
// window of another thread: wine's source manager posts the news where the
// loop does not run, and it comes through once a message of ours passes.
TEST_F(SourceManagerTest, ReadyFromAnotherThreadArrivesThroughTheLoop) {
    platform::WindowThread* other = platform::WindowThreadStart(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    OpenTestSource();
    SetOne(testsource::CAP_READYLATER, TWTY_BOOL, 1);
    EnableAndWaitReady(platform::WindowThreadWindow(other));
    refproxy::Bytes dib;
    EXPECT_EQ(dsm.NativeTransfer(&dib).rc, TWRC_XFERDONE);
    platform::WindowThreadStop(other);
}

TEST_F(SourceManagerTest, CallsOutOfSequenceNeverReachTheSource) {
    refproxy::Bytes dib;
    EXPECT_EQ(dsm.NativeTransfer(&dib).cc, TWCC_SEQERROR);  // no source
    OpenTestSource();
    EXPECT_EQ(dsm.NativeTransfer(&dib).cc, TWCC_SEQERROR);  // not enabled
    TW_IMAGEMEMXFER x{};
    refproxy::Bytes strip;
    EXPECT_EQ(dsm.MemoryTransfer(4096, &x, &strip).cc, TWCC_SEQERROR);
    EXPECT_EQ(dsm.MemoryTransfer(0, &x, &strip).cc, TWCC_BADVALUE);
    EXPECT_EQ(dsm.DisableSource().cc, TWCC_SEQERROR);
    EXPECT_EQ(dsm.OpenSource(testsource::kProductName).cc, TWCC_SEQERROR);  // one at a time
    EXPECT_EQ(dsm.State(), STATE_DS_OPEN);
    // A triplet the source does not take: its own condition code.
    TW_IMAGELAYOUT layout{};
    Status s = dsm.ImageLayout(MSG_GET, &layout);
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(s.cc, TWCC_BADPROTOCOL);
    EXPECT_EQ(dsm.ImageLayout(MSG_ENDXFER, &layout).cc, TWCC_BADPROTOCOL);  // refused before the source
}

// Callers on several threads: the source sees one.
TEST_F(SourceManagerTest, EveryCallReachesTheSourceFromOneThread) {
    OpenTestSource();
    SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY);
    // This build's test framework is not thread-safe: the other thread only
    // calls, and the checks come after it.
    Status set{}, enable{};
    std::thread other([&] {
        set = dsm.SetCapability(Capability::One(ICAP_PIXELTYPE, TWTY_UINT16, CapItem::Of(TWPT_RGB)));
        enable = dsm.EnableSource(false, false, platform::kNoHandle);
    });
    other.join();
    EXPECT_EQ(set.rc, TWRC_SUCCESS);
    ASSERT_EQ(enable.rc, TWRC_SUCCESS);
    ASSERT_TRUE(WaitFor(notes.xferReady, 1));
    refproxy::Bytes dib;
    EXPECT_EQ(dsm.NativeTransfer(&dib).rc, TWRC_XFERDONE);
    Capability threads;
    ASSERT_EQ(dsm.GetCapability(MSG_GETCURRENT, testsource::CAP_CALLTHREADS, &threads).rc, TWRC_SUCCESS);
    EXPECT_EQ(Item(threads, 0), 1);
}

// What the layer cannot make fails as TWAIN failures, and the session goes on.
TEST_F(SourceManagerTest, ResourcesRefusedAreConditionCodes) {
    dsm.Close();
    platform::FaultFailNth(platform::Fault::Thread, 1);
    EXPECT_FALSE(dsm.Open(&Notes::Record, &notes));
    platform::FaultReset();
    refproxy::Bytes ids;
    std::uint32_t n = 5;
    EXPECT_EQ(dsm.ListSources(&ids, &n).cc, TWCC_SEQERROR);
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(dsm.Open(&Notes::Record, &notes));
    OpenTestSource();
    // The container of a MSG_SET is the first block the call asks for.
    const Capability value = Capability::One(ICAP_PIXELTYPE, TWTY_UINT16, CapItem::Of(TWPT_GRAY));
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Status s = dsm.SetCapability(value);
    platform::FaultReset();
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(s.cc, TWCC_LOWMEMORY);
    Capability pixel;
    ASSERT_EQ(dsm.GetCapability(MSG_GETCURRENT, ICAP_PIXELTYPE, &pixel).rc, TWRC_SUCCESS);
    EXPECT_EQ(Item(pixel, 0), TWPT_RGB);  // the source never saw the set
    EXPECT_EQ(dsm.SetCapability(value).rc, TWRC_SUCCESS);
}

// Close from the middle of a transfer leaves every state in turn, and the
// source manager opens again afterwards.
TEST_F(SourceManagerTest, CloseFromAnyStateAndOpenAgain) {
    OpenTestSource();
    SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY);
    EnableAndWaitReady();
    TW_IMAGEMEMXFER x{};
    refproxy::Bytes strip;
    ASSERT_EQ(dsm.MemoryTransfer(4096, &x, &strip).rc, TWRC_SUCCESS);
    ASSERT_EQ(dsm.State(), STATE_XFERRING);
    dsm.Close();
    EXPECT_FALSE(dsm.IsOpen());
    EXPECT_EQ(dsm.OpenSource(testsource::kProductName).cc, TWCC_SEQERROR);

    ASSERT_TRUE(dsm.Open(&Notes::Record, &notes));
    OpenTestSource();
    EnableAndWaitReady();
    std::uint32_t w = 0, h = 0, ch = 0;
    refproxy::Bytes dib;
    ASSERT_EQ(dsm.NativeTransfer(&dib).rc, TWRC_XFERDONE);
    const auto rows = DibRows(dib.data(), dib.size(), &w, &h, &ch);
    EXPECT_TRUE(rows == ExpectedRows(1, w, h, ch));
}

}  // namespace
}  // namespace orvan::dsmtest
