// The header of a binary PNM (P4, P5 or P6) as scanimage writes it: magic,
// width, height and, but for P4, the largest sample value, with white space
// and comments between them and one white-space character before the raster.
// Header-only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::host {

struct PnmHeader {
    char kind = 0;  // '4', '5' or '6'
    std::uint32_t width = 0, height = 0;
    std::uint32_t maxval = 1;  // 1 for P4
    std::size_t rasterAt = 0;  // offset of the first raster byte
};

// False for anything but a whole header; numbers stop growing at a million.
inline bool ReadPnmHeader(const std::vector<std::uint8_t>& file, PnmHeader* out) {
    std::size_t at = 0;
    auto skip = [&] {
        while (at < file.size()) {
            if (file[at] == '#') {
                while (at < file.size() && file[at] != '\n') ++at;
            } else if (file[at] == ' ' || file[at] == '\n' || file[at] == '\r' || file[at] == '\t') {
                ++at;
            } else {
                break;
            }
        }
    };
    auto number = [&](std::uint32_t* n) {
        skip();
        if (at >= file.size() || file[at] < '0' || file[at] > '9') return false;
        *n = 0;
        while (at < file.size() && file[at] >= '0' && file[at] <= '9' && *n < 1000000)
            *n = *n * 10 + static_cast<std::uint32_t>(file[at++] - '0');
        return true;
    };
    if (file.size() < 2 || file[0] != 'P') return false;
    PnmHeader h;
    h.kind = static_cast<char>(file[1]);
    if (h.kind != '4' && h.kind != '5' && h.kind != '6') return false;
    at = 2;
    if (!number(&h.width) || !number(&h.height)) return false;
    if (h.kind != '4' && !number(&h.maxval)) return false;
    if (at >= file.size()) return false;
    h.rasterAt = at + 1;
    *out = h;
    return true;
}

}  // namespace orvan::host
