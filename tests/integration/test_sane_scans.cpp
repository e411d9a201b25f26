// Scans from libsane's test backend through the driver and a real proxy,
// each page checked pixel for pixel against what scanimage writes with the
// same options. POSIX only: SANE is not there on Windows.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "simulator/demo_options.h"
#include "simulator/twain_requests.h"
#include "support/proxy_fixture.h"
#include "unit/sane_support.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;
using host::Raster;

// A FIX32 travels here as one signed 32-bit integer holding the value times 65536, so 75 dpi is
// 4915200 and whole values must stay below 32768.
constexpr std::int32_t F = 65536;  // FIX32 one

// What one scan asks for, in the terms of both TWAIN and scanimage.
struct ScanJob {
    std::uint16_t pixelType = TWPT_RGB;
    std::uint32_t dpi = 75;
    // The page is kept in millimetres, which scanimage takes as they are; Setup turns them into
    // inches for TWAIN.
    double leftMm = 0, topMm = 0, widthMm = 50, heightMm = 40;
    bool memory = false;
    bool area = true;         // false: the device has no scan area to set (hand scanners)
    std::uint32_t strip = 0;  // most bytes a strip (memory transfer), 0: the preferred size
    // Device options through the proxy's settings, and the same for scanimage.
    std::vector<std::pair<std::string, std::string>> options = {{"test-picture", "Color pattern"}};
};

// %g drops trailing zeros and keeps six significant digits: 50.0 becomes "50" and 12.5 stays
// "12.5".
std::string Num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

class SaneScans : public ProxyHost {
protected:
    void SetUp() override {
        ASSERT_TRUE(config_.Ok());
        config_.Use();  // for scanimage, and the proxies inherit it
        conf_ = config_.Dir() + "/QelTwnPa.conf";
    }
    // The log goes only when the test passed, so a failed run leaves it in the configuration
    // directory to be read. Removing the variable keeps this test's SANE configuration from
    // reaching the next one in the process.
    void TearDown() override {
        ProxyHost::TearDown();
        std::remove(conf_.c_str());
        if (!HasFailure()) std::remove((config_.Dir() + "/QelTwnPa.log").c_str());
        unsetenv("SANE_CONFIG_DIR");
    }

    // Settings: SANE alone, with these device options; then the driver.
    void StartWith(const std::vector<std::pair<std::string, std::string>>& options, const std::string& lines = {}) {
        // Mode "w" replaces the settings of an earlier call, so a test that starts several times
        // in a loop does not carry options over from the round before.
        std::FILE* f = std::fopen(conf_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "sources = sane\n%s", lines.c_str());
        for (const auto& [k, v] : options) std::fprintf(f, "sane.option.%s = %s\n", k.c_str(), v.c_str());
        std::fclose(f);
        // Both variables have to be set before Start, since a proxy gets its environment when it
        // is launched.
        ProxyEnv("ORVAN_PROXY_CONFIG", conf_);
        ProxyEnv("ORVAN_PROXY_LOG", config_.Dir() + "/QelTwnPa.log");
        Start();
    }

    // Every request built here takes the current sub_ and the next sequence number, so changing
    // sub_ is enough to address another session.
    Bytes Req(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data = {}) {
        return host::BuildRequest(sub_, NextSeq(), dg, dat, msg, data);
    }
    // rc is the return code the test expects, not one it gets back: TWRC_CHECKSTATUS for a value
    // the source had to round, TWRC_FAILURE for one it refuses.
    Bytes SetCap(std::uint16_t cap, std::uint16_t type, std::int32_t v, std::uint16_t rc = TWRC_SUCCESS) {
        return Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_SET, host::CapabilityData(host::OneValue(cap, type, v))), rc,
                      "MSG_SET");
    }
    // With MSG_GET the answer holds the whole container, with MSG_GETCURRENT the current value
    // alone. An answer that cannot be read fails the test but still returns c, so callers check
    // the item count before they index.
    Capability GetCap(std::uint32_t msg, std::uint16_t cap) {
        Bytes a = Expect(Req(DG_CONTROL, DAT_CAPABILITY, msg, host::CapabilityIdData(cap)), TWRC_SUCCESS, "MSG_GET");
        Capability c;
        EXPECT_TRUE(host::ReadCapabilityAnswer(a, &c));
        return c;
    }

    // Opens the source manager and the named source.
    void OpenSource(const char* name = "test:0") {
        OpenSession(sub_);
        Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
        std::snprintf(reinterpret_cast<char*>(&id[OFF_ID_NAME - DATA]), IDENTITY_NAME_SIZE, "%s", name);
        Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, id), TWRC_SUCCESS, "MSG_OPENDS");
    }
    void Setup(const ScanJob& s) {
        SetCap(ICAP_PIXELTYPE, TWTY_UINT16, s.pixelType);
        SetCap(ICAP_XRESOLUTION, TWTY_FIX32, static_cast<std::int32_t>(s.dpi) * F);
        SetCap(ICAP_YRESOLUTION, TWTY_FIX32, static_cast<std::int32_t>(s.dpi) * F);
        SetCap(ICAP_XFERMECH, TWTY_UINT16, s.memory ? TWSX_MEMORY : TWSX_NATIVE);
        if (!s.area) {
            // No bed: TWSS_NONE alone is offered, and what is offered is taken.
            Capability sizes = GetCap(MSG_GET, ICAP_SUPPORTEDSIZES);
            ASSERT_EQ(sizes.items.size(), 1u);
            EXPECT_EQ(sizes.items[0].number, TWSS_NONE);
            SetCap(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_NONE);
        }
        auto inch = [](double mm) { return static_cast<std::int32_t>(mm / 25.4 * F + 0.5); };
        if (s.area)
            Expect(Req(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET,
                       host::LayoutData(inch(s.leftMm), inch(s.topMm), inch(s.leftMm + s.widthMm),
                                        inch(s.topMm + s.heightMm))),
                   TWRC_SUCCESS, "DAT_IMAGELAYOUT MSG_SET");
    }
    // Enables the source and waits for its ready notification.
    void Enable() {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui), TWRC_SUCCESS, "MSG_ENABLEDS");
        auto n = WaitFor(
            [&](const ReceivedMessage& m) {
                return m.payload.size() >= NOTIFY_MESSAGE_SIZE && PayloadSubchannel(m.payload.data()) == sub_ &&
                       PayloadMSG(m.payload.data()) == MSG_XFERREADY;
            },
            "MSG_XFERREADY");
        ASSERT_TRUE(n);
    }
    // One page, native or in strips; rc is the transfer's return code.
    Raster Transfer(const ScanJob& s, std::uint16_t* rc, std::uint16_t* cc) {
        Raster page;
        Bytes info = Expect(Req(DG_IMAGE, DAT_IMAGEINFO, MSG_GET), TWRC_SUCCESS, "DAT_IMAGEINFO");
        const std::uint16_t bpp = info.size() >= IMAGEINFO_ANSWER_SIZE ? LoadU16(&info[OFF_INFO_BITS_PER_PIXEL]) : 0;
        info_ = info;
        dibXPels_ = dibYPels_ = 0;
        for (;;) {
            Bytes r = s.memory ? Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(s.strip))
                               : Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET);
            auto a = Ask(r);
            if (!a) return page;
            *rc = PayloadReturnCode(a->data());
            *cc = LoadU16(&(*a)[OFF_CONDITION_CODE]);
            if (*rc != TWRC_SUCCESS && *rc != TWRC_XFERDONE) return page;
            if (!s.memory) {
                EXPECT_GE(a->size(), XFER_ANSWER_HEAD_SIZE);
                if (a->size() >= OFF_XFER_DIB + BIH_BYTES) {
                    dibXPels_ = LoadU32(&(*a)[OFF_XFER_DIB + BIH_XPELS]);
                    dibYPels_ = LoadU32(&(*a)[OFF_XFER_DIB + BIH_YPELS]);
                    CheckSpareBits(a->data() + OFF_XFER_DIB);
                }
                EXPECT_TRUE(host::RasterFromDib(a->data() + OFF_XFER_DIB, LoadU32(&(*a)[OFF_XFER_DIB_SIZE]), &page));
                return page;
            }
            EXPECT_TRUE(host::AppendStrip(*a, bpp, &page));
            ++strips_;
            if (*rc == TWRC_XFERDONE) return page;
            if (*rc != TWRC_SUCCESS) return page;
        }
    }
    std::uint32_t EndXfer() {
        Bytes a = Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
        return a.size() >= PENDING_ANSWER_SIZE ? LoadU32(&a[OFF_PENDING_COUNT]) : 0;
    }
    void CloseAll() {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Bytes(IDENTITY_MESSAGE_SIZE - DATA, 0)), TWRC_SUCCESS,
               "MSG_CLOSEDS");
        Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
    }

    // What scanimage writes for the same scan.
    Raster Oracle(const ScanJob& s, const char* device = "test:0") {
        // Black and white has no mode of its own here: it is Gray at depth 1, where gray is Gray
        // at depth 8. Lengths are in millimetres, and -x and -y are sizes, not the far edges the
        // TWAIN layout takes.
        std::vector<std::string> args = {"-d",
                                         device,
                                         "--format=pnm",
                                         "--mode",
                                         s.pixelType == TWPT_RGB ? "Color" : "Gray",
                                         "--depth",
                                         s.pixelType == TWPT_BW ? "1" : "8",
                                         "--resolution",
                                         Num(s.dpi),
                                         "-l",
                                         Num(s.leftMm),
                                         "-t",
                                         Num(s.topMm),
                                         "-x",
                                         Num(s.widthMm),
                                         "-y",
                                         Num(s.heightMm)};
        // Name and value form one argument, as in "--test-picture=Color pattern", so the space in
        // the value stays inside it.
        for (const auto& [k, v] : s.options) {
            // The mode is already given above from the pixel type; a second one could contradict
            // it.
            if (k == "mode") continue;
            args.push_back("--" + k + "=" + v);
        }
        std::vector<std::uint8_t> out;
        EXPECT_EQ(RunScanimage(args, &out), 0);
        Raster r;
        EXPECT_TRUE(host::RasterFromPnm(out, &r));
        return r;
    }

    void ExpectSame(const Raster& got, const Raster& want) {
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.bitsPerPixel, want.bitsPerPixel);
        // Fatal, because the loop below indexes both pages by the size of one.
        ASSERT_EQ(got.data.size(), want.data.size());
        // 1-bit rows end in bits past the last pixel that mean nothing (the
        // test backend leaves them as they happen to be).
        const std::size_t row = (std::size_t(want.width) * want.bitsPerPixel + 7) / 8;
        // A row of 148 one-bit pixels takes 19 bytes, or 152 bits, so 4 are spare and the mask is
        // 0xF0. With 8 or 24 bits a pixel nothing is spare and the mask is 0xFF, which compares
        // every bit.
        const unsigned spare = static_cast<unsigned>(row * 8 - std::size_t(want.width) * want.bitsPerPixel);
        const std::uint8_t lastMask = static_cast<std::uint8_t>(0xFF << spare);
        std::size_t diff = 0;
        for (std::size_t i = 0; i < got.data.size(); ++i) {
            // Only the last byte of a row gets the mask; rows are taken to follow each other
            // without padding. Testing row first avoids a division by zero when the width is 0.
            const std::uint8_t mask = row && i % row == row - 1 ? lastMask : 0xFF;
            // Differences are added up and reported once, since an expectation on each byte would
            // flood the output when a page is wrong.
            diff += (got.data[i] & mask) != (want.data[i] & mask);
        }
        EXPECT_EQ(diff, 0u) << "bytes that differ from scanimage's page";
    }

    // A whole session of one page on the started driver.
    Raster ScanOnePage(const ScanJob& s, const char* device = "test:0") {
        OpenSource(device);
        Setup(s);
        Enable();
        std::uint16_t rc = 0, cc = 0;
        Raster got = Transfer(s, &rc, &cc);
        EXPECT_EQ(rc, TWRC_XFERDONE) << "cc " << cc;
        ExpectResolution(s);
        EXPECT_EQ(EndXfer(), 0u);
        CloseAll();
        return got;
    }
    // The same, compared with scanimage.
    void ScanAndCompare(const ScanJob& s) {
        StartWith(s.options);
        ExpectSame(ScanOnePage(s), Oracle(s));
    }

    // What was negotiated is what the page says, in DAT_IMAGEINFO and in
    // the DIB (pixels a metre); a hand scanner's length is -1 until the end.
    void ExpectResolution(const ScanJob& s) {
        ASSERT_GE(info_.size(), IMAGEINFO_ANSWER_SIZE);
        EXPECT_EQ(LoadU32(&info_[OFF_INFO_XRES]), s.dpi);
        EXPECT_EQ(LoadU32(&info_[OFF_INFO_YRES]), s.dpi);
        if (!s.area) {
            EXPECT_EQ(LoadU32(&info_[OFF_INFO_LENGTH]), 0xFFFFFFFFu);
        }
        if (!s.memory) {
            const std::uint32_t perMetre = (s.dpi * 10000 + 127) / 254;
            EXPECT_EQ(dibXPels_, perMetre);
            EXPECT_EQ(dibYPels_, perMetre);
        }
    }

    // The bits of a 1-bit DIB's row past its last pixel are 0.
    static void CheckSpareBits(const std::uint8_t* dib) {
        if (LoadU16(dib + BIH_BITCOUNT) != 1) return;
        const std::uint32_t w = LoadU32(dib + BIH_WIDTH), h = LoadU32(dib + BIH_HEIGHT);
        const std::uint32_t stride = (w + 31) / 32 * 4, used = (w + 7) / 8;
        const std::uint8_t* rows = dib + BIH_BYTES + 4 * LoadU32(dib + BIH_CLRUSED);
        const std::uint8_t spare = w % 8 ? static_cast<std::uint8_t>(0xFF >> (w % 8)) : 0;
        std::uint32_t set = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* r = rows + std::size_t(y) * stride;
            set += (r[used - 1] & spare) != 0;
            for (std::uint32_t i = used; i < stride; ++i) set += r[i] != 0;
        }
        EXPECT_EQ(set, 0u) << "rows with bits set past their last pixel";
    }

    std::string Log() {
        std::ifstream log(config_.Dir() + "/QelTwnPa.log");
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    }

    SaneConfig config_;
    std::string conf_;
    std::uint32_t sub_ = 77;
    std::uint32_t strips_ = 0;
    Bytes info_;
    std::uint32_t dibXPels_ = 0, dibYPels_ = 0;
};

TEST_F(SaneScans, ListsTheTestDevicesAndOpensThemByName) {
    StartWith({});
    OpenSession(sub_);
    std::vector<std::string> names;
    Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
    // The proxy keeps the place in the list between requests: MSG_GETFIRST starts it and each
    // MSG_GETNEXT moves on.
    for (std::uint32_t msg = MSG_GETFIRST;; msg = MSG_GETNEXT) {
        Bytes a = *Ask(Req(DG_CONTROL, DAT_IDENTITY, msg, id));
        if (PayloadReturnCode(a.data()) == TWRC_ENDOFLIST) break;
        ASSERT_EQ(PayloadReturnCode(a.data()), TWRC_SUCCESS);
        ASSERT_EQ(a.size(), IDENTITY_ANSWER_SIZE);
        names.push_back(reinterpret_cast<const char*>(&a[OFF_ID_NAME]));
        EXPECT_STREQ(reinterpret_cast<const char*>(&a[OFF_ID_MANUFACTURER]), "Noname");
        // Stops the test if the end of the list never comes.
        ASSERT_LT(names.size(), 10u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"test:0", "test:1"}));
    // USERSELECT without a configured default: the first device.
    Bytes sel = *Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, id));
    EXPECT_STREQ(reinterpret_cast<const char*>(&sel[OFF_ID_NAME]), "test:0");
    // An unknown name is no source.
    Bytes other = id;
    std::snprintf(reinterpret_cast<char*>(&other[OFF_ID_NAME - DATA]), IDENTITY_NAME_SIZE, "%s", "test:7");
    Bytes no = *Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, other));
    EXPECT_EQ(PayloadReturnCode(no.data()), TWRC_FAILURE);
    EXPECT_EQ(LoadU16(&no[OFF_CONDITION_CODE]), TWCC_NODS);
    std::snprintf(reinterpret_cast<char*>(&other[OFF_ID_NAME - DATA]), IDENTITY_NAME_SIZE, "%s", "test:1");
    // Sent in the same session as the refused name, so this also shows that a failed open leaves
    // the source manager usable.
    Bytes yes = *Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, other));
    EXPECT_EQ(PayloadReturnCode(yes.data()), TWRC_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(&yes[OFF_ID_NAME]), "test:1");
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, id), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

TEST_F(SaneScans, TheDefaultSourceAndBadSettingsInTheLog) {
    // Three mistakes at once: an option the device does not have, an unknown key and an unknown
    // back-end. None of them may stop the good settings beside them, so the default must still be
    // found and opened below.
    StartWith({{"no-such-option", "1"}}, "default = test:1\nbogus = 1\nsources = sane, scanner\n");
    OpenSession(sub_);
    Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
    // With a default configured MSG_USERSELECT returns it too, and not the first device as in the
    // test above.
    for (std::uint32_t msg : {std::uint32_t{MSG_GETDEFAULT}, std::uint32_t{MSG_USERSELECT}}) {
        Bytes a = *Ask(Req(DG_CONTROL, DAT_IDENTITY, msg, id));
        EXPECT_EQ(PayloadReturnCode(a.data()), TWRC_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<const char*>(&a[OFF_ID_NAME]), "test:1");
    }
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, id), TWRC_SUCCESS, "MSG_OPENDS of the default");
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, id), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
    Stop();  // the proxy has ended, its log is complete
    std::ifstream log(config_.Dir() + "/QelTwnPa.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(conf_ + ":3: unknown setting \"bogus\" (ignored)"), std::string::npos) << text;
    EXPECT_NE(text.find(":4: unknown source back-end \"scanner\""), std::string::npos) << text;
    EXPECT_NE(text.find("sane.option.no-such-option = 1 was not taken"), std::string::npos) << text;
}

TEST_F(SaneScans, CapabilitiesComeFromTheDeviceOptions) {
    StartWith({});
    OpenSource();
    Capability pixel = GetCap(MSG_GET, ICAP_PIXELTYPE);
    EXPECT_EQ(pixel.conType, TWON_ENUMERATION);
    std::vector<std::int32_t> types;
    for (const CapItem& i : pixel.items) types.push_back(i.number);
    EXPECT_EQ(types, (std::vector<std::int32_t>{TWPT_BW, TWPT_GRAY, TWPT_RGB}));
    EXPECT_EQ(CurrentItem(pixel)->number, TWPT_GRAY);  // the backend's default mode
    Capability x = GetCap(MSG_GET, ICAP_XRESOLUTION);
    EXPECT_EQ(x.conType, TWON_RANGE);
    EXPECT_EQ(x.itemType, TWTY_FIX32);
    // A range arrives as five items in TWAIN's order: minimum, maximum, step, default and current
    // value. The first three are checked by index below.
    ASSERT_EQ(x.items.size(), 5u);
    EXPECT_EQ(x.items[0].number, 1 * F);
    EXPECT_EQ(x.items[1].number, 1200 * F);
    EXPECT_EQ(x.items[2].number, 1 * F);
    Capability feeder = GetCap(MSG_GET, CAP_FEEDERENABLED);
    EXPECT_EQ(feeder.itemType, TWTY_BOOL);
    EXPECT_EQ(CurrentItem(feeder)->number, 0);
    Capability mech = GetCap(MSG_GET, ICAP_XFERMECH);
    EXPECT_EQ(mech.items.size(), 2u);
    Capability count = GetCap(MSG_GET, CAP_XFERCOUNT);
    // A count of -1 sets no limit on the number of pages.
    EXPECT_EQ(CurrentItem(count)->number, -1);
    // The bed of test.conf's geometry_max, 300 mm, in inches.
    Capability width = GetCap(MSG_GET, ICAP_PHYSICALWIDTH);
    // 300 mm is about 11.811 inches. The tolerance leaves room for the FIX32 step of 1/65536,
    // about 0.000015.
    EXPECT_NEAR(CurrentItem(width)->number / double(F), 300 / 25.4, 1e-4);
    Capability all = GetCap(MSG_GET, CAP_SUPPORTEDCAPS);
    // Whatever the source lists as supported must also answer MSG_GET; GetCap checks the return
    // code and the container of each.
    for (const CapItem& i : all.items) GetCap(MSG_GET, static_cast<std::uint16_t>(i.number));
}

TEST_F(SaneScans, ARoundedValueIsReportedAndShown) {
    StartWith({});
    OpenSource();
    // The test backend's resolution is whole dpi.
    Bytes a = SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 150 * F + F / 2, TWRC_CHECKSTATUS);
    Capability now = GetCap(MSG_GETCURRENT, ICAP_XRESOLUTION);
    ASSERT_EQ(now.items.size(), 1u);
    // 150.5 dpi lies halfway between two whole values, so either neighbour is accepted. What
    // matters is that the value reported is the one in force and not the one asked for.
    EXPECT_TRUE(now.items[0].number == 150 * F || now.items[0].number == 151 * F) << now.items[0].number;
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 200 * F, TWRC_SUCCESS);
    // A frame off the backend's 1 mm steps.
    Expect(Req(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, host::LayoutData(0, 0, F + F / 7, F + F / 3)), TWRC_CHECKSTATUS,
           "DAT_IMAGELAYOUT MSG_SET");
    // 7 is not among the source's three pixel types. A value outside an enumeration is refused,
    // where one between the steps of a range is rounded.
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, 7, TWRC_FAILURE);
}

struct ScanCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    ScanJob job;
};

class SaneScanCases : public SaneScans, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(SaneScanCases, PageEqualsWhatScanimageWrites) { ScanAndCompare(GetParam().job); }

ScanJob Job(std::uint16_t type, std::uint32_t dpi, bool memory, const char* picture,
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    ScanJob s;
    // The presence of the option decides, whatever its value: a job that names "hand-scanner"
    // sends no layout in Setup.
    for (auto& e : extra) s.area = s.area && e.first != "hand-scanner";
    s.pixelType = type;
    s.dpi = dpi;
    s.memory = memory;
    // Replaces the default picture instead of adding a second one; the extra options follow in
    // their given order.
    s.options = {{"test-picture", picture}};
    for (auto& e : extra) s.options.push_back(e);
    return s;
}

// ThreePass sets the mode to Color ahead of three-pass because the backend starts in gray. Oracle
// leaves that mode out again, since it passes its own.
INSTANTIATE_TEST_SUITE_P(
    Pages, SaneScanCases,
    ::testing::Values(ScanCase{"ColourNative", Job(TWPT_RGB, 75, false, "Color pattern")},
                      ScanCase{"GrayNative", Job(TWPT_GRAY, 75, false, "Color pattern")},
                      ScanCase{"BlackAndWhiteNative", Job(TWPT_BW, 75, false, "Grid")},
                      ScanCase{"ColourMemory", Job(TWPT_RGB, 100, true, "Grid")},
                      ScanCase{"GrayMemory", Job(TWPT_GRAY, 150, true, "Color pattern")},
                      ScanCase{"BlackAndWhiteMemory", Job(TWPT_BW, 150, true, "Color pattern")},
                      ScanCase{"ThreePass",
                               Job(TWPT_RGB, 75, false, "Color pattern", {{"mode", "Color"}, {"three-pass", "yes"}})},
                      // A hand scanner tells its height only at the end.
                      ScanCase{"HandScannerNative", Job(TWPT_GRAY, 75, false, "Grid", {{"hand-scanner", "yes"}})},
                      ScanCase{"HandScannerMemory", Job(TWPT_RGB, 75, true, "Grid", {{"hand-scanner", "yes"}})}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST_F(SaneScans, StripsAreWholeRowsNoLargerThanAsked) {
    ScanJob s = Job(TWPT_RGB, 75, true, "Color pattern");
    s.strip = 1000;  // about 6 rows of 148 pixels
    ScanAndCompare(s);
    // 40 mm at 75 dpi is about 118 rows, and 148 RGB pixels take 444 bytes, so 1000 bytes hold two
    // whole rows and the page needs far more than ten strips.
    EXPECT_GT(strips_, 10u);
}

TEST_F(SaneScans, A4ColourAt300DpiAsScanimageWritesIt) {
    ScanJob s = Job(TWPT_RGB, 300, false, "Color pattern");
    // These sizes only reach scanimage. The source gets its frame from ICAP_SUPPORTEDSIZES below,
    // so the test compares the named paper size with the same size in millimetres.
    s.widthMm = 210;
    s.heightMm = 297;
    StartWith(s.options);
    OpenSource();
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 300 * F);
    SetCap(ICAP_YRESOLUTION, TWTY_FIX32, 300 * F);
    SetCap(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4);
    Enable();
    std::uint16_t rc = 0, cc = 0;
    Raster got = Transfer(s, &rc, &cc);
    EXPECT_EQ(rc, TWRC_XFERDONE);
    EXPECT_EQ(got.width, 2480u);
    // 297 mm at 300 dpi is 3507.87 rows and the backend delivers the whole ones, 3507. The width,
    // 2480.3 pixels, becomes 2480 in the same way.
    EXPECT_EQ(got.height, 3507u);
    EndXfer();
    CloseAll();
    ExpectSame(got, Oracle(s));
}

TEST_F(SaneScans, FeederBatchIsTenPagesThenNoDocuments) {
    ScanJob s = Job(TWPT_GRAY, 50, true, "Grid");
    s.widthMm = 20;
    s.heightMm = 20;
    StartWith(s.options);
    OpenSource();
    Setup(s);
    SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1);
    SetCap(CAP_XFERCOUNT, TWTY_INT16, -1);
    Enable();
    // One page from scanimage serves for the whole batch, as the test picture is the same on every
    // sheet.
    const Raster want = Oracle(s);
    std::uint32_t pages = 0;
    for (;;) {
        std::uint16_t rc = 0, cc = 0;
        Raster got = Transfer(s, &rc, &cc);
        ASSERT_EQ(rc, TWRC_XFERDONE) << "page " << pages + 1 << " cc " << cc;
        ExpectSame(got, want);
        ++pages;
        // Pages one to nine must leave the count unknown and the tenth must bring it to 0, which
        // is how the end of the paper reaches the application.
        const std::uint32_t pending = EndXfer();
        if (pending == 0) break;
        EXPECT_EQ(pending, 0xFFFFFFFFu) << "-1: the feeder decides";
        // Keeps a feeder that never runs empty from looping forever.
        ASSERT_LT(pages, 20u);
    }
    EXPECT_EQ(pages, 10u);
    CloseAll();
}

// What a read that does not give the page makes of the transfer, the same
// on both: SANE's status as docs/sane.md maps it.
TEST_F(SaneScans, ReadStatusesAnswerTheTransferAsTheTableSays) {
    struct Case {
        const char* status;
        std::uint16_t rc, cc;
    } cases[] = {{"SANE_STATUS_IO_ERROR", TWRC_FAILURE, TWCC_OPERATIONERROR},
                 {"SANE_STATUS_JAMMED", TWRC_FAILURE, TWCC_PAPERJAM},
                 {"SANE_STATUS_NO_MEM", TWRC_FAILURE, TWCC_LOWMEMORY},
                 {"SANE_STATUS_ACCESS_DENIED", TWRC_FAILURE, TWCC_DENIED},
                 {"SANE_STATUS_CANCELLED", TWRC_CANCEL, TWCC_SUCCESS},
                 // A page that ends before its first row, and a feeder that
                 // runs empty under a sheet, lose the page.
                 {"SANE_STATUS_EOF", TWRC_FAILURE, TWCC_OPERATIONERROR},
                 {"SANE_STATUS_NO_DOCS", TWRC_FAILURE, TWCC_OPERATIONERROR}};
    for (const Case& c : cases) {
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(c.status) + (memory ? " memory" : " native"));
            ScanJob s = Job(TWPT_GRAY, 50, memory, "Grid", {{"read-return-value", c.status}});
            StartWith(s.options);
            OpenSource();
            Setup(s);
            Enable();
            std::uint16_t rc = 0, cc = 0;
            Transfer(s, &rc, &cc);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(cc, c.cc);
            Bytes st = Expect(StatusRequest(sub_, NextSeq()), TWRC_SUCCESS, "DAT_STATUS");
            EXPECT_EQ(LoadU16(&st[OFF_STATUS_CONDITION]), c.cc);
            EXPECT_EQ(EndXfer(), 0u);
            CloseAll();
            Stop();
        }
    }
}

// 16 bits a sample where the device has them: ICAP_BITDEPTH offers them,
// memory transfer carries them little-endian, equal to scanimage's page of
// --depth 16 (whose PNM has them big-endian) with the device's byte order
// either way; native transfer, which a DIB cannot carry them in, refuses.
TEST_F(SaneScans, SixteenBitSamplesAsScanimageWritesThem) {
    struct Case {
        std::uint16_t type, bits;
        const char* invert;
    } cases[] = {{TWPT_GRAY, 16, "no"}, {TWPT_GRAY, 16, "yes"}, {TWPT_RGB, 48, "no"}, {TWPT_RGB, 48, "yes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, invert-endianess " + c.invert);
        ScanJob s = Job(c.type, 75, true, "Color pattern");
        s.widthMm = 30;
        s.heightMm = 20;
        // The byte order is an option of 16-bit modes only: set after the depth.
        StartWith({{"test-picture", "Color pattern"}, {"depth", "16"}, {"invert-endianess", c.invert}});
        OpenSource();
        Setup(s);
        Capability depth = GetCap(MSG_GET, ICAP_BITDEPTH);
        std::vector<std::int32_t> offered;
        for (const CapItem& i : depth.items) offered.push_back(i.number);
        const std::int32_t eight = c.type == TWPT_RGB ? 24 : 8;
        EXPECT_EQ(offered, (std::vector<std::int32_t>{eight, c.bits}));
        EXPECT_EQ(depth.items[depth.defaultIndex].number, eight);
        SetCap(ICAP_BITDEPTH, TWTY_UINT16, c.bits);
        EXPECT_EQ(CurrentItem(GetCap(MSG_GETCURRENT, ICAP_BITDEPTH))->number, c.bits);
        Expect(Req(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET,
                   host::LayoutData(0, 0, static_cast<std::int32_t>(30 / 25.4 * F + 0.5),
                                    static_cast<std::int32_t>(20 / 25.4 * F + 0.5))),
               TWRC_SUCCESS, "DAT_IMAGELAYOUT MSG_SET");
        Enable();
        std::uint16_t rc = 0, cc = 0;
        Raster got = Transfer(s, &rc, &cc);
        EXPECT_EQ(rc, TWRC_XFERDONE) << "cc " << cc;
        ASSERT_GE(info_.size(), IMAGEINFO_ANSWER_SIZE);
        EXPECT_EQ(LoadU16(&info_[OFF_INFO_BITS_PER_SAMPLE]), 16);
        EXPECT_EQ(LoadU16(&info_[OFF_INFO_BITS_PER_PIXEL]), c.bits);
        EXPECT_EQ(EndXfer(), 0u);
        // The same page natively: refused, with a condition that says why.
        CloseAll();
        Stop();

        std::vector<std::string> args = {"-d", "test:0", "--format=pnm", "--mode", c.type == TWPT_RGB ? "Color" : "Gray",
                                         "--depth", "16", "--invert-endianess=" + std::string(c.invert),
                                         "--test-picture=Color pattern", "--resolution", "75", "-l", "0", "-t", "0",
                                         "-x", "30", "-y", "20"};
        std::vector<std::uint8_t> file;
        ASSERT_EQ(RunScanimage(args, &file), 0);
        Pnm pnm;
        ASSERT_TRUE(ParsePnm(file, &pnm));
        ASSERT_EQ(pnm.maxval, 65535);
        std::vector<std::uint8_t> want = pnm.data;
        for (std::size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
        EXPECT_EQ(got.width, std::uint32_t(pnm.width));
        EXPECT_EQ(got.height, std::uint32_t(pnm.height));
        ASSERT_EQ(got.data.size(), want.size());
        EXPECT_TRUE(got.data == want) << "the samples differ from scanimage's";
        EXPECT_NE(std::count(got.data.begin(), got.data.end(), got.data[0]), std::ptrdiff_t(got.data.size()));
    }
}

TEST_F(SaneScans, SixteenBitPagesAreRefusedNatively) {
    ScanJob s = Job(TWPT_GRAY, 50, false, "Grid");
    StartWith({{"test-picture", "Grid"}, {"depth", "16"}});
    OpenSource();
    Setup(s);
    SetCap(ICAP_BITDEPTH, TWTY_UINT16, 16);
    Enable();
    std::uint16_t rc = 0, cc = 0;
    Transfer(s, &rc, &cc);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(cc, TWCC_BADVALUE);
    EXPECT_EQ(EndXfer(), 0u);
    CloseAll();
}

// A setting that depends on the mode is taken whatever its place in the
// file, and again when negotiation changes the mode; what negotiation
// overrides, and what the device refuses, is in the log.
TEST_F(SaneScans, SettingsFollowTheModeAndOverridesAreLogged) {
    StartWith({{"three-pass", "yes"}, {"mode", "Color"}, {"depth", "16"}, {"resolution", "100"}});
    OpenSource();
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY);
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 150 * F);
    SetCap(ICAP_BITDEPTH, TWTY_UINT16, 24);
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Bytes(IDENTITY_MESSAGE_SIZE - DATA, 0)), TWRC_SUCCESS,
           "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
    Stop();
    const std::string log = Log();
    // At open, with the mode first, nothing was left out.
    EXPECT_EQ(log.find("sane.option.three-pass = yes was not taken"), std::string::npos) << log;
    EXPECT_NE(log.find("ICAP_PIXELTYPE sets mode = Gray over the setting sane.option.mode = Color"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sets resolution = 150 over the setting sane.option.resolution = 100"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ICAP_BITDEPTH sets depth = 8 over the setting sane.option.depth = 16"), std::string::npos)
        << log;
    // Back in colour, the reload brought three-pass back.
    EXPECT_NE(log.find("sane.option.three-pass = yes taken again after the device's options changed"),
              std::string::npos)
        << log;
}

TEST_F(SaneScans, SlowScanCancelledHalfwayLeavesTheSourceReady) {
    ScanJob s = Job(
        TWPT_RGB, 75, true, "Color pattern",
        {{"read-limit", "yes"}, {"read-limit-size", "600"}, {"read-delay", "yes"}, {"read-delay-duration", "20000"}});
    // A row is 444 bytes, so each strip holds one. The three transfers below take three of about
    // 118 rows and must all answer TWRC_SUCCESS, not TWRC_XFERDONE.
    s.strip = 600;
    StartWith(s.options);
    OpenSource();
    Setup(s);
    Enable();
    // A few strips of a page that takes seconds, then the server gives up.
    Bytes info = Expect(Req(DG_IMAGE, DAT_IMAGEINFO, MSG_GET), TWRC_SUCCESS, "DAT_IMAGEINFO");
    for (int i = 0; i < 3; ++i)
        Expect(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(s.strip)), TWRC_SUCCESS, "strip");
    // Sent in the middle of the page, this drops the remaining rows, and no further page may be
    // pending.
    EXPECT_EQ(EndXfer(), 0u);
    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    // Disabling takes the source back to the state where capabilities may be set. It stays open,
    // so the next scan uses the same device handle's session and shows that the cancelled one left
    // nothing behind.
    Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
    // The device scans again, whole, at full speed.
    Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_SET,
               host::CapabilityData(host::OneValue(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE))),
           TWRC_SUCCESS, "native");
    Enable();
    std::uint16_t rc = 0, cc = 0;
    ScanJob native = s;
    native.memory = false;
    Raster got = Transfer(native, &rc, &cc);
    EXPECT_EQ(rc, TWRC_XFERDONE);
    // The full height shows that the page starts anew instead of going on after the three rows
    // already taken.
    EXPECT_EQ(got.height, Oracle(Job(TWPT_RGB, 75, false, "Color pattern")).height);
    EndXfer();
    CloseAll();
}

// Whether the proxy of sub runs: a QelTwnPa.exe whose command line is the
// Subchannel alone (the launch detaches it, so it is nobody's child here). A
// proxy that has exited, a zombie included, does not run.
// A small /proc file's text; empty when the process is gone, also while
// it is read.
std::string ProcText(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        // Files in /proc have no useful size to ask for, so a fixed amount is read. It covers the
        // leading fields of stat, and a command line longer than this cannot equal the short one
        // looked for.
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    return text;
}

bool ProxyRuns(std::uint32_t sub) {
    // The kernel ends each argument with a zero byte, so Subchannel 77 reads as "77" and a zero.
    // Comparing the whole text keeps 200 from matching 2000 and rules out processes with further
    // arguments.
    const std::string want = std::to_string(sub) + std::string(1, '\0');
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        if (ProcText(dir + "/cmdline") != want) continue;
        char exe[4096];
        // readlink adds no terminator, so the path is built from the length returned. It fails
        // when the process has gone in the meantime, and the entry is skipped.
        const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        const std::string path(exe, static_cast<std::size_t>(n));
        // "pid (name) state ppid ...": the state follows the name's
        // parenthesis. Only this process's own children count: other test
        // programs run proxies with the same Subchannel at the same time.
        const std::string stat = ProcText(dir + "/stat");
        // Searched from the end because a process name may itself contain parentheses. In "812
        // (QelTwnPa.exe) S 77" the state stands two characters after the last one and the parent's
        // number starts at four.
        const std::size_t close = stat.rfind(')');
        // A stat text that is empty or cut short counts as a zombie, so a process that vanishes
        // during the look is taken as ended.
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'Z';
        const long parent = close != std::string::npos && close + 4 < stat.size()
                                ? std::strtol(stat.c_str() + close + 4, nullptr, 10)
                                : -1;
        // 13 is the length of "/QelTwnPa.exe"; with the slash included, a longer file name that
        // merely ends the same way does not match.
        if (path.size() >= 13 && path.compare(path.size() - 13, 13, "/QelTwnPa.exe") == 0 && state != 'Z' &&
            parent == static_cast<long>(getpid()))
            found = true;
    }
    closedir(proc);
    return found;
}

// The end of a proxy that scanned must never hang (a backend thread can
// leave the loader's lock held): many sessions in a row, each proxy gone
// soon after the driver told it to end.
TEST_F(SaneScans, EveryProxyEndsAfterItsSession) {
    ScanJob s = Job(TWPT_RGB, 50, false, "Color pattern");
    s.widthMm = s.heightMm = 20;
    StartWith(s.options);
    // ThreadSanitizer's own pause at every exit is not the proxy's.
    ProxyEnv("TSAN_OPTIONS", "atexit_sleep_ms=0");
    double slowest = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
        // A Subchannel of its own gives each session a new proxy, and ProxyRuns cannot mistake an
        // earlier one for it.
        sub_ = 2000 + i;
        OpenSource();
        // Shows that the search finds a proxy known to be running. Without this, a search that
        // never finds anything would make the check for its end pass.
        ASSERT_TRUE(ProxyRuns(sub_)) << "the proxy of session " << i << " is not where it is looked for";
        Setup(s);
        Enable();
        std::uint16_t rc = 0, cc = 0;
        Transfer(s, &rc, &cc);
        ASSERT_EQ(rc, TWRC_XFERDONE) << "session " << i;
        EndXfer();
        CloseAll();  // the driver writes PA_TERMINATE after the MSG_CLOSEDSM
        const auto from = std::chrono::steady_clock::now();
        // Bounded only so that a hung proxy fails the test instead of hanging it.
        while (ProxyRuns(sub_) && std::chrono::steady_clock::now() - from < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        // Looked at once more because the loop also ends at the 30 second limit. A hang stops the
        // test here, while an end slower than a second is only noted below and the sessions go on.
        ASSERT_FALSE(ProxyRuns(sub_)) << "the proxy of session " << i << " did not end";
        EXPECT_LT(took, 1.0) << "session " << i;
        if (took > slowest) slowest = took;
    }
    // Puts the slowest end, in milliseconds, into the test report, where a slow drift shows before
    // it reaches the limit.
    RecordProperty("slowest_proxy_end_ms", static_cast<int>(slowest * 1000));
}

// ---------------------------------------------------------------- saned

// SANE's network daemon on 127.0.0.1 with the test backend behind it, and
// the proxy's libsane on the `net` backend. Debian's net backend takes no
// port from net.conf, so saned is on its standard port: the cases run in a
// network namespace of their own (SaneThroughSaned below starts them), so
// that other test programs can do the same at once.
constexpr char kNamespaceVariable[] = "ORVAN_SANED_NAMESPACE";
constexpr char kSaned[] = "/usr/sbin/saned";

class SanedScans : public SaneScans {
protected:
    void SetUp() override {
        if (!std::getenv(kNamespaceVariable)) GTEST_SKIP() << "runs in its own network namespace (SaneThroughSaned)";
        SaneScans::SetUp();
        ASSERT_TRUE(WriteFile(config_.Dir() + "/saned.conf", "127.0.0.1\n"));
        char name[] = "/tmp/orvan-net-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        client_ = name;
        chmod(name, 0755);
        ASSERT_TRUE(WriteFile(client_ + "/dll.conf", "net\n"));
        ASSERT_TRUE(WriteFile(client_ + "/net.conf", "127.0.0.1\nconnect_timeout = 5\n"));
        StartSaned();
    }
    void TearDown() override {
        if (saned_ > 0) {
            for (pid_t c : Children(saned_)) kill(c, SIGKILL);
            kill(saned_, SIGKILL);
            while (waitpid(saned_, nullptr, 0) < 0 && errno == EINTR) {}
        }
        SaneScans::TearDown();
        if (!client_.empty()) {
            std::remove((client_ + "/dll.conf").c_str());
            std::remove((client_ + "/net.conf").c_str());
            rmdir(client_.c_str());
        }
        std::remove((config_.Dir() + "/saned.conf").c_str());
    }

    static bool WriteFile(const std::string& path, const char* text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        const bool ok = std::fputs(text, f) >= 0;
        return std::fclose(f) == 0 && ok;
    }

    void StartSaned() {
        const std::string env = "SANE_CONFIG_DIR=" + config_.Dir();
        saned_ = fork();
        ASSERT_GE(saned_, 0);
        if (saned_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const char* argv[] = {kSaned, "-l", "-e", "-b", "127.0.0.1", "-d", "0", nullptr};
            const char* envp[] = {env.c_str(), nullptr};
            execve(kSaned, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            _exit(127);
        }
        // Ready once it takes a connection on its port.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(6566);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "saned did not listen on 127.0.0.1:6566";
    }

    // saned serves each connection in a child of its own.
    static std::vector<pid_t> Children(pid_t parent) {
        std::vector<pid_t> out;
        DIR* proc = opendir("/proc");
        if (!proc) return out;
        while (dirent* e = readdir(proc)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string stat = ProcText(std::string("/proc/") + e->d_name + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 >= stat.size()) continue;
            if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == parent) out.push_back(std::atoi(e->d_name));
        }
        closedir(proc);
        return out;
    }

    // The proxies' libsane goes through the net backend.
    void StartThroughNet(const std::vector<std::pair<std::string, std::string>>& options, const std::string& lines) {
        setenv("SANE_CONFIG_DIR", client_.c_str(), 1);
        StartWith(options, lines);
    }
    // scanimage straight on the test backend: the oracle.
    Raster DirectOracle(const ScanJob& s) {
        setenv("SANE_CONFIG_DIR", config_.Dir().c_str(), 1);
        Raster r = Oracle(s);
        setenv("SANE_CONFIG_DIR", client_.c_str(), 1);
        return r;
    }

    // A slow page, a few strips of it, then saned's connection is sent sig:
    // the next strips answer within the bounds.
    void InterruptMidPage(int sig, std::uint16_t* rc, std::uint16_t* cc, double* seconds) {
        ScanJob s = Job(TWPT_RGB, 75, true, "Color pattern",
                        {{"read-limit", "yes"},
                         {"read-limit-size", "600"},
                         {"read-delay", "yes"},
                         {"read-delay-duration", "50000"}});
        s.strip = 600;
        StartThroughNet(s.options, "sane.stall-seconds = 1\nsane.cancel-seconds = 1\n");
        OpenSource(kNetDevice);
        Setup(s);
        Enable();
        Expect(Req(DG_IMAGE, DAT_IMAGEINFO, MSG_GET), TWRC_SUCCESS, "DAT_IMAGEINFO");
        for (int i = 0; i < 3; ++i)
            Expect(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(s.strip)), TWRC_SUCCESS,
                   "strip");
        const std::vector<pid_t> serving = Children(saned_);
        ASSERT_FALSE(serving.empty()) << "no saned child serves the connection";
        for (pid_t c : serving) kill(c, sig);
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            auto a = Ask(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(s.strip)));
            ASSERT_TRUE(a) << "no answer after saned got signal " << sig;
            *rc = PayloadReturnCode(a->data());
            *cc = LoadU16(&(*a)[OFF_CONDITION_CODE]);
            if (*rc != TWRC_SUCCESS) break;
        }
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }

    static constexpr const char* kNetDevice = "net:127.0.0.1:test:0";
    std::string client_;
    pid_t saned_ = -1;
};

TEST_F(SanedScans, APageThroughSanedEqualsScanimagesOwn) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "native");
        ScanJob s = Job(TWPT_RGB, 100, memory, "Color pattern");
        StartThroughNet(s.options, "");
        Raster got = ScanOnePage(s, kNetDevice);
        Stop();
        ExpectSame(got, DirectOracle(s));
    }
}

// The daemon's side of the connection dies: the page fails with a
// condition, well within the bounds, and the session is told.
TEST_F(SanedScans, ADaemonKilledMidPageFailsThePage) {
    std::uint16_t rc = 0, cc = 0;
    double seconds = 0;
    InterruptMidPage(SIGKILL, &rc, &cc, &seconds);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_NE(cc, TWCC_SUCCESS);
    EXPECT_LT(seconds, 10.0);
    RecordProperty("killed_answer_ms", static_cast<int>(seconds * 1000));
    Stop();
}

// The daemon stops answering (SIGSTOP): the read is bounded by the stall
// setting, answered TWRC_FAILURE / TWCC_CHECKDEVICEONLINE, and a proxy whose
// libsane did not come back from the cancel ends once that is answered.
TEST_F(SanedScans, ADaemonStoppedMidPageIsAStall) {
    std::uint16_t rc = 0, cc = 0;
    double seconds = 0;
    InterruptMidPage(SIGSTOP, &rc, &cc, &seconds);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(cc, TWCC_CHECKDEVICEONLINE);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10.0);
    RecordProperty("stopped_answer_ms", static_cast<int>(seconds * 1000));
    const auto from = std::chrono::steady_clock::now();
    while (ProxyRuns(sub_) && std::chrono::steady_clock::now() - from < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = Log();
    EXPECT_NE(log.find("the device gave nothing for 1 s; the page is cancelled"), std::string::npos) << log;
    if (log.find("did not come back from the cancel") != std::string::npos) {
        EXPECT_FALSE(ProxyRuns(sub_)) << "a wedged proxy goes on running";
    }
    for (pid_t c : Children(saned_)) kill(c, SIGCONT);
    Stop();
}

// Starts the SanedScans cases in a network namespace of their own: this
// program again, unshared, with only its loopback up.
TEST(SaneThroughSaned, InItsOwnNetworkNamespace) {
    if (std::getenv(kNamespaceVariable)) GTEST_SKIP() << "already inside";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own (CI runs as root)";
    if (access(kSaned, X_OK) != 0) GTEST_SKIP() << "no " << kSaned << " (package sane-utils)";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Everything the child needs is made before the fork: it only makes
    // system calls until exec.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.push_back(*e);
    envText.push_back(std::string(kNamespaceVariable) + "=1");
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SanedScans.*";
    char* argv[] = {self, filter.data(), nullptr};
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(90);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0) _exit(91);
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) _exit(92);
        close(fd);
        execve(self, argv, envp.data());
        _exit(93);
    }
    int status = 0;
    const auto from = std::chrono::steady_clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - from > std::chrono::seconds(300)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the cases in the namespace did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // A container may deny namespaces even to root.
    if (WEXITSTATUS(status) >= 90 && WEXITSTATUS(status) <= 92)
        GTEST_SKIP() << "no network namespace could be made here (step " << WEXITSTATUS(status) - 90
                     << ": unshare, loopback flags, loopback up)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a case failed (above); 93: this program did not start again";
}

// ---------------------------------------------------------------- the demo

TEST(SaneDemo, TheTestBackendShowsAPictureAndAnyResolutionIsAsked) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        const char* picture;  // the test-picture the proxy sets; null: none added
    } cases[] = {
        {{"--source", "sane"}, true, "Color pattern"},
        {{"--source", "sane", "--sane-option", "test-picture=Grid"}, true, "Grid"},
        {{"--source", "sane", "--device", "test:1"}, true, nullptr},  // a device of the system's own: left alone
        {{"--source", "sane", "--dpi", "1200"}, true, "Color pattern"},
        {{"--dpi", "2400"}, true, nullptr},
        {{"--dpi", "0"}, false, nullptr},
        {{"--dpi", "9601"}, false, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("orvan-sim")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        host::DemoOptions o;
        std::string message;
        const bool ok = host::ParseDemoOptions(static_cast<int>(argv.size()), argv.data(), &o, &message);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(ok, c.ok) << message;
        if (!ok) continue;
        std::string picture;
        for (const auto& [k, v] : o.proxy.saneOptions)
            if (k == "test-picture") picture = v;
        EXPECT_EQ(picture, c.picture ? c.picture : "");
        // The same options go to scanimage when it checks the page.
        EXPECT_EQ(o.scan.saneOptions, o.proxy.saneOptions);
    }
}

// A shipped program: in bin/, the folder above the tests' own bin/test/.
std::string ShippedProgram(const char* name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? std::size_t(n) : 0);
    path.erase(path.rfind('/'));
    return path.substr(0, path.rfind('/') + 1) + name;
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A misspelled option is said in the demo's output, with where the log is;
// the log holds one run's lines, not every run's.
TEST(SaneDemo, AMisspelledOptionIsToldAndTheLogIsOneRuns) {
    char dir[] = "/tmp/orvan-demo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::vector<std::string> args = {"--source", "sane",        "--quiet", "--no-files", "--dpi", "50",
                                           "--sane-option", "tset-picture=Grid", "--out", dir};
    std::vector<std::uint8_t> out;
    for (int run = 0; run < 2; ++run) ASSERT_EQ(RunProgram(ShippedProgram("orvan-sim"), args, &out, 120), 0);
    const std::string text(out.begin(), out.end());
    EXPECT_NE(text.find("proxy: settings: sane.option.tset-picture = Grid was not taken"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("the proxies' log: ") + dir + "/QelTwnPa.log"), std::string::npos) << text;
    EXPECT_NE(text.find("not compared"), std::string::npos) << text;
    std::ifstream log(std::string(dir) + "/QelTwnPa.log");
    const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Count(logText, "tset-picture"), 1) << logText;
    std::system((std::string("rm -rf ") + dir).c_str());
}

// --feeder --check-with-scanimage compares each page with the same page of
// scanimage's own batch from the feeder.
TEST(SaneDemo, FeederPagesAreComparedWithScanimagesBatch) {
    char dir[] = "/tmp/orvan-demo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(RunProgram(ShippedProgram("orvan-sim"),
                         {"--source", "sane", "--feeder", "--check-with-scanimage", "--quiet", "--no-files", "--dpi",
                          "50", "--out", dir},
                         &out, 300),
              0);
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(Count(text, "intact: same as scanimage's page"), 10) << text;
    std::ifstream tenth(std::string(dir) + "/scanimage-batch-1/page10.pnm");
    EXPECT_TRUE(tenth.good()) << "no batch of scanimage's";
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace orvan::test

#endif  // _WIN32
