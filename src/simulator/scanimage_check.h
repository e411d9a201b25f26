// The independent check of a page from SANE's test backend: the same scan
// made by scanimage (SANE's own front-end), read back and compared.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "twain_requests.h"

namespace orvan::host {

struct ScanimageScan {
    std::string device;
    std::uint16_t pixelType = 2;  // TWPT_*
    std::uint32_t dpi = 300;
    std::uint16_t paper = 1;  // TWSS_*; the scan area from the bed's top-left corner
    std::vector<std::pair<std::string, std::string>> options;
    // The device's own mode, depth, resolution and area (an application that
    // scanned without negotiating any): only device and options are given.
    bool deviceDefaults = false;
    // A page of the feeder: the page'th of scanimage's own batch from the
    // test backend's feeder, made once for these settings in a folder under
    // workDir and kept for the run.
    bool feeder = false;
    std::uint32_t page = 1;
    std::string workDir;
};

// Runs scanimage (from PATH) for the scan; false with *error when it could
// not run or wrote no page. POSIX only.
bool RunScanimage(const ScanimageScan& scan, Raster* page, std::string* error);
// Pixel for pixel, the bits of a 1-bit row past its last pixel aside.
bool SameRaster(const Raster& a, const Raster& b);

}  // namespace orvan::host
