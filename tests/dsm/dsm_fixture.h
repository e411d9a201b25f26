// What the source-manager tests share: the install of the test data source
// into the prefix, a manager that records the source's messages, and the
// pages the test source makes, rebuilt from test_page.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dsm/test_page.h"
#include "platform/platform.h"
#include "proxy/dsm/source_manager.h"
#include "twain/twain_values.h"

namespace orvan::dsmtest {

using namespace orvan::dsm;
namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline fs::path WindowsFolder() {
    const char* w = std::getenv("WINDIR");
    return fs::path(w ? w : "C:\\windows");
}

// Where the source manager of this process's width looks for sources.
inline fs::path TwainFolder() { return WindowsFolder() / (sizeof(void*) == 8 ? "twain_64" : "twain_32"); }

// The old source manager's own file: the Windows folder's twain_32.dll is
// 32-bit; a 64-bit process takes wine's 64-bit build from the system folder.
inline fs::path OldManagerPath() {
    return sizeof(void*) == 8 ? WindowsFolder() / "system32" / "twain_32.dll" : WindowsFolder() / "twain_32.dll";
}

// The source manager the tests run under: wine's twain_32.dll, or with
// ORVAN_TEST_DSM=twaindsm (set by the build for a second run of each test,
// in a wine prefix of its own) the public TWAINDSM.dll that ORVAN_TWAINDSM
// names, built for 32-bit Windows.
inline bool UnderTwaindsm() {
    const char* m = std::getenv("ORVAN_TEST_DSM");
    return m && std::string(m) == "twaindsm";
}

// Why the TWAINDSM run cannot go on; empty when it can (or under wine's).
inline std::string TwaindsmSkipReason() {
    if (!UnderTwaindsm()) return {};
    const char* p = std::getenv("ORVAN_TWAINDSM");
    if (!p || !*p) {
        return "SKIPPED under TWAINDSM: ORVAN_TWAINDSM does not name a TWAINDSM.dll built for 32-bit Windows";
    }
    return {};
}

inline fs::path SystemFolder() { return WindowsFolder() / "system32"; }

// A POSIX path as a program under wine opens it (wine's Z: is /).
inline fs::path HostPath(const std::string& p) { return fs::path(!p.empty() && p[0] == '/' ? "Z:" + p : p); }

// Under TWAINDSM: the given TWAINDSM.dll into the prefix's system folder,
// where the proxy looks first. Only a TWAINDSM.dll is replaced there.
inline ::testing::AssertionResult InstallSourceManager() {
    if (!UnderTwaindsm()) return ::testing::AssertionSuccess();
    const std::string dll = ReadAll(HostPath(std::getenv("ORVAN_TWAINDSM")));
    if (dll.find("DSM_Entry") == std::string::npos) {
        return ::testing::AssertionFailure() << "ORVAN_TWAINDSM: " << std::getenv("ORVAN_TWAINDSM")
                                             << " is no source manager";
    }
    const fs::path target = SystemFolder() / "TWAINDSM.dll";
    std::error_code ec;
    if (fs::exists(target, ec) && ReadAll(target) == dll) return ::testing::AssertionSuccess();
    if (fs::exists(target, ec) && ReadAll(target).find("DSM_Entry") == std::string::npos) {
        return ::testing::AssertionFailure() << target.string() << " is another program";
    }
    fs::copy_file(HostPath(std::getenv("ORVAN_TWAINDSM")), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return ::testing::AssertionFailure() << "copy to " << target.string() << ": " << ec.message();
    return ::testing::AssertionSuccess();
}

// Puts the test source where wine's source manager looks for sane.ds. A file
// there that is neither wine's placeholder nor ours is left alone, and the
// test says why it cannot go on.
inline ::testing::AssertionResult InstallTestSource() {
    // Only into the tests' own prefix, never into a user's default one.
    if (!std::getenv("WINEPREFIX")) {
        return ::testing::AssertionFailure() << "WINEPREFIX must name the tests' wine prefix (./run sets it)";
    }
    char exe[1024];
    if (platform::ExecutablePath(exe, sizeof exe) == 0) return ::testing::AssertionFailure() << "no executable path";
    const fs::path built = fs::path(exe).parent_path() / "orvan_test_source.dll";
    const fs::path target = TwainFolder() / "sane.ds";
    if (!TwaindsmSkipReason().empty()) return ::testing::AssertionSuccess();
    if (auto m = InstallSourceManager(); !m) return m;
    const std::string ours = ReadAll(built);
    if (ours.empty()) return ::testing::AssertionFailure() << "test source not built: " << built.string();
    std::error_code ec;
    if (fs::exists(target, ec)) {
        const std::string there = ReadAll(target);
        if (there == ours) return ::testing::AssertionSuccess();
        const bool replaceable = there.find("Wine placeholder DLL") != std::string::npos ||
                                 there.find(testsource::kProductName) != std::string::npos;
        if (!replaceable) {
            return ::testing::AssertionFailure() << target.string() << " is another program's data source";
        }
    }
    fs::create_directories(TwainFolder(), ec);
    fs::copy_file(built, target, fs::copy_options::overwrite_existing, ec);
    // Another test program of the same prefix may have put it there first
    // and hold it loaded.
    if (ec && ReadAll(target) != ours) {
        return ::testing::AssertionFailure() << "copy to " << target.string() << ": " << ec.message();
    }
    // TWAINDSM takes every .ds of the folder: the TWAIN 2 build beside it.
    if (UnderTwaindsm()) {
        const fs::path built2 = fs::path(exe).parent_path() / "orvan_test_source2.dll";
        const fs::path target2 = TwainFolder() / testsource::kDs2File;
        const std::string ours2 = ReadAll(built2);
        if (ours2.empty()) return ::testing::AssertionFailure() << "test source not built: " << built2.string();
        if (ReadAll(target2) != ours2) {
            fs::copy_file(built2, target2, fs::copy_options::overwrite_existing, ec);
            if (ec && ReadAll(target2) != ours2) {
                return ::testing::AssertionFailure() << "copy to " << target2.string() << ": " << ec.message();
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The source's messages as they arrive on the manager's thread.
struct Notes {
    std::atomic<int> xferReady{0};
    std::atomic<int> closeRequest{0};
    std::atomic<int> other{0};
    static void Record(void* context, TW_UINT16 msg) {
        auto* n = static_cast<Notes*>(context);
        if (msg == MSG_XFERREADY) {
            ++n->xferReady;
        } else if (msg == MSG_CLOSEDSREQ) {
            ++n->closeRequest;
        } else {
            ++n->other;
        }
    }
};

// Waits up to five seconds for counter to reach at least n.
inline bool WaitFor(const std::atomic<int>& counter, int n) {
    for (int i = 0; i < 500 && counter.load() < n; ++i) platform::SleepMillis(10);
    return counter.load() >= n;
}

inline std::vector<std::string> Names(const refproxy::Bytes& ids, std::uint32_t count) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* id = reinterpret_cast<const TW_IDENTITY*>(ids.data() + i * sizeof(TW_IDENTITY));
        names.emplace_back(id->ProductName);
    }
    return names;
}

// The page the test source scans, as rows of samples top-down in R, G, B
// order (one sample per pixel for gray).
inline std::vector<std::uint8_t> ExpectedRows(std::uint32_t page, std::uint32_t w, std::uint32_t h,
                                              std::uint32_t channels) {
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(w) * h * channels);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < channels; ++c)
                rows[(static_cast<std::size_t>(y) * w + x) * channels + c] = testsource::PageSample(page, x, y, c);
    return rows;
}

// A DIB's rows (bottom-up, BGR, padded) turned back into ExpectedRows' form.
inline std::vector<std::uint8_t> DibRows(const std::uint8_t* dib, std::size_t size, std::uint32_t* w, std::uint32_t* h,
                                         std::uint32_t* channels) {
    std::uint32_t headerSize, colors;
    std::int32_t width, height;
    std::uint16_t bits;
    std::memcpy(&headerSize, dib, 4);
    std::memcpy(&width, dib + 4, 4);
    std::memcpy(&height, dib + 8, 4);
    std::memcpy(&bits, dib + 14, 2);
    std::memcpy(&colors, dib + 32, 4);
    *w = static_cast<std::uint32_t>(width);
    *h = static_cast<std::uint32_t>(height);
    *channels = bits / 8u;
    const std::uint32_t stride = (*w * bits + 31) / 32 * 4;
    const std::size_t offset = headerSize + colors * 4u;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(*w) * *h * *channels);
    if (offset + static_cast<std::size_t>(stride) * *h > size) return {};
    for (std::uint32_t y = 0; y < *h; ++y) {
        const std::uint8_t* row = dib + offset + static_cast<std::size_t>(*h - 1 - y) * stride;
        for (std::uint32_t x = 0; x < *w; ++x)
            for (std::uint32_t c = 0; c < *channels; ++c)
                rows[(static_cast<std::size_t>(y) * *w + x) * *channels + c] =
                    row[x * *channels + (*channels == 3 ? 2 - c : 0)];
    }
    return rows;
}

// A visible top-level window of the host's, on a thread with its own
// message loop, for a source's dialog to open over.
struct HostWindow {
    platform::OsHandle window = platform::kNoHandle;
    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

private:
    std::thread thread_;
    std::atomic<bool> ready_{false};
    unsigned long threadId_ = 0;
};

class SourceManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(InstallTestSource()); }

    void SetUp() override {
        if (const std::string why = TwaindsmSkipReason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(dsm.Open(&Notes::Record, &notes));
        ASSERT_EQ(dsm.State(), STATE_DSM_OPEN);
    }
    void TearDown() override { dsm.Close(); }

    void OpenTestSource() {
        Status s = dsm.OpenSource(testsource::kProductName);
        ASSERT_EQ(s.rc, TWRC_SUCCESS) << "cc " << s.cc;
        ASSERT_EQ(dsm.State(), STATE_DS_OPEN);
    }
    void SetOne(TW_UINT16 cap, TW_UINT16 type, std::int32_t value, TW_UINT16 rc = TWRC_SUCCESS) {
        Status s = dsm.SetCapability(Capability::One(cap, type, CapItem::Of(value)));
        ASSERT_EQ(s.rc, rc) << "cap 0x" << std::hex << cap << " cc " << std::dec << s.cc;
    }
    // Enables the source and waits until it says a page is ready.
    void EnableAndWaitReady(platform::OsHandle parent = platform::kNoHandle) {
        const int before = notes.xferReady.load();
        Status s = dsm.EnableSource(false, false, parent);
        ASSERT_EQ(s.rc, TWRC_SUCCESS) << "cc " << s.cc;
        ASSERT_TRUE(WaitFor(notes.xferReady, before + 1)) << "no MSG_XFERREADY";
        ASSERT_EQ(dsm.State(), STATE_XFER_READY);
    }

    SourceManager dsm;
    Notes notes;
};

}  // namespace orvan::dsmtest
