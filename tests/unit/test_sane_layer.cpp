// The SANE layer against libsane's real test backend, with scanimage (run
// with the same private configuration and options) as the oracle.
#include "platform/platform.h"
#include "proxy/sane/page_reader.h"
#include "proxy/sane/sane_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sane_support.h"
#include "twain/twain_values.h"

namespace orvan::refproxy::sane {
namespace {

#ifdef _WIN32

// Drives a Layer and its Device objects through listing, options, whole pages, failures and
// cancels. Without SANE, on Windows, calls are only shown to answer NotLoaded. Elsewhere a global
// environment owns the one Layer, and a fixture opens test:0 for each case and puts the baseline
// settings back. A scan case then applies its own settings, sets resolution and area, reads the
// page to its end and compares it with scanimage's output for the same settings. The tables at the
// end check status mapping and page sizes with no device, so they run on both platforms.
TEST(SaneLayer, ListsNothingWithoutSane) {
    // Start gives a layer object even when there is no library to load; Available is what tells
    // the two apart.
    auto layer = Layer::Start();
    EXPECT_FALSE(layer->Available());
    std::vector<DeviceInfo> devices;
    EXPECT_EQ(layer->Devices(&devices), Status::NotLoaded);
    EXPECT_TRUE(devices.empty());
    std::unique_ptr<Device> device;
    EXPECT_EQ(layer->Open("test:0", &device), Status::NotLoaded);
    // With nothing loaded there is no call to wait for, so shutting down succeeds.
    EXPECT_TRUE(layer->Shutdown());
}

#else

// One libsane per process: the layer lives as long as the test program.
class SaneEnvironment : public ::testing::Environment {
public:
    // The private configuration must be in use before the layer starts, or the devices found would
    // be those of the machine's own SANE setup. A failed assertion leaves the layer null, which
    // TearDown and the fixture both check for.
    void SetUp() override {
        config = std::make_unique<test::SaneConfig>();
        ASSERT_TRUE(config->Ok());
        config->Use();
        test::KeepTestBackendLoaded();
        layer = Layer::Start();
    }
    // The layer goes first and the configuration after it, so the configuration outlives whatever
    // libsane still does while shutting down.
    void TearDown() override {
        if (layer) {
            EXPECT_TRUE(layer->Shutdown());
        }
        layer.reset();
        config.reset();
    }
    static inline std::unique_ptr<test::SaneConfig> config;
    // Static, so that the fixture can reach the layer without holding a pointer to the environment
    // object.
    static inline std::unique_ptr<Layer> layer;
};
// The initialiser registers the environment before the tests run. GoogleTest owns the object from
// then on, so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SaneEnvironment);

using Settings = std::vector<std::pair<std::string, std::string> >;

// What a fresh scanimage process has, set again before each case (the test
// backend keeps values from one open to the next). Three-pass can only be
// turned off in colour mode, the byte order only at depth 16.
const Settings kBaseline = {
    {"mode", "Color"},
    {"three-pass", "no"},
    {"mode", "Gray"},
    {"depth", "16"},
    {"invert-endianess", "no"},
    {"depth", "8"},
    {"hand-scanner", "no"},
    {"source", "Flatbed"},
    {"test-picture", "Solid black"},
    {"read-limit", "no"},
    {"read-delay", "no"},
    {"read-return-value", "Default"},
};

// With a width of 0, SetArea and OracleArgs both stop after the resolution, so the layer and
// scanimage are left alike with the device's own area, and the other three fields are ignored.
struct Area {
    double left = 0, top = 0, width = 0, height = 0;  // mm; no width: the device's own (hand scanners)
};

// GoogleTest builds a new fixture for each case, so the Device is new each time, while the Layer
// and the values the backend keeps are shared by all cases in the program.
class SaneLayerTest : public ::testing::Test {
protected:
    // A fatal failure here, also one inside Apply, keeps the case's body from running, so the
    // bodies use the device without checking it for null.
    void SetUp() override {
        ASSERT_TRUE(Layer_()) << "no SANE layer";
        ASSERT_TRUE(Layer_()->Available()) << "libsane did not load: run ./run setup";
        ASSERT_EQ(Layer_()->Open("test:0", &device), Status::Good);
        Apply(kBaseline);
    }
    // Closes test:0, which the next case has to open again; while it is open, a second Open of it
    // answers DeviceBusy.
    void TearDown() override { device.reset(); }

    static Layer* Layer_() { return SaneEnvironment::layer.get(); }

    // Sets the options strictly in the order given, as one may exist only after another is set:
    // three-pass needs colour mode. In a case's body a fatal failure ends this helper but not the
    // case.
    void Apply(const Settings& settings) {
        for (const auto& [name, value] : settings) {
            SetResult r;
            ASSERT_EQ(device->SetFromText(name, value, &r), Status::Good) << name << " = " << value;
        }
    }
    void SetArea(const Area& a, double resolution) {
        double x = 0, y = 0;
        ASSERT_EQ(device->SetResolution(resolution, resolution, &x, &y), Status::Good);
        // Exact equality, so a case must ask for a resolution the device keeps as it is, in whole
        // dpi. With a rounded one, scanimage would be asked for a figure other than the one in
        // force here.
        ASSERT_EQ(x, resolution);
        if (a.width == 0) return;
        Device::Area got;
        // The device takes corners where Area has sizes: {12, 7, 31, 22} becomes left 12, top 7,
        // right 43 and bottom 29.
        ASSERT_EQ(device->SetArea({a.left, a.top, a.left + a.width, a.top + a.height}, &got), Status::Good);
    }

    // The whole page, read in pieces of a few rows as a caller streaming
    // strips would.
    Status ReadPage(ImageParameters* params, std::vector<std::uint8_t>* page, std::size_t rowsPerPiece = 7) {
        // Gives Good for a page read to its end, turning Eof into Good. On another status it
        // returns that status, and the rows read so far stay in the page.
        page->clear();
        Status s = device->Start(params);
        if (s != Status::Good) return s;
        // Room for whole rows, and rowsPerPiece must be at least 1: Read refuses a buffer shorter
        // than one row.
        std::vector<std::uint8_t> piece(std::size_t(params->bytesPerLine) * rowsPerPiece);
        for (;;) {
            std::size_t got = 0;
            s = device->Read(piece.data(), piece.size(), &got);
            // Eof is taken to bring no bytes of its own, as nothing is appended for it. The
            // callers' checks of the page size would show a lost last piece.
            if (s == Status::Eof) return Status::Good;
            if (s != Status::Good) return s;
            EXPECT_EQ(got % std::size_t(params->bytesPerLine), 0u);
            page->insert(page->end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
        }
    }

    // Builds the command line from the same settings, in the same order, that the case applies to
    // the device. The baseline is left out, because a new scanimage process starts with those
    // values.
    static std::vector<std::string> OracleArgs(const Settings& settings, const Area& a, double resolution) {
        std::vector<std::string> args = {"-d", "test:0", "--format=pnm"};
        for (const auto& [name, value] : settings) args.push_back("--" + name + "=" + value);
        args.push_back("--resolution=" + std::to_string(resolution));
        if (a.width == 0) return args;
        // scanimage's -x and -y are a width and a height, unlike the right and bottom corners that
        // the device's SetArea takes.
        for (auto [flag, v] : {std::pair{"-l", a.left}, {"-t", a.top}, {"-x", a.width}, {"-y", a.height}}) {
            args.push_back(flag);
            args.push_back(std::to_string(v));
        }
        return args;
    }

    std::unique_ptr<Device> device;
};

// ---------------------------------------------------------------- devices

TEST_F(SaneLayerTest, ListsTheDevicesScanimageLists) {
    std::vector<DeviceInfo> devices;
    ASSERT_EQ(Layer_()->Devices(&devices), Status::Good);
    std::vector<std::uint8_t> out;
    // The format prints name, vendor, model and type with bars between them, one device a line.
    // The layer's list is put into the same shape below, so the order of the devices is compared
    // as well.
    ASSERT_EQ(test::RunScanimage({"-f", "%d|%v|%m|%t%n"}, &out), 0);
    std::string expected(out.begin(), out.end()), listed;
    for (const DeviceInfo& d : devices) listed += d.name + "|" + d.vendor + "|" + d.model + "|" + d.type + "\n";
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "test:0");
    EXPECT_EQ(devices[1].name, "test:1");
}

// Both refusals need the state the fixture sets up: the private configuration has just two
// devices, and test:0 is held open by the fixture.
TEST_F(SaneLayerTest, OpensTheSecondDeviceAndRefusesAnUnknownOne) {
    std::unique_ptr<Device> second, unknown;
    EXPECT_EQ(Layer_()->Open("test:1", &second), Status::Good);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Name(), "test:1");
    EXPECT_EQ(Layer_()->Open("test:9", &unknown), Status::Inval);
    EXPECT_FALSE(unknown);
    // Already open: the backend says busy.
    EXPECT_EQ(Layer_()->Open("test:0", &unknown), Status::DeviceBusy);
}

// Two devices used from two threads: the layer hands every call to its one
// thread; pages take turns (a second page while one is under way is busy),
// option calls need not wait for a page.
TEST_F(SaneLayerTest, TwoDevicesFromTwoThreadsTakeTurnsForPages) {
    std::unique_ptr<Device> second;
    ASSERT_EQ(Layer_()->Open("test:1", &second), Status::Good);
    Apply({{"mode", "Color"}, {"test-picture", "Color pattern"}});
    SetArea({0, 0, 60, 50}, 100);
    SetResult r;
    // The fixture's baseline reaches only test:0, so the second device is set up here. Three-pass
    // is turned off while the mode is still Color, before the change to Gray makes it inactive.
    for (auto [name, value] : Settings{{"mode", "Color"},
                                       {"three-pass", "no"},
                                       {"mode", "Gray"},
                                       {"depth", "8"},
                                       {"test-picture", "Grid"},
                                       {"resolution", "100"}}) {
        ASSERT_EQ(second->SetFromText(name, value, &r), Status::Good);
    }
    ImageParameters p0, p1;
    ASSERT_EQ(device->Start(&p0), Status::Good);
    Status busy = Status::Good;
    // Joined at once, so the status is written before it is read and the first page is still under
    // way during the attempt.
    std::thread([&] { busy = second->Start(&p1); }).join();
    EXPECT_EQ(busy, Status::DeviceBusy);

    // The first page is read here while the other thread reads options of
    // the second device.
    std::vector<std::uint8_t> page0, page1;
    std::vector<std::uint8_t> piece(std::size_t(p0.bytesPerLine) * 5);
    std::atomic<bool> done{false};
    // Plain integers will do: only the other thread changes them, and they are read after the
    // join.
    int optionReads = 0, wrongReads = 0;
    std::thread other([&] {
        // The body runs before the flag is looked at, so at least one option is read even if the
        // page ends before this thread gets going.
        do {
            OptionValue v;
            bool right = second->Get("resolution", &v) == Status::Good && v.numbers == std::vector<double>{100};
            ++(right ? optionReads : wrongReads);
        } while (!done.load());
    });
    std::size_t got = 0;
    Status s;
    while ((s = device->Read(piece.data(), piece.size(), &got)) == Status::Good) {
        page0.insert(page0.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
    }
    // Set once the page has ended, whatever its status; without it the other thread would loop on
    // and the join would never return.
    done.store(true);
    other.join();
    EXPECT_EQ(s, Status::Eof);
    EXPECT_GT(optionReads, 0);
    EXPECT_EQ(wrongReads, 0);
    EXPECT_EQ(page0.size(), std::size_t(p0.lines) * std::size_t(p0.bytesPerLine));

    // Now the second device's turn, from the other thread.
    std::thread([&] {
        // The first page's Eof is enough to free the turn: no Cancel comes between it and this
        // Start.
        s = second->Start(&p1);
        std::vector<std::uint8_t> rows(std::size_t(p1.bytesPerLine) * 3);
        // Leaves the first status that is not Good in s, whether Start or Read gave it, so the one
        // check for Eof after the join covers both.
        while (s == Status::Good && (s = second->Read(rows.data(), rows.size(), &got)) == Status::Good) {
            page1.insert(page1.end(), rows.begin(), rows.begin() + std::ptrdiff_t(got));
        }
    }).join();
    EXPECT_EQ(s, Status::Eof);
    EXPECT_EQ(p1.format, Format::Gray);
    EXPECT_EQ(page1.size(), std::size_t(p1.lines) * std::size_t(p1.bytesPerLine));
}

// ---------------------------------------------------------------- options

TEST_F(SaneLayerTest, FindsTheWellKnownOptions) {
    // The constraints come back as plain strings and doubles whatever the option's own type, so a
    // fixed-point range and an integer word list are compared in the same way.
    OptionInfo mode, resolution, tlx, source, depth;
    ASSERT_TRUE(device->FindOption(OPTION_MODE, &mode));
    EXPECT_EQ(mode.type, ValueType::String);
    EXPECT_EQ(mode.constraint, ConstraintKind::StringList);
    EXPECT_EQ(mode.strings, (std::vector<std::string>{"Gray", "Color"}));
    ASSERT_TRUE(device->FindOption(OPTION_RESOLUTION, &resolution));
    EXPECT_EQ(resolution.type, ValueType::Fixed);
    EXPECT_EQ(resolution.unit, Unit::Dpi);
    EXPECT_EQ(resolution.constraint, ConstraintKind::Range);
    EXPECT_EQ(resolution.min, 1.0);
    EXPECT_EQ(resolution.max, 1200.0);
    EXPECT_EQ(resolution.quant, 1.0);
    ASSERT_TRUE(device->FindOption(OPTION_TL_X, &tlx));
    EXPECT_EQ(tlx.unit, Unit::Mm);
    EXPECT_EQ(tlx.max, 300.0);  // from the private test.conf
    ASSERT_TRUE(device->FindOption(OPTION_DEPTH, &depth));
    EXPECT_EQ(depth.type, ValueType::Int);
    EXPECT_EQ(depth.constraint, ConstraintKind::WordList);
    EXPECT_EQ(depth.words, (std::vector<double>{1, 8, 16}));
    ASSERT_TRUE(device->FindOption(OPTION_SOURCE, &source));
    EXPECT_EQ(source.strings, (std::vector<std::string>{"Flatbed", "Automatic Document Feeder"}));
    OptionInfo none;
    EXPECT_FALSE(device->FindOption("no-such-option", &none));

    // The well-known ones read back through their helpers.
    double x = 0, y = 0;
    // The device has a single resolution option, so the same value is asked for both directions
    // and both are filled in on the way back.
    ASSERT_EQ(device->SetResolution(150, 150, &x, &y), Status::Good);
    ASSERT_EQ(device->GetResolution(&x, &y), Status::Good);
    EXPECT_EQ(x, 150.0);
    EXPECT_EQ(y, 150.0);  // one "resolution" for both directions
    Device::Area got, read;
    ASSERT_EQ(device->SetArea({210, 100, 250, 297}, &got), Status::Good);  // past the old corner: right edge first
    ASSERT_EQ(device->GetArea(&read), Status::Good);
    EXPECT_EQ(read.left, 210.0);
    EXPECT_EQ(read.top, 100.0);
    EXPECT_EQ(read.right, 250.0);
    EXPECT_EQ(read.bottom, 297.0);
    // What SetArea reports as kept has to agree with what a separate GetArea reads from the
    // device.
    EXPECT_EQ(got.right, read.right);
}

// The device rounds to its step of 1: 150.4 goes down to 150 and 10.7 up to 11. Set has to report
// the value kept, not the one asked for, and a Get afterwards must agree.
TEST_F(SaneLayerTest, ReportsTheValueTheDeviceRoundedTo) {
    struct Case {
        const char* name;
        double asked, kept;
    } cases[] = {
        {"resolution", 150.4, 150.0},
        {"tl-x", 10.7, 11.0},
        {"br-y", 99.2, 99.0},
    };
    for (const Case& c : cases) {
        SetResult r;
        ASSERT_EQ(device->Set(c.name, OptionValue::Number(c.asked), &r), Status::Good) << c.name;
        EXPECT_TRUE(r.inexact) << c.name;
        ASSERT_EQ(r.value.numbers.size(), 1u);
        EXPECT_EQ(r.value.numbers[0], c.kept) << c.name;
        OptionValue v;
        ASSERT_EQ(device->Get(c.name, &v), Status::Good);
        EXPECT_EQ(v.numbers[0], c.kept);
    }
    // The other side of the flag: 200 lies on the step, so the value is kept and inexact must be
    // false.
    SetResult exact;
    ASSERT_EQ(device->Set("resolution", OptionValue::Number(200), &exact), Status::Good);
    EXPECT_FALSE(exact.inexact);
    EXPECT_EQ(exact.value.numbers[0], 200.0);
}

// Which options exist depends on the mode, so the layer's list has to follow a Set that changes
// it. Here three-pass is missing in Gray, appears with Color and goes again with Gray.
TEST_F(SaneLayerTest, RereadsTheOptionsWhenTheDeviceSaysSo) {
    OptionInfo threePass;
    EXPECT_FALSE(device->FindOption("three-pass", &threePass));  // inactive in gray
    SetResult r;
    ASSERT_EQ(device->SetFromText("mode", "Color", &r), Status::Good);
    EXPECT_TRUE(r.reloadedOptions);
    EXPECT_EQ(r.value.text, "Color");
    ASSERT_TRUE(device->FindOption("three-pass", &threePass));
    EXPECT_TRUE(threePass.active);
    ASSERT_EQ(device->SetFromText("mode", "Gray", &r), Status::Good);
    // An option that is inactive gets the same answer as one the device does not have.
    EXPECT_EQ(device->SetFromText("three-pass", "yes", &r), Status::NoOption);
}

TEST_F(SaneLayerTest, SetsFromSettingsText) {
    struct Case {
        const char* name;
        const char* text;
        Status status;
        // Switches are checked as numbers too, with 1 for yes and 0 for no.
        double number;  // expected number, or -1 for a text value
        // Decides which check is made: when it is set, the text is compared and the number beside
        // it is not read.
        const char* textKept;
    } cases[] = {
        {"resolution", " 300 ", Status::Good, 300, nullptr},
        {"resolution", "72.5", Status::Good, 73, nullptr},  // the backend's step is 1 dpi
        {"read-limit", "yes", Status::Good, 1, nullptr},
        {"read-limit", "False", Status::Good, 0, nullptr},
        {"depth", "16", Status::Good, 16, nullptr},
        {"test-picture", "Grid", Status::Good, -1, "Grid"},
        {"resolution", "high", Status::BadText, 0, nullptr},
        {"resolution", "300dpi", Status::BadText, 0, nullptr},
        {"read-limit", "maybe", Status::BadText, 0, nullptr},
        {"resolution", "5000", Status::Good, 1200, nullptr},  // clamped into the range by the backend
        {"mode", "Colr", Status::Inval, 0, nullptr},          // not in the list
        {"mode", "Lineart", Status::BadText, 0, nullptr},     // longer than any value the option holds
        {"no-such-option", "1", Status::NoOption, 0, nullptr},
    };
    // Two kinds of refusal are told apart. Text that cannot become a value of the option is
    // BadText: "300dpi" is no number, and the 7 letters of "Lineart" do not fit where "Color" is
    // the longest value. "Colr" does fit, so it reaches the backend, which answers Inval.
    for (const Case& c : cases) {
        SetResult r;
        EXPECT_EQ(device->SetFromText(c.name, c.text, &r), c.status) << c.name << " = " << c.text;
        // A refused row is done once its status has matched; its number and the result are not
        // looked at.
        if (c.status != Status::Good) continue;
        if (c.textKept) {
            EXPECT_EQ(r.value.text, c.textKept);
        } else {
            ASSERT_EQ(r.value.numbers.size(), 1u);
            EXPECT_EQ(r.value.numbers[0], c.number) << c.name << " = " << c.text;
        }
    }
}

// ---------------------------------------------------------------- scans

struct ScanCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    Settings settings;  // after the baseline, in this order
    Area area;
    double resolution;
    // The digit of the PNM file's magic number: '4' for a bitmap, '5' for gray and '6' for colour.
    char pnmKind;
};

// Adds the parameter to the ordinary fixture, whose SetUp still runs, so every row of the table
// starts from the baseline.
class SaneScanTest : public SaneLayerTest, public ::testing::WithParamInterface<ScanCase> {};

// The bytes the layer delivers are the raster scanimage writes (16-bit
// samples little-endian, where PNM has them big-endian).
TEST_P(SaneScanTest, DeliversWhatScanimageWrites) {
    const ScanCase& c = GetParam();
    // Settings first, then resolution and area, the order in which OracleArgs writes them for
    // scanimage.
    Apply(c.settings);
    SetArea(c.area, c.resolution);
    ImageParameters params;
    std::vector<std::uint8_t> page;
    ASSERT_EQ(ReadPage(&params, &page), Status::Good);

    std::vector<std::uint8_t> file;
    // scanimage is a process of its own with its own copy of the backend, so the device held open
    // here does not block it. Nor does it see the values set here, hence the arguments.
    ASSERT_EQ(test::RunScanimage(OracleArgs(c.settings, c.area, c.resolution), &file), 0);
    test::Pnm pnm;
    ASSERT_TRUE(test::ParsePnm(file, &pnm));
    EXPECT_EQ(pnm.kind, c.pnmKind);
    EXPECT_EQ(params.pixelsPerLine, pnm.width);
    // Compared for every case, because params.lines is -1 when the height was not known at the
    // start.
    EXPECT_EQ(device->LinesRead(), pnm.height);
    if (params.lines != -1) {
        EXPECT_EQ(params.lines, pnm.height);
    }
    // Line art has no format of its own: '4' and '5' both come as Gray, and the depth tells them
    // apart.
    EXPECT_EQ(params.format, c.pnmKind == '6' ? Format::Rgb : Format::Gray);
    std::vector<std::uint8_t> expected = pnm.data;
    if (pnm.maxval == 65535) {
        EXPECT_EQ(params.deviceDepth, 16);
        EXPECT_EQ(params.depth, 16);
        // The swap is made in the oracle's copy, so the page is compared just as the layer
        // delivered it. A sample written as 12 34 in the file becomes 34 12.
        for (std::size_t i = 0; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    }
    if (pnm.kind == '4') {
        // Bits past the last pixel of a line-art row are padding, which the
        // backend leaves as its buffer was (differing from one process to
        // the next); the layer clears them.
        std::size_t row = std::size_t(params.bytesPerLine);
        int spare = int(row * 8) - params.pixelsPerLine;
        // A line-art case needs an area whose width in pixels is no multiple of 8; otherwise there
        // is no padding and the case fails here.
        ASSERT_TRUE(spare > 0 && spare < 8) << "a case with padding shows the clearing";
        // The first pixel is in the highest bit, so padding is at the low end of the last byte.
        // With 9 pixels in 2 bytes, 7 bits are spare and the mask is 0x80, which keeps the one bit
        // in use.
        auto mask = static_cast<std::uint8_t>(0xFF << spare);
        // Visits the last byte of each row. Both sizes bound the loop, since they are not compared
        // until after it.
        for (std::size_t end = row; end <= expected.size() && end <= page.size(); end += row) {
            EXPECT_EQ(page[end - 1] & ~mask, 0) << "padding left set";
            // The oracle's padding is cleared too, as its bits are left over from another
            // process's buffer and could differ by chance.
            expected[end - 1] &= mask;
        }
    }
    // Sizes first, so that a short page fails with two numbers; the contents are then compared as
    // a single bool, which keeps whole rasters out of the failure message.
    ASSERT_EQ(page.size(), expected.size());
    EXPECT_TRUE(page == expected) << "the rasters differ";
    // A page of one colour would prove little.
    EXPECT_NE(std::count(page.begin(), page.end(), page[0]), std::ptrdiff_t(page.size()));
}

// Each row names a picture, because the baseline's solid black would fail the test's check against
// pages of one colour. Order inside the settings matters as well: the mode comes before
// three-pass, and depth 16 before the byte order.
INSTANTIATE_TEST_SUITE_P(
    Pages, SaneScanTest,
    ::testing::Values(
        ScanCase{"ColourPattern100", {{"mode", "Color"}, {"test-picture", "Color pattern"}}, {0, 0, 50, 40}, 100, '6'},
        ScanCase{"ColourGrid300", {{"mode", "Color"}, {"test-picture", "Grid"}}, {12, 7, 31, 22}, 300, '6'},
        ScanCase{"GrayPattern75", {{"mode", "Gray"}, {"test-picture", "Color pattern"}}, {0, 0, 80, 60}, 75, '5'},
        ScanCase{"GrayGrid150", {{"mode", "Gray"}, {"test-picture", "Grid"}}, {3, 5, 41, 33}, 150, '5'},
        ScanCase{
            "LineartGrid150", {{"mode", "Gray"}, {"depth", "1"}, {"test-picture", "Grid"}}, {0, 0, 45, 30}, 150, '4'},
        ScanCase{"Colour16Bit",
                 {{"mode", "Color"}, {"depth", "16"}, {"test-picture", "Color pattern"}},
                 {0, 0, 40, 30},
                 100,
                 '6'},
        // The device's samples in the other byte order: scanimage and the
        // layer both take them as the machine's, so they still agree.
        ScanCase{"Colour16BitInverted",
                 {{"mode", "Color"}, {"depth", "16"}, {"invert-endianess", "yes"}, {"test-picture", "Color pattern"}},
                 {0, 0, 40, 30},
                 100,
                 '6'},
        ScanCase{"Gray16Bit", {{"mode", "Gray"}, {"depth", "16"}, {"test-picture", "Grid"}}, {2, 3, 30, 20}, 150, '5'},
        ScanCase{"Gray16BitInverted",
                 {{"mode", "Gray"}, {"depth", "16"}, {"invert-endianess", "yes"}, {"test-picture", "Color pattern"}},
                 {0, 0, 30, 20},
                 100,
                 '5'},
        ScanCase{"ThreePass",
                 {{"mode", "Color"}, {"three-pass", "yes"}, {"test-picture", "Color pattern"}},
                 {0, 0, 50, 40},
                 100,
                 '6'},
        ScanCase{"ThreePassOrderGBR",
                 {{"mode", "Color"}, {"three-pass", "yes"}, {"three-pass-order", "GBR"}, {"test-picture", "Grid"}},
                 {0, 0, 30, 20},
                 100,
                 '6'},
        ScanCase{"HandScanner", {{"mode", "Gray"}, {"hand-scanner", "yes"}, {"test-picture", "Grid"}}, {}, 50, '5'},
        ScanCase{
            "OneByteReads",
            {{"mode", "Color"}, {"test-picture", "Color pattern"}, {"read-limit", "yes"}, {"read-limit-size", "1"}},
            {0, 0, 10, 8},
            100,
            '6'}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.label); });

TEST_F(SaneLayerTest, HandScannerHeightIsKnownAtTheEnd) {
    Apply({{"hand-scanner", "yes"}, {"test-picture", "Grid"}});
    // An empty area sets the resolution only and leaves the size to the device.
    SetArea({}, 50);
    ImageParameters params;
    std::vector<std::uint8_t> page;
    ASSERT_EQ(ReadPage(&params, &page), Status::Good);
    // The parameters given at the start are not filled in later: they still say -1 after the page
    // has ended, and LinesRead is where the height is found.
    EXPECT_EQ(params.lines, -1);
    EXPECT_GT(device->LinesRead(), 0);
    EXPECT_EQ(page.size(), std::size_t(device->LinesRead()) * std::size_t(params.bytesPerLine));
}

// scanimage takes no 16-bit three-pass frames; the layer's interleaving of
// them is checked against its own single-pass page of the same picture,
// which the table above checks against scanimage.
TEST_F(SaneLayerTest, ThreePassSixteenBitPageEqualsTheSinglePassOne) {
    Apply({{"mode", "Color"}, {"depth", "16"}, {"test-picture", "Color pattern"}});
    SetArea({0, 0, 40, 30}, 100);
    ImageParameters single, triple;
    std::vector<std::uint8_t> singlePage, threePassPage;
    ASSERT_EQ(ReadPage(&single, &singlePage), Status::Good);
    // Changes only the way the colours arrive; mode, depth, picture and area stay as they were for
    // the first page. With the order BRG, planes stored simply as they come would put the colours
    // in the wrong places.
    Apply({{"three-pass", "yes"}, {"three-pass-order", "BRG"}});
    // A single Start and a single Eof cover all three passes; the caller sees one page of
    // interleaved rows.
    ASSERT_EQ(ReadPage(&triple, &threePassPage), Status::Good);
    EXPECT_TRUE(triple.threePass);
    EXPECT_FALSE(single.threePass);
    // A three-pass row is reported at its joined size, with all three samples of each pixel, not
    // at the size of one plane.
    EXPECT_EQ(triple.bytesPerLine, single.bytesPerLine);
    EXPECT_EQ(triple.lines, single.lines);
    EXPECT_TRUE(threePassPage == singlePage);
}

TEST_F(SaneLayerTest, FeederGivesTenPagesThenTheEndOfTheBatch) {
    Apply({{"source", "Automatic Document Feeder"}, {"test-picture", "Grid"}});
    SetArea({0, 0, 20, 20}, 50);
    // Each page is read to its end and the next Start follows directly. A Cancel in between would
    // end the batch instead of moving on to the next sheet.
    for (int page = 1; page <= 10; ++page) {
        ImageParameters params;
        std::vector<std::uint8_t> data;
        ASSERT_EQ(ReadPage(&params, &data), Status::Good) << "page " << page;
        EXPECT_EQ(data.size(), std::size_t(params.lines) * std::size_t(params.bytesPerLine));
    }
    ImageParameters params;
    // The eleventh Start finds the feeder empty. That is neither success nor an error: the outcome
    // has endOfBatch set and ok unset.
    Status s = device->Start(&params);
    EXPECT_EQ(s, Status::NoDocs);
    EXPECT_TRUE(ToTwain(s).endOfBatch);
    EXPECT_FALSE(ToTwain(s).ok);
    device->Cancel();
}

// The read-return-value option makes sane_read fail with the status given.
TEST_F(SaneLayerTest, ReadFailuresCarryTheirStatusAndTheDeviceRecovers) {
    struct Case {
        const char* value;
        Status status;
        std::uint16_t condition;
        bool endOfBatch;
    } cases[] = {
        {"SANE_STATUS_JAMMED", Status::Jammed, TWCC_PAPERJAM, false},
        {"SANE_STATUS_NO_MEM", Status::NoMem, TWCC_LOWMEMORY, false},
        {"SANE_STATUS_ACCESS_DENIED", Status::AccessDenied, TWCC_DENIED, false},
        {"SANE_STATUS_IO_ERROR", Status::IoError, TWCC_OPERATIONERROR, false},
        {"SANE_STATUS_COVER_OPEN", Status::CoverOpen, TWCC_OPERATIONERROR, false},
        // The feeder running empty under a sheet loses the page.
        {"SANE_STATUS_NO_DOCS", Status::NoDocs, TWCC_OPERATIONERROR, false},
    };
    SetArea({0, 0, 20, 20}, 50);
    for (const Case& c : cases) {
        // Only this option changes from row to row; the area and the other settings stay.
        Apply({{"read-return-value", c.value}});
        ImageParameters params;
        std::vector<std::uint8_t> data;
        Status s = ReadPage(&params, &data);
        EXPECT_EQ(s, c.status) << c.value;
        // The second argument says that a page was under way. It matters for NoDocs, which would
        // otherwise count as the normal end of a batch.
        EXPECT_EQ(ToTwain(s, true).conditionCode, c.condition) << c.value;
        EXPECT_EQ(ToTwain(s, true).endOfBatch, c.endOfBatch) << c.value;
        // Ends the failed page before the next row changes an option and starts another.
        device->Cancel();
    }
    // The device has to give a whole page again after six failures in a row, with no new Open in
    // between.
    Apply({{"read-return-value", "Default"}});
    ImageParameters params;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(ReadPage(&params, &data), Status::Good);
    EXPECT_EQ(data.size(), std::size_t(params.lines) * std::size_t(params.bytesPerLine));
}

TEST_F(SaneLayerTest, SlowScanCancelledHalfwayLeavesTheDeviceReady) {
    // At most 4096 bytes come every 20 ms. The page has about 390 rows of some 1,180 bytes, so it
    // takes over a hundred such buffers and is still under way when half its rows are in.
    Apply({{"mode", "Color"},
           {"test-picture", "Color pattern"},
           {"read-limit", "yes"},
           {"read-limit-size", "4096"},
           {"read-delay", "yes"},
           {"read-delay-duration", "20000"}});
    SetArea({0, 0, 100, 100}, 100);
    ImageParameters params;
    ASSERT_EQ(device->Start(&params), Status::Good);
    std::vector<std::uint8_t> row(std::size_t(params.bytesPerLine) * 4);
    // Needs a height known at the start: with lines at -1 the half would be 0 and the loop would
    // not run at all.
    while (device->LinesRead() < params.lines / 2) {
        std::size_t got = 0;
        ASSERT_EQ(device->Read(row.data(), row.size(), &got), Status::Good);
    }
    device->Cancel();
    std::size_t got = 0;
    EXPECT_EQ(device->Read(row.data(), row.size(), &got), Status::Inval);  // no page after a cancel
    EXPECT_EQ(got, 0u);

    // The backend would keep the limit and the delay for the next page. That page must then have
    // its full size, with no rows left from the cancelled one.
    Apply({{"read-limit", "no"}, {"read-delay", "no"}});
    std::vector<std::uint8_t> page;
    ASSERT_EQ(ReadPage(&params, &page), Status::Good);
    EXPECT_EQ(page.size(), std::size_t(params.lines) * std::size_t(params.bytesPerLine));
}

// A device that stops delivering: each buffer comes 200 ms after the last,
// against a stall bound of 60 ms. The blocked sane_read is cancelled from
// outside; the layer answers Stalled within its bounds, and a device that
// came back from the cancel scans again.
TEST_F(SaneLayerTest, AReadWithoutProgressIsStalledWithinItsBound) {
    // The device is closed and opened again because it works under the limits in force when it was
    // opened.
    device.reset();
    Limits limits;
    limits.stallMs = 60;
    limits.sliceMs = 20;
    // Far more than the backend needs to come back from a cancel, so the layer is not given up as
    // wedged.
    limits.cancelMs = 5000;
    Layer_()->SetLimits(limits);
    ASSERT_EQ(Layer_()->Open("test:0", &device), Status::Good);
    // The defaults return as soon as the device is open, so devices opened by later cases do not
    // get the short bounds.
    Layer_()->SetLimits(Limits{});
    Apply(kBaseline);
    Apply({{"mode", "Color"},
           {"test-picture", "Color pattern"},
           {"read-limit", "yes"},
           {"read-limit-size", "64"},
           {"read-delay", "yes"},
           {"read-delay-duration", "200000"}});
    SetArea({0, 0, 50, 50}, 100);
    ImageParameters params;
    ASSERT_EQ(device->Start(&params), Status::Good);
    std::vector<std::uint8_t> piece(std::size_t(params.bytesPerLine) * 4);
    const std::uint64_t start = platform::MonotonicMicros();
    Status s = Status::Good;
    std::size_t got = 0;
    // A read may still succeed before the stall shows, so up to 100 are tried and the first other
    // status ends the loop.
    for (int i = 0; i < 100 && s == Status::Good; ++i) s = device->Read(piece.data(), piece.size(), &got);
    const std::uint64_t spentMs = (platform::MonotonicMicros() - start) / 1000;
    EXPECT_EQ(s, Status::Stalled);
    EXPECT_EQ(ToTwain(s, true).conditionCode, TWCC_CHECKDEVICEONLINE);
    // Below the 5000 ms allowed for the cancel, so a cancel that used up its whole bound would
    // fail here.
    EXPECT_LT(spentMs, 3000u);
    // Fatal, because a wedged layer takes no more calls and the scan below could not work.
    ASSERT_FALSE(Layer_()->Wedged()) << "the test backend comes back from a cancel";
    device->Cancel();
    Apply({{"read-limit", "no"}, {"read-delay", "no"}});
    std::vector<std::uint8_t> page;
    ASSERT_EQ(ReadPage(&params, &page), Status::Good);
    EXPECT_EQ(page.size(), std::size_t(params.lines) * std::size_t(params.bytesPerLine));
}

TEST_F(SaneLayerTest, ReadNeedsRoomForARow) {
    SetArea({0, 0, 20, 20}, 50);
    ImageParameters params;
    ASSERT_EQ(device->Start(&params), Status::Good);
    std::vector<std::uint8_t> small(std::size_t(params.bytesPerLine) - 1);
    // Starts at 1 so that the check below shows Read setting it to 0 when it refuses.
    std::size_t got = 1;
    EXPECT_EQ(device->Read(small.data(), small.size(), &got), Status::Inval);
    EXPECT_EQ(got, 0u);
    device->Cancel();
}

#endif  // _WIN32

// ---------------------------------------------------------------- mapping

TEST(SaneStatus, MapsToTwainConditions) {
    // The condition alone does not tell success: NoDocs and Cancelled also carry TWCC_SUCCESS, and
    // only their flags set them apart from Good. Code using the outcome has to look at the flags
    // first.
    struct Case {
        Status status;
        bool ok, endOfBatch, cancelled;
        std::uint16_t condition;
    } cases[] = {
        {Status::Good, true, false, false, TWCC_SUCCESS},
        {Status::Eof, true, false, false, TWCC_SUCCESS},
        {Status::NoDocs, false, true, false, TWCC_SUCCESS},
        {Status::Cancelled, false, false, true, TWCC_SUCCESS},
        {Status::Jammed, false, false, false, TWCC_PAPERJAM},
        {Status::NoMem, false, false, false, TWCC_LOWMEMORY},
        {Status::AccessDenied, false, false, false, TWCC_DENIED},
        {Status::Unsupported, false, false, false, TWCC_OPERATIONERROR},
        {Status::DeviceBusy, false, false, false, TWCC_OPERATIONERROR},
        {Status::Inval, false, false, false, TWCC_OPERATIONERROR},
        {Status::CoverOpen, false, false, false, TWCC_OPERATIONERROR},
        {Status::IoError, false, false, false, TWCC_OPERATIONERROR},
        {Status::NotLoaded, false, false, false, TWCC_OPERATIONERROR},
        {Status::Hung, false, false, false, TWCC_OPERATIONERROR},
        {Status::NoOption, false, false, false, TWCC_CAPUNSUPPORTED},
        {Status::BadText, false, false, false, TWCC_BADVALUE},
        {Status::TimedOut, false, false, false, TWCC_CHECKDEVICEONLINE},
        {Status::Stalled, false, false, false, TWCC_CHECKDEVICEONLINE},
        {Status::TooLarge, false, false, false, TWCC_LOWMEMORY},
    };
    for (const Case& c : cases) {
        TwainOutcome t = ToTwain(c.status);
        EXPECT_EQ(t.ok, c.ok) << StatusName(c.status);
        EXPECT_EQ(t.endOfBatch, c.endOfBatch) << StatusName(c.status);
        EXPECT_EQ(t.cancelled, c.cancelled) << StatusName(c.status);
        EXPECT_EQ(t.conditionCode, c.condition) << StatusName(c.status);
    }
    // Between pages the feeder's end is the batch's; under a sheet it fails.
    EXPECT_TRUE(ToTwain(Status::NoDocs, false).endOfBatch);
    // The same status with a page under way means a lost sheet, so it must come out as a failure
    // with a condition code of its own.
    EXPECT_FALSE(ToTwain(Status::NoDocs, true).endOfBatch);
    EXPECT_EQ(ToTwain(Status::NoDocs, true).conditionCode, TWCC_OPERATIONERROR);
    // TWAIN's own numbers.
    EXPECT_EQ(TWCC_OPERATIONERROR, 5);
    // Applications compare these codes by number, so a changed constant would be misread by them
    // even if everything here still agreed with itself.
    EXPECT_EQ(TWCC_DENIED, 16);
    EXPECT_EQ(TWCC_PAPERJAM, 20);
}

// Parameters as a device (or a network scanner's backend relaying them)
// may give them: sizes are worked out in 64 bits, and a row whose pixels do
// not fit its bytes, or that is over the limit, is refused.
TEST(SanePageParameters, SizesThatDoNotAddUpAreRefused) {
    // The refusals are of two kinds. Values that make no sense or are not handled, such as no
    // pixels, negative bytes, lines below -1 or depth 4, are Unsupported. Sizes that are too big,
    // or rows too short for their pixels, are TooLarge: 17 pixels of line art need 3 bytes, not 2.
    struct Case {
        const char* label;
        SANE_Frame format;
        // The 1,431,655,766 pixels are paired with a 4-byte row on purpose: worked out in 32 bits
        // they would need only 2 bytes and seem to fit.
        SANE_Int depth, pixels, bytes, lines;
        Status status;
        // The size after the layer's joining: padding is kept, so 304 stays 304, while one 16-bit
        // plane of 200 bytes becomes an interleaved row of 600.
        int bytesOut;
    } cases[] = {
        {"rgb8", SANE_FRAME_RGB, 8, 100, 300, 10, Status::Good, 300},
        {"rgb8 padded", SANE_FRAME_RGB, 8, 100, 304, 10, Status::Good, 304},
        {"gray16", SANE_FRAME_GRAY, 16, 100, 200, -1, Status::Good, 200},
        {"plane16", SANE_FRAME_GREEN, 16, 100, 200, 5, Status::Good, 600},
        {"line art", SANE_FRAME_GRAY, 1, 9, 2, 5, Status::Good, 2},
        // 1,431,655,766 pixels at 24 bits wrap to 2 bytes in 32 bits.
        {"pixels wrap 32 bits", SANE_FRAME_RGB, 8, 1431655766, 4, 10, Status::TooLarge, 0},
        {"rows short of pixels", SANE_FRAME_RGB, 8, 100, 299, 10, Status::TooLarge, 0},
        {"line art short", SANE_FRAME_GRAY, 1, 17, 2, 5, Status::TooLarge, 0},
        // bytes x 3 past a signed int.
        {"plane row past int", SANE_FRAME_RED, 8, 0x7FFFFFF0, 0x7FFFFFF0, 2, Status::TooLarge, 0},
        {"row past the limit", SANE_FRAME_GRAY, 8, 0x7FFFFFFF, 0x7FFFFFFF, 1, Status::TooLarge, 0},
        {"no pixels", SANE_FRAME_GRAY, 8, 0, 10, 1, Status::Unsupported, 0},
        {"negative bytes", SANE_FRAME_GRAY, 8, 10, -10, 1, Status::Unsupported, 0},
        {"lines -2", SANE_FRAME_GRAY, 8, 10, 10, -2, Status::Unsupported, 0},
        {"odd 16-bit row", SANE_FRAME_GRAY, 16, 1, 3, 1, Status::Unsupported, 0},
        {"1-bit colour", SANE_FRAME_RGB, 1, 8, 3, 1, Status::Unsupported, 0},
        {"depth 4", SANE_FRAME_GRAY, 4, 8, 4, 1, Status::Unsupported, 0},
    };
    for (const Case& c : cases) {
        SANE_Parameters p{};
        p.format = c.format;
        p.depth = c.depth;
        p.pixels_per_line = c.pixels;
        p.bytes_per_line = c.bytes;
        p.lines = c.lines;
        // Set for the single planes as well, which are still described as rows of three samples:
        // the frame's format decides that, not this flag.
        p.last_frame = SANE_TRUE;
        ImageParameters out;
        // Works on the parameters alone and needs neither a device nor a loaded libsane.
        EXPECT_EQ(PageReader::Describe(p, Limits{}, &out), c.status) << c.label;
        // After a refusal only the status is checked; the contents of out are not relied on.
        if (c.status == Status::Good) {
            EXPECT_EQ(out.bytesPerLine, c.bytesOut) << c.label;
            EXPECT_EQ(out.depth, c.depth) << c.label;
        }
    }
}

}  // namespace
}  // namespace orvan::refproxy::sane
