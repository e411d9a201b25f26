// A TWAIN application this project did not write, the TWAIN Working Group's
// console sample, scanning through orvan.ds under wine: over the tests'
// wtsapi32.dll and orvan-sim --bridge to the real driver and a real proxy
// with the virtual scanner. The page it saves is compared pixel for pixel
// with the virtual scanner's page made again.
//
// The sample is not built by anything here: ORVAN_TWAIN_SAMPLE_APP32 /
// ORVAN_TWAIN_SAMPLE_APP64 name a build of it for this width; without one
// the cases skip. It loads its manager by the name TWAIN_SAMPLE_DSM gives
// (a local build's only change), else TWAINDSM.dll from its folder. The
// TWAINDSM cases also need ORVAN_TWAINDSM32 / ORVAN_TWAINDSM64.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "ds_install.h"
#include "expected_page.h"
#include "twain/twain_values.h"

namespace {

using namespace orvan;
using namespace orvan::dstest;
namespace fs = std::filesystem;

// The proxy's page seed when nobody sets CAP_PAGESEED (the sample cannot).
constexpr std::uint32_t kDefaultSeed = 0x5EED;
constexpr bool k64 = sizeof(void*) == 8;

const char* SampleApp() { return std::getenv(k64 ? "ORVAN_TWAIN_SAMPLE_APP64" : "ORVAN_TWAIN_SAMPLE_APP32"); }
const char* TwainDsm() {
    const char* m = std::getenv(k64 ? "ORVAN_TWAINDSM64" : "ORVAN_TWAINDSM32");
    return m || k64 ? m : std::getenv("ORVAN_TWAINDSM");
}

std::uint32_t U32(const std::string& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t U16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) return 0;
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The sample's .bmp: a file header and the DIB it was given.
void CheckNativePage(const std::string& file) {
    ASSERT_GT(file.size(), 54u);
    ASSERT_EQ(file.substr(0, 2), "BM");
    const std::string dib = file.substr(14);
    twain::TW_IMAGEINFO info{};
    info.ImageWidth = static_cast<twain::TW_INT32>(U32(dib, 4));
    info.ImageLength = static_cast<twain::TW_INT32>(U32(dib, 8));
    info.BitsPerPixel = static_cast<twain::TW_INT16>(U16(dib, 14));
    // Pixels per metre back to the page's dots per inch.
    info.XResolution.Whole = static_cast<twain::TW_INT16>((U32(dib, 24) * 254 + 5000) / 10000);
    info.YResolution.Whole = static_cast<twain::TW_INT16>((U32(dib, 28) * 254 + 5000) / 10000);
    EXPECT_EQ(info.XResolution.Whole, 100);
    const Expected e = Regenerate(info, kDefaultSeed, 1);
    ASSERT_FALSE(e.dib.empty()) << "no page of " << info.ImageWidth << "x" << info.ImageLength;
    ASSERT_EQ(dib.size(), e.dib.size());
    EXPECT_TRUE(std::memcmp(dib.data(), e.dib.data(), e.dib.size()) == 0) << "the page as the scanner made it";
}

// The sample's .tif of a memory transfer: one uncompressed strip of RGB
// rows, top row first.
void CheckMemoryPage(const std::string& file) {
    ASSERT_GT(file.size(), 8u);
    ASSERT_EQ(file.substr(0, 4), std::string("II*\0", 4));
    const std::uint32_t ifd = U32(file, 4);
    const std::uint16_t entries = U16(file, ifd);
    ASSERT_GT(entries, 0);
    std::uint32_t width = 0, height = 0, offset = 0, samples = 0, bits = 0, xres = 0;
    for (std::uint16_t i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + std::size_t{i} * 12;
        ASSERT_LE(at + 12, file.size());
        const std::uint16_t tag = U16(file, at), type = U16(file, at + 2);
        const std::uint32_t value = type == 3 ? U16(file, at + 8) : U32(file, at + 8);
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258) bits = U32(file, at + 4) == 1 ? value : U16(file, value);
        if (tag == 273) offset = value;
        if (tag == 277) samples = value;
        if (tag == 282) xres = U32(file, value) / std::max<std::uint32_t>(1, U32(file, value + 4));
    }
    ASSERT_EQ(samples, 3u);
    ASSERT_EQ(bits, 8u);
    EXPECT_EQ(xres, 100u);
    twain::TW_IMAGEINFO info{};
    info.ImageWidth = static_cast<twain::TW_INT32>(width);
    info.ImageLength = static_cast<twain::TW_INT32>(height);
    info.BitsPerPixel = 24;
    info.XResolution.Whole = info.YResolution.Whole = static_cast<twain::TW_INT16>(xres);
    const Expected e = Regenerate(info, kDefaultSeed, 1);
    ASSERT_FALSE(e.rows.empty()) << "no page of " << width << "x" << height;
    ASSERT_EQ(file.size(), offset + e.rows.size());
    EXPECT_TRUE(std::memcmp(file.data() + offset, e.rows.data(), e.rows.size()) == 0)
        << "the page as the scanner made it";
}

struct SampleCase {
    const char* name;
    bool twainDsm;  // else wine's twain_32
    twain::TW_UINT16 mech;
};

class SampleAppScans : public ::testing::TestWithParam<SampleCase> {
protected:
    void SetUp() override {
        if (!SampleApp()) GTEST_SKIP() << "no build of the TWAIN Working Group's sample application named by "
                                       << (k64 ? "ORVAN_TWAIN_SAMPLE_APP64" : "ORVAN_TWAIN_SAMPLE_APP32");
        const SampleCase& c = GetParam();
        if (c.twainDsm && !TwainDsm()) GTEST_SKIP() << "no TWAINDSM.dll named by ORVAN_TWAINDSM32/64";
        std::string error;
        ASSERT_TRUE(InstallForWine(&error)) << error;
        if (c.twainDsm) {
            // Where an installation puts it, for TWAINDSM to find.
            char windows[MAX_PATH];
            GetWindowsDirectoryA(windows, MAX_PATH);
            const fs::path folder = fs::path(windows) / (k64 ? "twain_64" : "twain_32") / "orvan";
            std::error_code ec;
            fs::create_directories(folder, ec);
            fs::copy_file(ProgramsFolder().parent_path() / "ds-tests" / "gphoto2.ds", folder / "orvan.ds",
                          fs::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        folder_ = fs::temp_directory_path() / (std::string("orvan-sample-") + c.name + "-" +
                                               std::to_string(GetCurrentProcessId()));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_, ec);
        // The application's own folder holds the tests' wtsapi32.dll, which
        // orvan.ds loads in its process.
        for (const fs::path& f : {fs::path(SampleApp()), ProgramsFolder().parent_path() / "ds-tests" / "wtsapi32.dll"}) {
            fs::copy_file(f, folder_ / f.filename(), fs::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << f << ": " << ec.message();
        }
        exe_ = folder_ / fs::path(SampleApp()).filename();
        log_ = folder_ / "orvan.ds.log";
        const fs::path conf = folder_ / "orvan.ds.conf";
        std::ofstream(conf) << "log = " << log_.string() << "\ntimeout.request = 10\ntimeout.scan = 30\n";
        SetEnvironmentVariableA("ORVAN_DS_CONFIG", conf.string().c_str());
        SetEnvironmentVariableA("TWAIN_SAMPLE_DSM", c.twainDsm ? TwainDsm() : "twain_32.dll");
        ASSERT_TRUE(bridge_.Start(std::string("sample-") + c.name, "", &error)) << error;
    }
    void TearDown() override {
        SetEnvironmentVariableA("TWAIN_SAMPLE_DSM", nullptr);
        SetEnvironmentVariableA("ORVAN_DS_CONFIG", nullptr);
    }

    // Runs the sample with its typed commands; false when it did not end
    // within boundMs (it is then killed). *output: what it printed.
    bool Run(const std::string& commands, std::string* output, DWORD boundMs = 120000) {
        // Files of this run's own: an ended child's handles may close late.
        const std::string run = std::to_string(++runs_);
        const fs::path in = folder_ / ("commands" + run + ".txt"), out = folder_ / ("output" + run + ".txt");
        std::ofstream(in, std::ios::binary) << commands;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE input = CreateFileA(in.string().c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
        HANDLE printed = CreateFileA(out.string().c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        if (input == INVALID_HANDLE_VALUE || printed == INVALID_HANDLE_VALUE) {
            *output = "cannot make the files of run " + run + " in " + folder_.string();
            if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
            if (printed != INVALID_HANDLE_VALUE) CloseHandle(printed);
            return false;
        }
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = input;
        si.hStdOutput = si.hStdError = printed;
        PROCESS_INFORMATION pi{};
        std::string cmd = "\"" + exe_.string() + "\"";
        const BOOL started = CreateProcessA(exe_.string().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, folder_.string().c_str(), &si, &pi);
        CloseHandle(input);
        CloseHandle(printed);
        if (!started) {
            *output = "cannot start " + exe_.string();
            return false;
        }
        CloseHandle(pi.hThread);
        const bool ended = WaitForSingleObject(pi.hProcess, boundMs) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        CloseHandle(pi.hProcess);
        *output = ReadAll(out);
        return ended;
    }

    // The id the manager gave orvan.ds in the sample's list of sources.
    int ListedId() {
        std::string output;
        EXPECT_TRUE(Run("cdsm\nlds\nxdsm\nq\n", &output)) << output;
        std::smatch m;
        const std::regex line(std::string("(\\d+): ") + std::regex_replace(kName, std::regex("[()]"), "\\$&"));
        if (!std::regex_search(output, m, line)) {
            ADD_FAILURE() << "orvan.ds is not in the sample's list of sources:\n" << output;
            return -1;
        }
        return std::stoi(m[1]);
    }

    // Opens orvan.ds, asks for 100 dpi (the second of the scanner's
    // resolutions) and the transfer, scans, closes.
    std::string ScanCommands(int id, twain::TW_UINT16 mech) const {
        std::string c = "cdsm\ncds" + std::to_string(id) + "\ncaps\n4\n1\nq\n5\n1\nq\n";
        if (mech == twain::TWSX_MEMORY) c += "1\n1\nq\n";  // the scanner offers native, then memory
        return c + "q\nscan\nxds\nxdsm\nq\n";
    }

    // One scan, its page checked.
    void ScanOnce(int id, twain::TW_UINT16 mech) {
        std::string output;
        const bool native = mech == twain::TWSX_NATIVE;
        const fs::path page = folder_ / (native ? "FROM_SCANNER_000001N.bmp" : "FROM_SCANNER_000001M.tif");
        std::error_code ec;
        fs::remove(page, ec);
        ASSERT_TRUE(Run(ScanCommands(id, mech), &output)) << "the sample hung:\n" << output << ReadAll(log_);
        ASSERT_NE(output.find(native ? "Starting a TWSX_NATIVE transfer" : "Starting a TWSX_MEMORY transfer"),
                  std::string::npos)
            << output;
        ASSERT_NE(output.find("File \"" + page.filename().string() + "\" saved"), std::string::npos)
            << output << ReadAll(log_);
        EXPECT_NE(output.find("Data source successfully closed"), std::string::npos) << output;
        if (native)
            CheckNativePage(ReadAll(page));
        else
            CheckMemoryPage(ReadAll(page));
        // The demo (./run demo --server-app) keeps the checked page.
        char out[MAX_PATH];
        const DWORD n = GetEnvironmentVariableA("ORVAN_SAMPLE_APP_OUT", out, sizeof out);
        if (n > 0 && n < sizeof out && !HasFailure()) {
            fs::create_directories(out, ec);
            fs::copy_file(page, fs::path(out) / ("sample-app-" + page.filename().string()),
                          fs::copy_options::overwrite_existing, ec);
            EXPECT_FALSE(ec) << "the page to " << out << ": " << ec.message();
        }
    }

    fs::path folder_, exe_, log_;
    int runs_ = 0;
    Bridge bridge_;
};

TEST_P(SampleAppScans, ListsOpensAndScansThePagePixelForPixel) {
    const int id = ListedId();
    ASSERT_GE(id, 0);
    ScanOnce(id, GetParam().mech);
}

// TWAIN 2 under TWAINDSM: the source's event reaches the sample through its
// callback, on the source's thread, while the sample's loop sleeps in
// GetMessage; the source wakes that loop. Run after run, it never hangs.
TEST_P(SampleAppScans, RunAfterRunNeverHangsInState5) {
    if (!GetParam().twainDsm || GetParam().mech != twain::TWSX_NATIVE) GTEST_SKIP() << "TWAINDSM, native: enough";
    const int id = ListedId();
    ASSERT_GE(id, 0);
    for (int run = 1; run <= 6; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(ScanOnce(id, twain::TWSX_NATIVE));
    }
}

std::string CaseName(const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Managers, SampleAppScans,
                         ::testing::Values(SampleCase{"WineNative", false, twain::TWSX_NATIVE},
                                           SampleCase{"WineMemory", false, twain::TWSX_MEMORY},
                                           SampleCase{"TwainDsmNative", true, twain::TWSX_NATIVE},
                                           SampleCase{"TwainDsmMemory", true, twain::TWSX_MEMORY}),
                         CaseName);

}  // namespace
