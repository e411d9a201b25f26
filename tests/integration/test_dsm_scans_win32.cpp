// Scans through the driver and a real proxy whose back-end is the installed
// TWAIN source manager: wine's, with the project's test data source
// installed as sane.ds beside wine's own camera source. What arrives is
// checked against the page the test source makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dsm/dsm_fixture.h"
#include "simulator/twain_requests.h"
#include "support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;
using host::Raster;

constexpr std::int32_t F = 65536;  // FIX32 one
constexpr char kGphoto[] = "GPhoto2 Camera";

// The error code overload returns false where the path cannot be examined instead of throwing. The
// tests expect the camera source only where this returns true.
bool GphotoInstalled() {
    std::error_code ec;
    return std::filesystem::exists(dsmtest::TwainFolder() / "gphoto2.ds", ec);
}

class DsmScans : public ProxyHost {
protected:
    // Runs once, before the first test's SetUp starts a proxy, so the source is in place when the
    // source manager looks for it.
    static void SetUpTestSuite() { ASSERT_TRUE(dsmtest::InstallTestSource()); }

    void SetUp() override {
        if (const std::string why = dsmtest::TwaindsmSkipReason(); !why.empty()) GTEST_SKIP() << why;
        dir_ = std::filesystem::temp_directory_path() / "orvan-dsm-scans";
        std::filesystem::create_directories(dir_);
        conf_ = (dir_ / "QelTwnPa.conf").string();
        log_ = (dir_ / "QelTwnPa.log").string();
        std::FILE* f = std::fopen(conf_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "sources = twain\n");
        std::fclose(f);
        ProxyEnv("ORVAN_PROXY_CONFIG", conf_);
        ProxyEnv("ORVAN_PROXY_LOG", log_);
        std::remove(log_.c_str());
        Start();
        OpenSession(sub_);
    }
    void TearDown() override {
        ProxyHost::TearDown();
        if (IsSkipped()) return;
        // The driver's close ended the session: the proxy closed the source
        // manager itself, so the driver did not have to end the process
        // (which would leave no such line).
        const std::string log = dsmtest::ReadAll(log_);
        EXPECT_NE(log.find("sources: TWAIN source manager closed"), std::string::npos) << log;
        std::remove(conf_.c_str());
        if (!HasFailure()) std::remove(log_.c_str());
    }

    // Takes a new sequence number on each call, so a request is built afresh for each send and not
    // kept for reuse.
    Bytes Req(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data = {}) {
        return host::BuildRequest(sub_, NextSeq(), dg, dat, msg, data);
    }
    Bytes Named(const char* name) {
        // The identity offsets count from the start of the whole message, while this block holds
        // only what follows the header; hence DATA is taken off both the size and the name's
        // offset. A name that is too long is cut and still ends in a zero.
        Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
        std::snprintf(reinterpret_cast<char*>(&id[OFF_ID_NAME - DATA]), IDENTITY_NAME_SIZE, "%s", name);
        return id;
    }
    std::vector<std::string> List() {
        std::vector<std::string> names;
        for (std::uint32_t msg = MSG_GETFIRST; names.size() < 10; msg = MSG_GETNEXT) {
            Bytes a = Expect(Req(DG_CONTROL, DAT_IDENTITY, msg, Named("")), TWRC_SUCCESS, "list");
            if (a.size() < IDENTITY_ANSWER_SIZE || PayloadReturnCode(a.data()) != TWRC_SUCCESS) break;
            names.push_back(reinterpret_cast<const char*>(&a[OFF_ID_NAME]));
        }
        return names;
    }
    // Sends v as a container with a single value. For TWTY_FIX32 the caller passes the number
    // already multiplied by F. The return code is a parameter because a source may accept a value
    // only after changing it.
    void SetCap(std::uint16_t cap, std::uint16_t type, std::int32_t v, std::uint16_t rc = TWRC_SUCCESS) {
        Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_SET, host::CapabilityData(host::OneValue(cap, type, v))), rc,
               "MSG_SET");
    }

    // Two things must happen: the enable request is answered with success, and the source's own
    // notification arrives as a separate message. The caller names the notification, as a source
    // may report a ready page or ask to be closed.
    void Enable(std::uint32_t notification) {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui), TWRC_SUCCESS, "MSG_ENABLEDS");
        ASSERT_TRUE(WaitFor(
            [&](const ReceivedMessage& m) {
                // The size is checked first, because the other two conditions read fields inside
                // the payload.
                return m.payload.size() >= NOTIFY_MESSAGE_SIZE && PayloadSubchannel(m.payload.data()) == sub_ &&
                       PayloadMSG(m.payload.data()) == notification;
            },
            "notification"));
    }
    // Undoes the session in the order TWAIN requires: the source is disabled, then closed, and
    // only then is the source manager closed. It expects an enabled source with no transfer
    // pending.
    void CloseAll() {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
        Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
    }

    std::filesystem::path dir_;
    std::string conf_, log_;
    std::uint32_t sub_ = 91;
};

TEST_F(DsmScans, ListsOpensNegotiatesAndScansTheTestSourcesPage) {
    // The list ends with TWRC_ENDOFLIST, which Expect reports; read it raw.
    std::vector<std::string> names;
    // The limit of ten names ends the loop even if the end of the list is never reported.
    for (std::uint32_t msg = MSG_GETFIRST; names.size() < 10; msg = MSG_GETNEXT) {
        auto a = Ask(Req(DG_CONTROL, DAT_IDENTITY, msg, Named("")));
        ASSERT_TRUE(a);
        if (PayloadReturnCode(a->data()) == TWRC_ENDOFLIST) break;
        ASSERT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
        names.push_back(reinterpret_cast<const char*>(&(*a)[OFF_ID_NAME]));
    }
    EXPECT_NE(std::find(names.begin(), names.end(), testsource::kProductName), names.end());
    if (GphotoInstalled()) {
        EXPECT_NE(std::find(names.begin(), names.end(), kGphoto), names.end());
    }

    // An unknown name is no source, and the session goes on.
    Bytes no = *Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named("No Such Scanner")));
    // The return code says only that the open failed; the condition code in the same answer tells
    // why.
    EXPECT_EQ(PayloadReturnCode(no.data()), TWRC_FAILURE);
    EXPECT_EQ(LoadU16(&no[OFF_CONDITION_CODE]), TWCC_NODS);

    Bytes yes =
        Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    EXPECT_STREQ(reinterpret_cast<const char*>(&yes[OFF_ID_NAME]), testsource::kProductName);

    // Negotiation reaches the source: a resolution it rounds, then one it has.
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
    // The source has no 80 dpi, so it takes a value near it and says so with TWRC_CHECKSTATUS. In
    // FIX32, 80 is 80 * 65536 = 5242880.
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 80 * F, TWRC_CHECKSTATUS);
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 50 * F);
    Bytes got = Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_GET, host::CapabilityIdData(ICAP_XRESOLUTION)), TWRC_SUCCESS,
                       "MSG_GET");
    Capability res;
    ASSERT_TRUE(host::ReadCapabilityAnswer(got, &res));
    ASSERT_FALSE(res.items.empty());
    // Where the current value stands depends on the container: an enumeration gives its index, a
    // range lists minimum, maximum, step, default and current, which makes it item 4, and a single
    // value is item 0.
    const std::uint32_t current = res.conType == TWON_ENUMERATION ? res.currentIndex
                                  : res.conType == TWON_RANGE     ? 4
                                                                  : 0;
    ASSERT_LT(current, res.items.size());
    EXPECT_EQ(res.items[current].number, 50 * F);
    SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE);

    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui), TWRC_SUCCESS, "MSG_ENABLEDS");
    ASSERT_TRUE(WaitFor(
        [&](const ReceivedMessage& m) {
            return m.payload.size() >= NOTIFY_MESSAGE_SIZE && PayloadSubchannel(m.payload.data()) == sub_ &&
                   PayloadMSG(m.payload.data()) == MSG_XFERREADY;
        },
        "MSG_XFERREADY"));
    Bytes a = Expect(Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE, "native transfer");
    ASSERT_GE(a.size(), XFER_ANSWER_HEAD_SIZE);
    Raster page;
    ASSERT_TRUE(host::RasterFromDib(a.data() + OFF_XFER_DIB, LoadU32(&a[OFF_XFER_DIB_SIZE]), &page));
    // The size in pixels follows from the 50 dpi set above: an 8 inch side, for example, would
    // give 400 pixels.
    const std::uint32_t w = testsource::kWidthInches * 50, h = testsource::kHeightInches * 50;
    EXPECT_EQ(page.width, w);
    EXPECT_EQ(page.height, h);
    EXPECT_EQ(page.bitsPerPixel, 24);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the pixel data of a whole
    // page. The last argument is 3 bytes per pixel, matching the 24 bits checked above.
    EXPECT_TRUE(page.data == dsmtest::ExpectedRows(1, w, h, 3)) << "the page differs";

    Bytes end = Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
    // A count of 0 means that no page is left, so the source can be disabled next.
    EXPECT_EQ(LoadU32(&end[OFF_PENDING_COUNT]), 0u);
    Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// Names that open nothing fail with their condition codes; the session then
// opens the test source all the same.
TEST_F(DsmScans, UnknownNameAndCameraWithoutDeviceFailAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::uint16_t cc;
    };
    std::vector<Case> cases = {{"No Such Scanner", TWCC_NODS}};
    // Wine's manager tells an operation error; TWAINDSM a success, which
    // reaches the server as an unknown cause.
    if (GphotoInstalled())
        cases.push_back({kGphoto, dsmtest::UnderTwaindsm() ? TWCC_BUMMER : TWCC_OPERATIONERROR});
    for (const Case& c : cases) {
        auto a = Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(c.name)));
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_FAILURE) << c.name;
        EXPECT_EQ(LoadU16(&(*a)[OFF_CONDITION_CODE]), c.cc) << c.name;
    }
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// TWAINDSM keeps the user's default source in the registry, as a path.
void SetTwaindsmDefault(const std::string& dsPath) {
    const std::string cmd = "reg add \"HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\TWAIN\" /v \"Default Source\" /t REG_SZ /d \"" + dsPath + "\" /f >NUL 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Without a `default` setting the default source is the source manager's,
// not the first listed (TWAINDSM lists in folder order, wine's camera
// first). A default that fails to open fails with a condition of its own.
TEST_F(DsmScans, DefaultSourceIsTheSourceManagersAndItsFailureHasACondition) {
    auto defaultName = [&] {
        Bytes a = Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, Named("")), TWRC_SUCCESS, "MSG_GETDEFAULT");
        return std::string(reinterpret_cast<const char*>(&a[OFF_ID_NAME]));
    };
    if (dsmtest::UnderTwaindsm()) SetTwaindsmDefault((dsmtest::TwainFolder() / "sane.ds").string());
    EXPECT_EQ(defaultName(), testsource::kProductName);
    if (dsmtest::UnderTwaindsm() && GphotoInstalled()) {
        SetTwaindsmDefault((dsmtest::TwainFolder() / "gphoto2.ds").string());
        EXPECT_EQ(defaultName(), kGphoto);
        Bytes a = *Ask(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(kGphoto)));
        EXPECT_EQ(PayloadReturnCode(a.data()), TWRC_FAILURE);
        EXPECT_NE(LoadU16(&a[OFF_CONDITION_CODE]), TWCC_SUCCESS);
        SetTwaindsmDefault((dsmtest::TwainFolder() / "sane.ds").string());
    }
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// A TWAIN 1.x source that never answers MSG_QUERYSUPPORT: its support is
// unknown, every operation is offered, and MSG_SET decides.
TEST_F(DsmScans, SupportUnknownWithoutQuerySupportAndSetDecides) {
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    auto support = [&](std::uint16_t cap) {
        Bytes a = Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, host::CapabilityIdData(cap)), TWRC_SUCCESS,
                         "MSG_QUERYSUPPORT");
        Capability c;
        EXPECT_TRUE(host::ReadCapabilityAnswer(a, &c));
        return c.items.empty() ? -1 : c.items[0].number;
    };
    // Answered: the source's own flags (a get-only capability has no set).
    EXPECT_EQ(support(testsource::CAP_LASTPARENT) & TWQC_SET, 0);
    SetCap(testsource::CAP_NOQUERYSUPPORT, TWTY_BOOL, 1);
    EXPECT_EQ(support(ICAP_XRESOLUTION), TWQC_ALL);
    EXPECT_EQ(support(testsource::CAP_LASTPARENT), TWQC_ALL);
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 100 * F);
    SetCap(testsource::CAP_LASTPARENT, TWTY_UINT32, 1, TWRC_FAILURE);
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// CAP_XFERCOUNT reaches the source: a feeder source stops at the count the
// server asked, and a reset gives the source its own default again.
TEST_F(DsmScans, TransferCountReachesTheSource) {
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    auto own = [&] {
        Bytes a = Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_GET, host::CapabilityIdData(testsource::CAP_OWNXFERCOUNT)),
                         TWRC_SUCCESS, "MSG_GET");
        Capability c;
        EXPECT_TRUE(host::ReadCapabilityAnswer(a, &c));
        return c.items.empty() ? 0 : static_cast<std::int16_t>(c.items[0].number);
    };
    EXPECT_EQ(own(), -1);
    SetCap(CAP_XFERCOUNT, TWTY_INT16, 2);
    EXPECT_EQ(own(), 2);
    Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, host::CapabilityIdData(CAP_XFERCOUNT)), TWRC_SUCCESS,
           "MSG_RESET");
    EXPECT_EQ(own(), -1);
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// The server's transfer mechanism reaches the source: a memory transfer
// asked of the proxy is taken from the source strip by strip, a native one
// whole; either way the page arrives as the source made it.
TEST_F(DsmScans, PagesComeFromTheSourceByTheServersMechanism) {
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 50 * F);
    const std::uint32_t w = testsource::kWidthInches * 50, h = testsource::kHeightInches * 50;
    for (std::uint16_t mech : {TWSX_MEMORY, TWSX_NATIVE}) {
        SCOPED_TRACE(mech == TWSX_MEMORY ? "memory" : "native");
        SetCap(ICAP_XFERMECH, TWTY_UINT16, mech);
        Enable(MSG_XFERREADY);
        std::vector<std::uint8_t> rows;
        if (mech == TWSX_MEMORY) {
            Expect(Req(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET), TWRC_SUCCESS, "DAT_SETUPMEMXFER");
            for (int strips = 0; strips < 1000; ++strips) {
                auto a = Ask(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(w * 3 * 20)));
                ASSERT_TRUE(a);
                const std::uint16_t rc = PayloadReturnCode(a->data());
                ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << "rc " << rc;
                const std::uint32_t n = LoadU32(&(*a)[OFF_MEM_BYTESWRITTEN]);
                ASSERT_LE(OFF_MEM_DATA + n, a->size());
                rows.insert(rows.end(), a->begin() + OFF_MEM_DATA, a->begin() + OFF_MEM_DATA + n);
                if (rc == TWRC_XFERDONE) break;
            }
        } else {
            Bytes a = Expect(Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE, "native transfer");
            Raster page;
            ASSERT_TRUE(host::RasterFromDib(a.data() + OFF_XFER_DIB, LoadU32(&a[OFF_XFER_DIB_SIZE]), &page));
            rows = page.data;
        }
        EXPECT_TRUE(rows == dsmtest::ExpectedRows(1, w, h, 3)) << "the page differs";
        Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        Bytes got = Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_GET, host::CapabilityIdData(testsource::CAP_LASTMECH)),
                           TWRC_SUCCESS, "MSG_GET");
        Capability last;
        ASSERT_TRUE(host::ReadCapabilityAnswer(got, &last));
        ASSERT_FALSE(last.items.empty());
        EXPECT_EQ(last.items[0].number, mech);
    }
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// A source that asks to be closed once enabled: the server is told so
// instead of a page being ready, and closes it as usual.
TEST_F(DsmScans, ASourcesCloseRequestReachesTheServer) {
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    // Set while the source is open but not yet enabled, because it acts on this when it is
    // enabled.
    SetCap(testsource::CAP_CLOSEREQUEST, TWTY_BOOL, 1);
    Enable(MSG_CLOSEDSREQ);
    CloseAll();
}

// A source that asks to be closed while the server holds its page (its
// user closed its dialog): the request reaches the server as it comes,
// after the ready notification and without a request to carry it. The
// server then ends the transfer as TWAIN has it: MSG_RESET of a page not
// begun (state 6), MSG_ENDXFER of one begun (7), which ends the batch (a
// feeder's sheets left are not scanned); then the source disables.
TEST_F(DsmScans, ACloseRequestWhileThePageIsReadyReachesTheServer) {
    struct Case {
        const char* what;
        std::uint16_t closeIn;  // CAP_CLOSEINXFER
        std::uint16_t mech;
        bool feeder;
    };
    const Case cases[] = {{"page ready, native", 6, TWSX_NATIVE, false},
                          {"page ready, memory", 6, TWSX_MEMORY, false},
                          {"in a memory transfer, feeder", 7, TWSX_MEMORY, true}};
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 50 * F);
    const std::uint32_t w = testsource::kWidthInches * 50;
    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    auto closeRequest = [&](const ReceivedMessage& m) {
        return m.payload.size() >= NOTIFY_MESSAGE_SIZE && PayloadSubchannel(m.payload.data()) == sub_ &&
               PayloadMessageType(m.payload.data()) == PA_NOTIFY && PayloadMSG(m.payload.data()) == MSG_CLOSEDSREQ;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetCap(ICAP_XFERMECH, TWTY_UINT16, c.mech);
        SetCap(CAP_FEEDERENABLED, TWTY_BOOL, c.feeder ? 1 : 0);
        SetCap(CAP_XFERCOUNT, TWTY_INT16, -1);
        SetCap(testsource::CAP_CLOSEINXFER, TWTY_UINT16, c.closeIn);
        Enable(MSG_XFERREADY);
        if (c.closeIn == 7) {
            Expect(Req(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET), TWRC_SUCCESS, "DAT_SETUPMEMXFER");
            Expect(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(w * 3 * 10)), TWRC_SUCCESS,
                   "the first strip");
        }
        auto n = WaitFor(closeRequest, "MSG_CLOSEDSREQ");
        ASSERT_TRUE(n);
        EXPECT_EQ(LoadU16(&n->payload[OFF_STATE]), STATE_XFER_READY);
        Bytes end = Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, c.closeIn == 7 ? MSG_ENDXFER : MSG_RESET), TWRC_SUCCESS,
                           c.closeIn == 7 ? "MSG_ENDXFER" : "MSG_RESET");
        ASSERT_GE(end.size(), PENDING_ANSWER_SIZE);
        EXPECT_EQ(LoadU32(&end[OFF_PENDING_COUNT]), 0u);
        EXPECT_EQ(LoadU16(&end[OFF_STATE]), STATE_DS_ENABLED);
        Bytes off = Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        EXPECT_EQ(LoadU16(&off[OFF_STATE]), STATE_DS_OPEN);
        // One request, once: none is left over.
        for (const ReceivedMessage& m : Unclaimed(sub_)) EXPECT_FALSE(closeRequest(m));
        SetCap(testsource::CAP_CLOSEINXFER, TWTY_UINT16, 0);
    }
    // A batch without a close request has none.
    SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE);
    SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 0);
    Enable(MSG_XFERREADY);
    Expect(Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE, "native transfer");
    Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
    for (const ReceivedMessage& m : Unclaimed(sub_)) EXPECT_FALSE(closeRequest(m));
    CloseAll();
}

// The page fetched after the enable fails as the source scripts it: the
// enable was answered, the server is asked to close, DAT_STATUS tells the
// source's condition code, and a next enable scans.
TEST_F(DsmScans, ASourcesFailedPageComesBackAsItsConditionCode) {
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    SetCap(testsource::CAP_FAILPAGE, TWTY_INT32, 1);
    Enable(MSG_CLOSEDSREQ);
    Bytes st = Expect(Req(DG_CONTROL, DAT_STATUS, MSG_GET), TWRC_SUCCESS, "DAT_STATUS");
    EXPECT_EQ(LoadU16(&st[OFF_STATUS_CONDITION]), TWCC_PAPERJAM);
    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
    SetCap(testsource::CAP_FAILPAGE, TWTY_INT32, 0);
    Enable(MSG_XFERREADY);
    Expect(Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE, "native transfer");
    Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
    CloseAll();
}

// While the source has not said "ready" the proxy answers: DAT_STATUS and
// the source's capabilities at once, MSG_DISABLEDS cancels (no ready
// notification follows), and the source closes. Once for a source that
// never becomes ready, once during a slow scan (the source still in its
// transfer when MSG_DISABLEDS comes; its close waits for the scan).
TEST_F(DsmScans, DisableWhileTheSourceIsNotReadyOrStillScanning) {
    struct Case {
        const char* what;
        std::uint16_t cap;
        std::uint16_t type;
        std::int32_t value;
    };
    constexpr std::int32_t kScanMs = 4000;
    const Case cases[] = {{"never ready", testsource::CAP_NEVERREADY, TWTY_BOOL, 1},
                          {"slow scan", testsource::CAP_SLOWSCAN, TWTY_UINT32, kScanMs}};
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(testsource::kProductName)), TWRC_SUCCESS, "MSG_OPENDS");
    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetCap(c.cap, c.type, c.value);
        const std::uint64_t t0 = platform::MonotonicMicros();
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui), TWRC_SUCCESS, "MSG_ENABLEDS");
        Expect(Req(DG_CONTROL, DAT_STATUS, MSG_GET), TWRC_SUCCESS, "DAT_STATUS");
        if (c.cap == testsource::CAP_NEVERREADY)
            Expect(Req(DG_CONTROL, DAT_CAPABILITY, MSG_GET, host::CapabilityIdData(ICAP_XRESOLUTION)), TWRC_SUCCESS,
                   "MSG_GET");
        Bytes off = Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
        // Answered while the scan still ran: well inside its length.
        if (c.cap == testsource::CAP_SLOWSCAN) {
            EXPECT_LT(platform::MonotonicMicros() - t0, kScanMs * 1000ull / 2);
        }
        EXPECT_EQ(LoadU16(&off[OFF_STATE]), STATE_DS_OPEN);
        SetCap(c.cap, c.type, 0);
    }
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
    // No ready notification ever came.
    for (const ReceivedMessage& m : Unclaimed(sub_))
        EXPECT_FALSE(m.payload.size() >= NOTIFY_MESSAGE_SIZE && PayloadMessageType(m.payload.data()) == PA_NOTIFY &&
                     PayloadMSG(m.payload.data()) == MSG_XFERREADY);
}

// The simulator as a careful application, through the default source of
// the source manager: a whole session scans the test source's page; one
// that asks for two pages of a flatbed source that gives one fails; and a
// source's close request is honoured at once (disabled, closed) rather
// than waited out, the session failing for the page it did not get.
TEST_F(DsmScans, SimulatorSessionsAsACarefulApplication) {
    if (dsmtest::UnderTwaindsm()) SetTwaindsmDefault((dsmtest::TwainFolder() / "sane.ds").string());
    struct Case {
        const char* what;
        std::uint32_t pages;
        const char* closeRequest;  // ORVAN_TEST_SOURCE_CLOSEREQUEST: 0 none, 1 once enabled, 6 with the page ready
        const char* error;         // empty: no failure
    } cases[] = {{"one page", 1, "0", ""},
                 {"two asked, one given", 2, "0", "the source gave 1 of 2 pages"},
                 {"close request", 1, "1", "the source asked to be closed after 0 of 1 pages"},
                 {"close request, page ready", 1, "6", "the source asked to be closed after 0 of 1 pages"}};
    std::uint32_t sub = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyEnv("ORVAN_TEST_SOURCE_CLOSEREQUEST", c.closeRequest);
        host::ScanOptions o;
        o.pages = c.pages;
        o.dpi = 50;
        o.writeFiles = false;
        o.check = host::PageCheck::None;  // compared below, with the test source's page
        host::SessionEvents events;
        std::vector<std::string> notes;
        events.note = [&](std::uint32_t, const std::string& n) { notes.push_back(n); };
        // Every step of the end is taken in its state: none is refused.
        std::vector<std::string> ends;
        events.answer = [&](std::uint32_t, std::uint32_t, const std::string& triplet, std::uint16_t rc, std::uint32_t,
                            std::uint32_t, double) {
            if (triplet.find("DAT_PENDINGXFERS") != std::string::npos ||
                triplet.find("MSG_DISABLEDS") != std::string::npos ||
                triplet.find("DAT_IDENTITY/MSG_CLOSEDS") != std::string::npos)
                ends.push_back(triplet + (rc == TWRC_SUCCESS ? "" : " failed"));
        };
        host::PageChecker checker(1);
        host::PollPacer pacer;
        std::vector<std::unique_ptr<host::ScanSession>> sessions;
        sessions.push_back(std::make_unique<host::ScanSession>(sub++, o, server(), events, &checker));
        ASSERT_TRUE(PlaySessions(sessions, checker, pacer)) << sessions[0]->WaitingFor();
        const host::ScanSession& s = *sessions[0];
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(s.pages().size(), c.closeRequest[0] != '0' ? 0u : 1u);
        for (const std::string& e : ends) EXPECT_EQ(e.find("failed"), std::string::npos) << e;
        if (c.closeRequest[0] == '6') {
            const std::vector<std::string> want = {"DG_CONTROL/DAT_PENDINGXFERS/MSG_RESET",
                                                   "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS",
                                                   "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS"};
            EXPECT_EQ(ends, want);
        }
        // CAP_PAGESEED is the virtual scanner's: never asked of this source.
        for (const std::string& n : notes) EXPECT_EQ(n.find("CAP_PAGESEED"), std::string::npos) << n;
    }
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

// The TWAIN Working Group's sample source, which the project did not write:
// ORVAN_TWAIN_SAMPLE_DS32 names its .ds built for 32-bit Windows, beside it
// the image it scans (TWAIN_logo.png, whole inches at its resolution, so
// that the sample scales nothing) and that image decoded by a program of
// its own (TWAIN_logo.ppm, e.g. netpbm's pngtopnm): the oracle. Under
// TWAINDSM it goes into a folder of its own under twain_32; wine's manager
// loads only sane.ds and gphoto2.ds, so that run (the .sample one) has a
// prefix of its own where the sample stands in for wine's camera.
constexpr char kSampleName[] = "TWAIN2 Software Scanner";

bool UnderSamplePrefix() {
    const char* m = std::getenv("ORVAN_TEST_DSM");
    return m && std::string(m) == "sample";
}

std::string SampleSkipReason() {
    const char* p = std::getenv("ORVAN_TWAIN_SAMPLE_DS32");
    if (!p || !*p) return "SKIPPED: ORVAN_TWAIN_SAMPLE_DS32 does not name the TWAIN Working Group's sample source";
    if (!dsmtest::UnderTwaindsm() && !UnderSamplePrefix())
        return "SKIPPED here: under wine's manager the sample source runs as integration.test_dsm_scans_win32.sample";
    return {};
}

::testing::AssertionResult InstallSampleSource(const std::filesystem::path& from) {
    namespace fs = std::filesystem;
    const fs::path folder = dsmtest::UnderTwaindsm() ? dsmtest::TwainFolder() / "orvan_sample" : dsmtest::TwainFolder();
    const fs::path ds = folder / (dsmtest::UnderTwaindsm() ? "TWAINDS_Sample32.ds" : "gphoto2.ds");
    const std::string built = dsmtest::ReadAll(from);
    if (built.find("DS_Entry") == std::string::npos)
        return ::testing::AssertionFailure() << from.string() << " is no data source";
    std::error_code ec;
    // In the sample's own prefix only wine's camera source (its builtin or
    // its placeholder) or an earlier copy is replaced.
    if (fs::exists(ds, ec)) {
        const std::string there = dsmtest::ReadAll(ds);
        const bool wines = UnderSamplePrefix() && (there.find("Wine placeholder DLL") != std::string::npos ||
                                                   there.find("Wine builtin DLL") != std::string::npos);
        if (there != built && !wines && there.find(kSampleName) == std::string::npos)
            return ::testing::AssertionFailure() << ds.string() << " is another program's data source";
    }
    fs::create_directories(folder, ec);
    fs::copy_file(from, ds, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(from.parent_path() / "TWAIN_logo.png", folder / "TWAIN_logo.png", fs::copy_options::overwrite_existing, ec);
    if (ec) return ::testing::AssertionFailure() << "install into " << folder.string() << ": " << ec.message();
    return ::testing::AssertionSuccess();
}

// Its page by native and by memory transfer, pixel for pixel the image it
// scanned, as a program other than orvan decoded it.
TEST_F(DsmScans, TheWorkingGroupsSampleSourceScansItsImage) {
    if (const std::string why = SampleSkipReason(); !why.empty()) {
        Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
        GTEST_SKIP() << why;
    }
    const std::filesystem::path from = dsmtest::HostPath(std::getenv("ORVAN_TWAIN_SAMPLE_DS32"));
    ASSERT_TRUE(InstallSampleSource(from));
    const std::string ppm = dsmtest::ReadAll(from.parent_path() / "TWAIN_logo.ppm");
    Raster want;
    ASSERT_TRUE(host::RasterFromPnm(std::vector<std::uint8_t>(ppm.begin(), ppm.end()), &want)) << "TWAIN_logo.ppm";
    ASSERT_EQ(want.bitsPerPixel, 24);
    // The list holds it (read raw: it ends with TWRC_ENDOFLIST); it opens
    // by its name.
    bool listed = false;
    for (std::uint32_t msg = MSG_GETFIRST, n = 0; n < 10 && !listed; msg = MSG_GETNEXT, ++n) {
        auto a = Ask(Req(DG_CONTROL, DAT_IDENTITY, msg, Named("")));
        ASSERT_TRUE(a);
        if (PayloadReturnCode(a->data()) != TWRC_SUCCESS) break;
        listed = std::string(reinterpret_cast<const char*>(&(*a)[OFF_ID_NAME])) == kSampleName;
    }
    ASSERT_TRUE(listed) << kSampleName << " is not listed";
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Named(kSampleName)), TWRC_SUCCESS, "MSG_OPENDS");
    SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
    SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 100 * F);
    SetCap(ICAP_YRESOLUTION, TWTY_FIX32, 100 * F);
    // The frame the image fills: its inches at 100 dpi.
    Expect(Req(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET,
               host::LayoutData(0, 0, static_cast<std::int32_t>(want.width) * F / 100,
                                     static_cast<std::int32_t>(want.height) * F / 100)),
           TWRC_SUCCESS, "DAT_IMAGELAYOUT");
    Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
    for (std::uint16_t mech : {TWSX_NATIVE, TWSX_MEMORY}) {
        SCOPED_TRACE(mech == TWSX_MEMORY ? "memory" : "native");
        SetCap(ICAP_XFERMECH, TWTY_UINT16, mech);
        SetCap(CAP_XFERCOUNT, TWTY_INT16, 1);
        Enable(MSG_XFERREADY);
        Raster page;
        if (mech == TWSX_NATIVE) {
            Bytes a = Expect(Req(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET), TWRC_XFERDONE, "native transfer");
            ASSERT_GE(a.size(), XFER_ANSWER_HEAD_SIZE);
            ASSERT_TRUE(host::RasterFromDib(a.data() + OFF_XFER_DIB, LoadU32(&a[OFF_XFER_DIB_SIZE]), &page));
        } else {
            Bytes info = Expect(Req(DG_IMAGE, DAT_IMAGEINFO, MSG_GET), TWRC_SUCCESS, "DAT_IMAGEINFO");
            EXPECT_EQ(LoadU32(&info[OFF_INFO_WIDTH]), want.width);
            EXPECT_EQ(LoadU32(&info[OFF_INFO_LENGTH]), want.height);
            const std::uint16_t bits = LoadU16(&info[OFF_INFO_BITS_PER_PIXEL]);
            Expect(Req(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET), TWRC_SUCCESS, "DAT_SETUPMEMXFER");
            for (int strips = 0; strips < 10000; ++strips) {
                auto a = Ask(Req(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, host::MemoryTransferData(want.width * 3 * 64)));
                ASSERT_TRUE(a);
                const std::uint16_t rc = PayloadReturnCode(a->data());
                ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << "rc " << rc;
                ASSERT_TRUE(host::AppendStrip(*a, bits, &page));
                if (rc == TWRC_XFERDONE) break;
            }
        }
        EXPECT_EQ(page.width, want.width);
        EXPECT_EQ(page.height, want.height);
        EXPECT_EQ(page.bitsPerPixel, 24);
        EXPECT_TRUE(page.data == want.data) << "the page differs from the image the sample scanned";
        Bytes end = Expect(Req(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER), TWRC_SUCCESS, "MSG_ENDXFER");
        EXPECT_EQ(LoadU32(&end[OFF_PENDING_COUNT]), 0u);
        Expect(Req(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS, "MSG_DISABLEDS");
    }
    Expect(Req(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Named("")), TWRC_SUCCESS, "MSG_CLOSEDS");
    Expect(CloseDsmRequest(sub_, NextSeq()), TWRC_SUCCESS, "MSG_CLOSEDSM");
}

}  // namespace
}  // namespace orvan::test
