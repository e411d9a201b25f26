// One proxy-like life with SANE: start the layer, open test:0, scan one
// page, close, end. Says "scanned" on its standard output once the page is
// read and the device closed, so that the parent can time the end alone.
// Arguments: mode, resolution, width and height in mm[, pages]; 0 pages:
// one page cancelled halfway.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "proxy/sane/sane_layer.h"
#include "unit/sane_support.h"

using namespace orvan::refproxy::sane;

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    int pages = argc == 6 ? std::atoi(argv[5]) : 1;
    double resolution = std::atof(argv[2]), width = std::atof(argv[3]), height = std::atof(argv[4]);
    orvan::test::KeepTestBackendLoaded();
    auto layer = Layer::Start();
    if (!layer->Available()) return 4;
    {
        std::unique_ptr<Device> device;
        if (layer->Open("test:0", &device) != Status::Good) return 5;
        SetResult r;
        if (device->SetFromText("mode", argv[1], &r) != Status::Good) return 6;
        if (device->SetFromText("test-picture", "Color pattern", &r) != Status::Good) return 6;
        if (device->SetResolution(resolution, resolution, nullptr, nullptr) != Status::Good) return 6;
        if (device->SetArea({0, 0, width, height}, nullptr) != Status::Good) return 6;
        for (int page = 0; page < (pages == 0 ? 1 : pages); ++page) {
            ImageParameters params;
            if (device->Start(&params) != Status::Good) return 7;
            std::vector<std::uint8_t> strip(std::size_t(params.bytesPerLine) * 64);
            std::size_t got = 0;
            Status s;
            while ((s = device->Read(strip.data(), strip.size(), &got)) == Status::Good) {
                if (pages == 0 && device->LinesRead() >= params.lines / 2) break;
            }
            if (pages == 0) break;
            if (s != Status::Eof || device->LinesRead() != params.lines) return 8;
        }
        device->Cancel();
    }
    std::fputs("scanned\n", stdout);
    std::fflush(stdout);
    // The end a proxy takes: a bounded sane_exit, and the immediate exit
    // when libsane did not come back.
    if (!layer->Shutdown()) orvan::platform::ProcessExitNow(3);
    return 0;
}
