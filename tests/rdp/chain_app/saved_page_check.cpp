// orvan-saved-page-check: the page an application saved at the far end of
// the whole chain, compared pixel for pixel with what scanimage writes for
// the same scan. The scan is described by the orvan-sim options the tests'
// RDP server was given (--source sane, --dpi, --gray, --sane-option ...), read
// by the same parser, so that the proxy and scanimage set the same options.
//   orvan-saved-page-check FILE.bmp|FILE.pnm --work DIR [--device-defaults] [orvan-sim scan options]
// --device-defaults: the application negotiated nothing, so scanimage scans
// with the device's own mode, resolution and area (and the options given).
// Exit 0: the same page; 1: another page, or none this reads; 2: scanimage
// could not make its page.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simulator/demo_options.h"
#include "simulator/scanimage_check.h"
#include "simulator/twain_requests.h"

using namespace orvan;
using namespace orvan::host;

namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A .bmp's DIB (past its 14-byte file header), or a binary PNM.
bool ReadSavedPage(const std::string& path, Raster* page) {
    const std::vector<std::uint8_t> file = ReadFile(path);
    if (file.size() > 14 && file[0] == 'B' && file[1] == 'M')
        return RasterFromDib(file.data() + 14, static_cast<std::uint32_t>(file.size() - 14), page);
    return RasterFromPnm(file, page);
}

// Where the rows first differ, for the log of a failing run.
std::string FirstDifference(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height || a.bitsPerPixel != b.bitsPerPixel)
        return std::to_string(a.width) + "x" + std::to_string(a.height) + ", " + std::to_string(a.bitsPerPixel) +
               " bits, against scanimage's " + std::to_string(b.width) + "x" + std::to_string(b.height) + ", " +
               std::to_string(b.bitsPerPixel) + " bits";
    const std::size_t row = (std::size_t{a.width} * a.bitsPerPixel + 7) / 8;
    for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i)
        if (a.data[i] != b.data[i]) return "first difference in row " + std::to_string(row ? i / row : 0);
    return "the same size, other bytes";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::string(argv[2]) != "--work") {
        std::fprintf(stderr, "usage: orvan-saved-page-check FILE --work DIR [--device-defaults] [orvan-sim scan options]\n");
        return 2;
    }
    const std::string path = argv[1];
    std::vector<char*> rest{argv[0]};
    bool deviceDefaults = false;
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "--device-defaults")
            deviceDefaults = true;
        else
            rest.push_back(argv[i]);
    }
    DemoOptions o;
    std::string message;
    if (!ParseDemoOptions(static_cast<int>(rest.size()), rest.data(), &o, &message) || !o.sane) {
        std::fprintf(stderr, "orvan-saved-page-check: %s\n", o.sane ? message.c_str() : "the scan is not --source sane");
        return 2;
    }
    Raster saved;
    if (!ReadSavedPage(path, &saved)) {
        std::fprintf(stderr, "orvan-saved-page-check: %s is not a page this reads\n", path.c_str());
        return 1;
    }
    ScanimageScan s;
    // The tests' SANE configuration (dll.conf "test"): the client's default
    // source is the test backend's first device.
    s.device = o.scan.device.empty() ? "test:0" : o.scan.device;
    s.pixelType = o.scan.pixelType;
    s.dpi = o.scan.dpi;
    s.paper = o.scan.paper;
    s.options = o.scan.saneOptions;
    s.deviceDefaults = deviceDefaults;
    s.workDir = argv[3];
    Raster want;
    std::string error;
    if (!RunScanimage(s, &want, &error)) {
        std::fprintf(stderr, "orvan-saved-page-check: scanimage: %s\n", error.c_str());
        return 2;
    }
    if (!SameRaster(saved, want)) {
        std::printf("DIFFERS  %s is not scanimage's page: %s\n", path.c_str(), FirstDifference(saved, want).c_str());
        return 1;
    }
    std::printf("result   %s (%ux%u, %u bits) is the same as scanimage's page, pixel for pixel\n", path.c_str(),
                saved.width, saved.height, saved.bitsPerPixel);
    return 0;
}
