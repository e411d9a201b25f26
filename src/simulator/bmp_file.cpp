/*
 * Puts a 14-byte file header in front of a DIB that already carries its info header, palette and
 * pixels, and writes both out.
 */
#include "bmp_file.h"

#include <cstdio>

#include "protocol/byte_order.h"

namespace orvan::host {

bool WriteBmpFile(const std::string& path, const std::vector<std::uint8_t>& dib, std::string* error) {
    if (dib.size() < 40 || LoadU32(dib.data()) != 40) {
        if (error) *error = "not a BITMAPINFOHEADER DIB";
        return false;
    }
    const std::uint16_t bits = LoadU16(dib.data() + 14);
    // A count of 0 at 8 bits or fewer means a full palette: 8 bits give 256 entries, so the pixels
    // start at 14 + 40 + 1024 = 1078.
    std::uint32_t colors = LoadU32(dib.data() + 32);
    if (colors == 0 && bits <= 8) colors = 1u << bits;
    const std::uint32_t pixelsAt = 14 + 40 + colors * 4;
    std::uint8_t header[14] = {'B', 'M'};
    StoreU32(header + 2, static_cast<std::uint32_t>(14 + dib.size()));
    StoreU32(header + 10, pixelsAt);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
              std::fwrite(dib.data(), 1, dib.size(), f) == dib.size();
    // Closed even after a failed write; an error while flushing counts as well.
    ok = std::fclose(f) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace orvan::host
