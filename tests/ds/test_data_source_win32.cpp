// orvan.ds under wine, as an application sees it: through wine's own
// source manager (twain_32.dll, which loads it by the name gphoto2.ds from
// the tests' folder), over the tests' wtsapi32.dll and orvan-sim --bridge
// to the real driver and a real proxy with the virtual scanner. Pages are
// checked pixel for pixel against the virtual scanner's page made again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "ds_install.h"
#include "expected_page.h"
#include "pages/page_generator.h"
#include "twain_app.h"

namespace {

using namespace orvan;
using namespace orvan::dstest;
namespace fs = std::filesystem;

constexpr TW_UINT32 kSeed = 4242;
constexpr std::uint32_t kDpi = 100;

// The source's settings: a log of its own and short bounds, so that a
// client that stops answering is found out quickly.
fs::path WriteSettings(const fs::path& folder, std::uint32_t requestSeconds) {
    const fs::path conf = folder / "orvan.ds.conf";
    std::ofstream(conf) << "log = " << (folder / "orvan.ds.log").string() << "\ntimeout.request = "
                        << requestSeconds << "\ntimeout.scan = " << requestSeconds << "\n";
    SetEnvironmentVariableA("ORVAN_DS_CONFIG", conf.string().c_str());
    return folder / "orvan.ds.log";
}

// Runs one case of this program as a child process, told where to leave
// its marker; the child is killed by the case that started it.
HANDLE StartChildCase(const char* filter, const fs::path& marker) {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string cmd = std::string("\"") + exe + "\" --gtest_filter=" + filter;
    SetEnvironmentVariableA("ORVAN_DS_TEST_CHILD_MARKER", marker.string().c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessA(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("ORVAN_DS_TEST_CHILD_MARKER", nullptr);
    if (!started) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

class DataSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(InstallForWine(&error)) << error;
    }
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("orvan-ds-settings-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(folder_);
        log_ = WriteSettings(folder_, 5);
        std::string error;
        ASSERT_TRUE(bridge_.Start("app", BridgeArgs(), &error)) << error;
    }
    virtual std::string BridgeArgs() { return ""; }

    // Opens orvan.ds and asks for kDpi pages with our seed.
    void OpenAndNegotiate(TwainApp& app, TW_UINT16 mech, TW_UINT32 pages, const std::string& manager = "") {
        std::string error;
        ASSERT_TRUE(app.Load(manager, &error)) << error;
        const auto names = app.SourceNames();
        std::string listed;
        for (const auto& n : names) listed += "\"" + n + "\" ";
        ASSERT_NE(std::find(names.begin(), names.end(), kName), names.end()) << "orvan.ds is listed: " << listed;
        ASSERT_EQ(app.Open(kName), TWRC_SUCCESS) << ReadAll(log_);
        EXPECT_STREQ(app.source().ProductName, kName);
        ASSERT_EQ(app.SetOne(ICAP_XFERMECH, TWTY_UINT16, mech).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, kDpi).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.SetOne(ICAP_YRESOLUTION, TWTY_FIX32, kDpi).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.SetOne(CAP_PAGESEED, TWTY_UINT32, kSeed).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.SetOne(CAP_XFERCOUNT, TWTY_INT16, pages).rc, TWRC_SUCCESS);
    }

    // One page by native transfer: the DIB in a global handle, which the
    // application frees.
    void NativePage(TwainApp& app, std::uint32_t page) {
        TW_IMAGEINFO info{};
        ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc, TWRC_SUCCESS);
        TW_HANDLE dib = nullptr;
        ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib).rc, TWRC_XFERDONE);
        ASSERT_NE(dib, nullptr);
        const Expected e = Regenerate(info, kSeed, page);
        ASSERT_FALSE(e.dib.empty());
        ASSERT_EQ(GlobalSize(dib), e.dib.size());
        const void* p = GlobalLock(dib);
        EXPECT_EQ(std::memcmp(p, e.dib.data(), e.dib.size()), 0) << "page " << page << " as the scanner made it";
        GlobalUnlock(dib);
        EXPECT_EQ(GlobalFree(dib), nullptr);
    }

    // One page by memory transfer into the application's buffer (appOwns)
    // or one the source allocates for each strip.
    void MemoryPage(TwainApp& app, std::uint32_t page, bool appOwns) {
        TW_IMAGEINFO info{};
        ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc, TWRC_SUCCESS);
        TW_SETUPMEMXFER setup{};
        ASSERT_EQ(app.Source(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup).rc, TWRC_SUCCESS);
        ASSERT_GT(setup.Preferred, 0u);
        const Expected e = Regenerate(info, kSeed, page);
        std::vector<std::uint8_t> got(e.rows.size());
        std::vector<std::uint8_t> buffer(setup.Preferred);
        for (int strips = 0; strips < 100000; ++strips) {
            TW_IMAGEMEMXFER mem{};
            mem.Memory.Flags = appOwns ? TWMF_APPOWNS | TWMF_POINTER : TWMF_DSOWNS | TWMF_POINTER;
            mem.Memory.Length = appOwns ? setup.Preferred : 0;
            mem.Memory.TheMem = appOwns ? buffer.data() : nullptr;
            const Result r = app.Source(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mem);
            ASSERT_TRUE(r.rc == TWRC_SUCCESS || r.rc == TWRC_XFERDONE) << r.rc << " cc " << r.cc;
            ASSERT_EQ(mem.BytesPerRow, e.rowBytes);
            ASSERT_LE(static_cast<std::size_t>(mem.YOffset + mem.Rows) * e.rowBytes, got.size());
            ASSERT_NE(mem.Memory.TheMem, nullptr);
            // A buffer of the source's comes as a global handle that the application frees.
            const bool handle = (mem.Memory.Flags & TWMF_HANDLE) != 0;
            EXPECT_EQ(handle, !appOwns);
            const void* strip = handle ? GlobalLock(mem.Memory.TheMem) : mem.Memory.TheMem;
            ASSERT_NE(strip, nullptr);
            std::memcpy(got.data() + static_cast<std::size_t>(mem.YOffset) * e.rowBytes, strip, mem.BytesWritten);
            if (handle) {
                GlobalUnlock(mem.Memory.TheMem);
                EXPECT_EQ(GlobalFree(mem.Memory.TheMem), nullptr);
            }
            if (r.rc == TWRC_XFERDONE) break;
        }
        EXPECT_TRUE(got == e.rows) << "page " << page << " as the scanner made it";
    }

    // The one page of a native batch, then the source closed.
    void LastPageAndClose(TwainApp& app) {
        ASSERT_NO_FATAL_FAILURE(NativePage(app, 1));
        TW_PENDINGXFERS pending{};
        EXPECT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
        EXPECT_EQ(pending.Count, 0);
        EXPECT_EQ(app.Disable().rc, TWRC_SUCCESS);
        EXPECT_EQ(app.Close(), TWRC_SUCCESS);
    }

    fs::path folder_, log_;
    Bridge bridge_;
};

struct ScanCase {
    const char* name;
    bool twain2;
    TW_UINT16 mech;
    bool appOwns;
};

class Scans : public DataSourceTest, public ::testing::WithParamInterface<ScanCase> {
protected:

    // A feeder batch of two pages, each the very page the scanner made.
    void FeederBatch(const ScanCase& c, const std::string& manager) {
        TwainApp app(c.twain2);
        ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, c.mech, 2, manager));
        // TWAIN 2: the events come through the callback the application gave.
        EXPECT_EQ(app.usesCallback(), c.twain2);
        ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
        for (std::uint32_t page = 1; page <= 2; ++page) {
            SCOPED_TRACE(page);
            if (c.mech == TWSX_NATIVE)
                NativePage(app, page);
            else
                MemoryPage(app, page, c.appOwns);
            TW_PENDINGXFERS pending{};
            ASSERT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
            EXPECT_EQ(pending.Count, page == 1 ? 1 : 0);
        }
        EXPECT_EQ(app.Disable().rc, TWRC_SUCCESS);
        EXPECT_EQ(app.Close(), TWRC_SUCCESS);
    }
};

TEST_P(Scans, AFeederBatchArrivesPixelForPixel) { FeederBatch(GetParam(), ""); }

// The TWAIN Working Group's source manager, when the environment names a
// build of it (ORVAN_TWAINDSM32 / ORVAN_TWAINDSM64): it finds orvan.ds where
// an installation puts it, twain_32\orvan\orvan.ds (twain_64 for 64 bits),
// and gives TWAIN 2 applications their events through its callback.
class ThroughTwainDsm : public Scans {
protected:
    // ORVAN_TWAINDSM (the source-manager tests' name) serves for 32 bits too.
    static const char* Manager() {
        const char* m = std::getenv(sizeof(void*) == 8 ? "ORVAN_TWAINDSM64" : "ORVAN_TWAINDSM32");
        return m || sizeof(void*) == 8 ? m : std::getenv("ORVAN_TWAINDSM");
    }
    void SetUp() override {
        if (!Manager()) GTEST_SKIP() << "no TWAINDSM.dll named by ORVAN_TWAINDSM32/64 (or ORVAN_TWAINDSM)";
        char windows[MAX_PATH];
        GetWindowsDirectoryA(windows, MAX_PATH);
        const fs::path folder = fs::path(windows) / (sizeof(void*) == 8 ? "twain_64" : "twain_32") / "orvan";
        std::error_code ec;
        fs::create_directories(folder, ec);
        fs::copy_file(ProgramsFolder().parent_path() / "ds-tests" / "gphoto2.ds", folder / "orvan.ds",
                      fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        Scans::SetUp();
    }
};

TEST_P(ThroughTwainDsm, AFeederBatchArrivesPixelForPixel) { FeederBatch(GetParam(), Manager()); }

// Both source managers get the same cases.
const auto kScanCases = ::testing::Values(ScanCase{"Twain1Native", false, TWSX_NATIVE, true},
                                          ScanCase{"Twain2Native", true, TWSX_NATIVE, true},
                                          ScanCase{"Twain1MemoryAppOwns", false, TWSX_MEMORY, true},
                                          ScanCase{"Twain2MemorySourceOwns", true, TWSX_MEMORY, false});
std::string CaseName(const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Transfers, Scans, kScanCases, CaseName);
INSTANTIATE_TEST_SUITE_P(Transfers, ThroughTwainDsm, kScanCases, CaseName);

// Console applications name the desktop's window as the parent: that window
// is another process's, so the event must reach the application's own
// thread, or its message loop waits for ever.
TEST_F(DataSourceTest, WithTheDesktopAsParentTheEventReachesTheApplicationsLoop) {
    TwainApp app(false);
    ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1, ""));
    ASSERT_FALSE(app.usesCallback());
    ASSERT_EQ(app.Enable(false, GetDesktopWindow()).rc, TWRC_SUCCESS);
    ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
    ASSERT_NO_FATAL_FAILURE(LastPageAndClose(app));
}

// A console application's thread has no message queue until its loop
// starts; the page may be ready before that, and its event must wait there.
TEST_F(DataSourceTest, AThreadWithNoMessageQueueYetStillGetsTheEvent) {
    TwainApp app(false);
    std::string error;
    ASSERT_TRUE(app.Load("", &error)) << error;
    TW_UINT16 opened = TWRC_FAILURE, enabled = TWRC_FAILURE, event = MSG_NULL;
    bool queueBefore = true;
    std::thread console([&] {
        opened = app.Open(kName);
        if (opened != TWRC_SUCCESS) return;
        app.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE);
        app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, kDpi);
        app.SetOne(ICAP_YRESOLUTION, TWTY_FIX32, kDpi);
        app.SetOne(CAP_PAGESEED, TWTY_UINT32, kSeed);
        app.SetOne(CAP_XFERCOUNT, TWTY_INT16, 1);
        enabled = app.Enable(false, GetDesktopWindow()).rc;
        if (enabled != TWRC_SUCCESS) return;
        Sleep(2000);  // the page is ready long before the loop starts
        queueBefore = GetQueueStatus(QS_ALLINPUT) != 0;
        event = app.WaitEvent(30000);
    });
    console.join();
    ASSERT_EQ(opened, TWRC_SUCCESS) << ReadAll(log_);
    ASSERT_EQ(enabled, TWRC_SUCCESS);
    EXPECT_TRUE(queueBefore);
    ASSERT_EQ(event, MSG_XFERREADY);
    ASSERT_NO_FATAL_FAILURE(LastPageAndClose(app));
}

TEST_F(DataSourceTest, CapabilitiesOfEveryContainerComeInGlobalHandles) {
    TwainApp app(true);
    std::string error;
    ASSERT_TRUE(app.Load("", &error)) << error;
    ASSERT_EQ(app.Open(kName), TWRC_SUCCESS) << ReadAll(log_);
    struct Ask {
        TW_UINT16 cap, msg, conType;
    } asks[] = {
        {ICAP_PIXELTYPE, MSG_GET, TWON_ENUMERATION},  {CAP_PAGESEED, MSG_GET, TWON_RANGE},
        {CAP_SUPPORTEDCAPS, MSG_GET, TWON_ARRAY},     {ICAP_XRESOLUTION, MSG_GETCURRENT, TWON_ONEVALUE},
        {ICAP_XRESOLUTION, MSG_GETDEFAULT, TWON_ONEVALUE}, {ICAP_PIXELTYPE, MSG_QUERYSUPPORT, TWON_ONEVALUE},
    };
    for (const Ask& a : asks) {
        SCOPED_TRACE(testing::Message() << "cap 0x" << std::hex << a.cap << " msg 0x" << a.msg);
        TW_CAPABILITY cap{a.cap, TWON_DONTCARE16, nullptr};
        ASSERT_EQ(app.Source(DG_CONTROL, DAT_CAPABILITY, a.msg, &cap).rc, TWRC_SUCCESS);
        EXPECT_EQ(cap.ConType, a.conType);
        ASSERT_NE(cap.hContainer, nullptr);
        if (a.cap == CAP_SUPPORTEDCAPS) {
            const auto* array = static_cast<const TW_ARRAY*>(GlobalLock(cap.hContainer));
            std::vector<TW_UINT16> caps(array->NumItems);
            std::memcpy(caps.data(), array->ItemList, caps.size() * 2);
            GlobalUnlock(cap.hContainer);
            EXPECT_NE(std::find(caps.begin(), caps.end(), TW_UINT16{ICAP_XRESOLUTION}), caps.end());
        }
        if (a.conType == TWON_ENUMERATION) {
            const auto* e = static_cast<const TW_ENUMERATION*>(GlobalLock(cap.hContainer));
            EXPECT_EQ(e->ItemType, TWTY_UINT16);
            EXPECT_GE(e->NumItems, 2u);
            GlobalUnlock(cap.hContainer);
        }
        EXPECT_EQ(GlobalFree(cap.hContainer), nullptr);
    }
    // SET, then the source reports it, and RESET puts the default back.
    ASSERT_EQ(app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 150).rc, TWRC_SUCCESS);
    auto current = [&](TW_UINT16 msg) {
        TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
        if (app.Source(DG_CONTROL, DAT_CAPABILITY, msg, &cap).rc != TWRC_SUCCESS || !cap.hContainer) return -1;
        const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(cap.hContainer));
        const int whole = static_cast<std::int16_t>(one->Item & 0xFFFF);
        GlobalUnlock(cap.hContainer);
        GlobalFree(cap.hContainer);
        return whole;
    };
    EXPECT_EQ(current(MSG_GETCURRENT), 150);
    TW_CAPABILITY reset{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(app.Source(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &reset).rc, TWRC_SUCCESS);
    if (reset.hContainer) GlobalFree(reset.hContainer);
    EXPECT_EQ(current(MSG_GETCURRENT), 300);
    EXPECT_EQ(app.Close(), TWRC_SUCCESS);
}

TEST_F(DataSourceTest, CallsOutOfSequenceFailWithSeqErrorAndChangeNothing) {
    TwainApp app(false);
    ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1));
    TW_HANDLE dib = nullptr;
    TW_PENDINGXFERS pending{};
    TW_IMAGEINFO info{};
    struct Case {
        const char* what;
        TW_UINT32 dg;
        TW_UINT16 dat, msg;
        TW_MEMREF data;
    } early[] = {
        {"native transfer in state 4", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib},
        {"image info in state 4", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info},
        {"end of transfer in state 4", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending},
    };
    for (const Case& c : early) {
        SCOPED_TRACE(c.what);
        const Result r = app.Source(c.dg, c.dat, c.msg, c.data);
        EXPECT_EQ(r.rc, TWRC_FAILURE);
        EXPECT_EQ(r.cc, TWCC_SEQERROR);
    }
    EXPECT_EQ(app.Disable().cc, TWCC_SEQERROR);
    ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
    EXPECT_EQ(app.Enable(false).cc, TWCC_SEQERROR) << "enabled twice";
    EXPECT_EQ(app.SetOne(CAP_XFERCOUNT, TWTY_INT16, 1).cc, TWCC_SEQERROR) << "negotiation after enabling";
    ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
    // Cancel: the page is given up before its transfer; the source is enabled again.
    ASSERT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending).rc, TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);
    EXPECT_EQ(app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib).cc, TWCC_SEQERROR);
    EXPECT_EQ(app.Disable().rc, TWRC_SUCCESS);
    EXPECT_EQ(app.Close(), TWRC_SUCCESS);
}

TEST_F(DataSourceTest, WithoutTheChannelTheOpenFailsAtOnceAndSaysWhyInTheLog) {
    bridge_.Stop();  // no port: the channel does not open, as outside a remote session
    TwainApp app(true);
    std::string error;
    ASSERT_TRUE(app.Load("", &error)) << error;
    const DWORD started = GetTickCount();
    EXPECT_EQ(app.Open(kName), TWRC_FAILURE);
    EXPECT_LT(GetTickCount() - started, 3000u);
    EXPECT_NE(ReadAll(log_).find("could not be opened"), std::string::npos) << ReadAll(log_);
}

// An application killed with its source enabled closes nothing; the client
// keeps its source open. The next application opens and scans, and the
// source clears on the client what the ended one left there.
TEST_F(DataSourceTest, AfterAnApplicationIsKilledInState5TheNextOpensAndScans) {
    const fs::path marker = folder_ / "child-enabled";
    std::error_code ec;
    fs::remove(marker, ec);
    PROCESS_INFORMATION pi{};
    pi.hProcess = StartChildCase("ChildApplication.EnablesAndWaitsToBeKilled", marker);
    ASSERT_NE(pi.hProcess, nullptr);
    for (int i = 0; i < 600 && !fs::exists(marker) && WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT; ++i) {
    }
    const bool enabled = fs::exists(marker);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(enabled) << "the child did not enable the source\n" << ReadAll(log_);

    TwainApp app(false);
    ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1));
    ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
    ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
    ASSERT_NO_FATAL_FAILURE(LastPageAndClose(app));
    EXPECT_NE(ReadAll(log_).find("left by an application that ended: the client's source manager closed 1 time(s)"),
              std::string::npos)
        << ReadAll(log_);
}

// Only as the child of the case above: orvan.ds over the parent's bridge,
// enabled, until the parent kills this process.
TEST(ChildApplication, EnablesAndWaitsToBeKilled) {
    const char* marker = std::getenv("ORVAN_DS_TEST_CHILD_MARKER");
    if (!marker) GTEST_SKIP() << "run by DataSourceTest.AfterAnApplicationIsKilledInState5TheNextOpensAndScans";
    TwainApp app(false);
    std::string error;
    ASSERT_TRUE(app.Load("", &error)) << error;
    ASSERT_EQ(app.Open(kName), TWRC_SUCCESS);
    ASSERT_EQ(app.SetOne(CAP_XFERCOUNT, TWTY_INT16, 1).rc, TWRC_SUCCESS);
    ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
    std::ofstream(marker) << "enabled\n";
    Sleep(120000);
}

// A test process that dies leaves no bridge behind (with its driver and
// proxies): the bridge ends once the process that started it has ended.
TEST(BridgeFixture, TheBridgeEndsWhenTheTestThatStartedItDies) {
    const fs::path marker = fs::temp_directory_path() / ("orvan-ds-bridge-pid-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove(marker, ec);
    PROCESS_INFORMATION pi{};
    pi.hProcess = StartChildCase("ChildApplication.StartsABridgeAndWaitsToBeKilled", marker);
    ASSERT_NE(pi.hProcess, nullptr);
    DWORD bridgePid = 0;
    for (int i = 0; i < 600 && !bridgePid && WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT; ++i)
        std::ifstream(marker) >> bridgePid;
    HANDLE bridge = bridgePid ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, bridgePid) : nullptr;
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    fs::remove(marker, ec);
    ASSERT_NE(bridge, nullptr) << "the child started no bridge";
    const bool ended = WaitForSingleObject(bridge, 20000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(bridge, 1);
    CloseHandle(bridge);
    EXPECT_TRUE(ended) << "the bridge outlived the test that started it";
}

// Only as the child of the case above: starts a bridge, tells its process
// id, and waits to be killed.
TEST(ChildApplication, StartsABridgeAndWaitsToBeKilled) {
    const char* marker = std::getenv("ORVAN_DS_TEST_CHILD_MARKER");
    if (!marker) GTEST_SKIP() << "run by BridgeFixture.TheBridgeEndsWhenTheTestThatStartedItDies";
    Bridge bridge;
    std::string error;
    ASSERT_TRUE(bridge.Start("orphan", "", &error)) << error;
    std::ofstream(std::string(marker) + ".part") << bridge.pid() << "\n";
    MoveFileA((std::string(marker) + ".part").c_str(), marker);
    Sleep(120000);
}

// The client offers two sources: the virtual scanner and a second one whose
// pages are document pages.
class TwoClientSources : public DataSourceTest {
protected:
    std::string BridgeArgs() override { return "--second-source document"; }
};

// With ShowUI the source's dialog offers the client's sources; the user (a
// thread of the test, as a user would, through the dialog's own controls)
// picks the second, and the page comes from it, with what was set on the
// first.
TEST_F(TwoClientSources, WithShowUITheDialogOffersThemAndTheSecondOneScans) {
    // A dialog needs a display; ds.test_source_choice gives it one.
    if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0)
        GTEST_SKIP() << "no X display: ds.test_source_choice runs this case under Xvfb";
    TwainApp app(false);
    ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1));
    std::vector<std::string> listed;
    std::atomic<bool> picked{false};
    std::thread user([&] {
        for (int i = 0; i < 600 && !picked; ++i) {
            HWND dialog = FindWindowA("#32770", "Scanner on your computer");
            if (!dialog) {
                Sleep(50);
                continue;
            }
            HWND list = GetDlgItem(dialog, 100);
            const LRESULT n = SendMessageA(list, LB_GETCOUNT, 0, 0);
            for (LRESULT k = 0; k < n && k < 16; ++k) {
                char text[256] = {};
                if (SendMessageA(list, LB_GETTEXTLEN, k, 0) < static_cast<LRESULT>(sizeof text))
                    SendMessageA(list, LB_GETTEXT, k, reinterpret_cast<LPARAM>(text));
                listed.emplace_back(text);
            }
            SendMessageA(list, LB_SETCURSEL, 1, 0);
            PostMessageA(dialog, WM_COMMAND, IDOK, 0);
            picked = true;
        }
    });
    const Result enabled = app.Enable(true);
    user.join();
    ASSERT_TRUE(picked) << "no dialog appeared";
    ASSERT_EQ(enabled.rc, TWRC_SUCCESS) << ReadAll(log_);
    EXPECT_EQ(listed, (std::vector<std::string>{"Orvan Virtual Scanner", "Orvan Virtual Scanner 2"}));
    ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc, TWRC_SUCCESS);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib).rc, TWRC_XFERDONE);
    GeneratedPage shape;
    shape.width = static_cast<std::uint32_t>(info.ImageWidth);
    shape.height = static_cast<std::uint32_t>(info.ImageLength);
    shape.bitsPerPixel = static_cast<std::uint16_t>(info.BitsPerPixel);
    shape.xDpi = shape.yDpi = kDpi;  // set on the first source, carried to the second
    shape.seed = kSeed;
    shape.kind = PageKind::Document;
    std::vector<std::uint8_t> expected(DibSize(shape));
    ASSERT_TRUE(GeneratePage(shape, expected.data(), expected.size()));
    ASSERT_EQ(GlobalSize(dib), expected.size());
    EXPECT_EQ(std::memcmp(GlobalLock(dib), expected.data(), expected.size()), 0) << "the second source's page";
    GlobalUnlock(dib);
    GlobalFree(dib);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending).rc, TWRC_SUCCESS);
    EXPECT_EQ(app.Disable().rc, TWRC_SUCCESS);
    EXPECT_EQ(app.Close(), TWRC_SUCCESS);
    EXPECT_NE(ReadAll(log_).find("the user chose the client's source \"Orvan Virtual Scanner 2\""), std::string::npos);
}

class ClientDies : public DataSourceTest {
protected:
    std::string BridgeArgs() override { return "--bridge-fault drop-after:300"; }
};

// The client vanishes in the middle of a page: the transfer fails within the
// bound, the application steps back and closes, and once the client is back
// a new open scans again.
TEST_F(ClientDies, MidPageTheTransferFailsCleanlyAndANewOpenWorksOnceItIsBack) {
    {
        TwainApp app(false);
        ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1));
        ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
        ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
        TW_HANDLE dib = nullptr;
        const DWORD started = GetTickCount();
        const Result r = app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
        EXPECT_EQ(r.rc, TWRC_FAILURE);
        EXPECT_EQ(r.cc, TWCC_CHECKDEVICEONLINE);
        EXPECT_EQ(dib, nullptr);
        EXPECT_LT(GetTickCount() - started, 10000u);
        TW_PENDINGXFERS pending{};
        EXPECT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending).rc, TWRC_SUCCESS);
        EXPECT_EQ(app.Disable().rc, TWRC_SUCCESS);
        EXPECT_EQ(app.Close(), TWRC_SUCCESS);
    }
    bridge_.Stop();
    std::string error;
    ASSERT_TRUE(bridge_.Start("app-again", "", &error)) << error;
    TwainApp app(false);
    ASSERT_NO_FATAL_FAILURE(OpenAndNegotiate(app, TWSX_NATIVE, 1));
    ASSERT_EQ(app.Enable(false).rc, TWRC_SUCCESS);
    ASSERT_EQ(app.WaitEvent(30000), MSG_XFERREADY);
    NativePage(app, 1);
}

// The client stops answering but keeps the channel: every call fails within
// the request bound, and the source can still be closed.
class ClientMute : public DataSourceTest {
protected:
    std::string BridgeArgs() override { return "--bridge-fault mute-after:30"; }
};

TEST_F(ClientMute, ACallThatGetsNoAnswerFailsWithinTheBound) {
    TwainApp app(true);
    std::string error;
    ASSERT_TRUE(app.Load("", &error)) << error;
    ASSERT_EQ(app.Open(kName), TWRC_SUCCESS) << ReadAll(log_);
    Result r;
    r.rc = TWRC_SUCCESS;
    DWORD took = 0;
    for (int i = 0; i < 40 && r.rc != TWRC_FAILURE; ++i) {
        const DWORD started = GetTickCount();
        r = app.SetOne(CAP_PAGESEED, TWTY_UINT32, kSeed);
        took = GetTickCount() - started;
    }
    ASSERT_EQ(r.rc, TWRC_FAILURE);
    EXPECT_EQ(r.cc, TWCC_CHECKDEVICEONLINE);
    EXPECT_GE(took, 4000u) << "it waited for the bound";
    EXPECT_LT(took, 9000u) << "and not much longer";
    EXPECT_EQ(app.Close(), TWRC_SUCCESS);
    EXPECT_NE(ReadAll(log_).find("stopped answering"), std::string::npos);
}

}  // namespace
