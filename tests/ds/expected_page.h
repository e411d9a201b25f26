// The page the virtual scanner made, made again from its seed: as its DIB
// and as TWAIN's memory rows (top row first, RGB), for the data-source tests.
#pragma once

#include <cstdint>
#include <vector>

#include "pages/page_generator.h"
#include "twain/twain_types.h"

namespace orvan::dstest {

struct Expected {
    std::vector<std::uint8_t> dib, rows;
    std::uint32_t rowBytes = 0;
};

inline Expected Regenerate(const twain::TW_IMAGEINFO& info, std::uint32_t seed, std::uint32_t page) {
    Expected e;
    e.dib = twain::RegeneratedDib(info, seed, page);
    if (e.dib.empty()) return {};
    const std::uint32_t width = static_cast<std::uint32_t>(info.ImageWidth);
    const std::uint32_t height = static_cast<std::uint32_t>(info.ImageLength);
    const std::uint16_t bits = static_cast<std::uint16_t>(info.BitsPerPixel);
    const std::uint32_t bpp = bits / 8u, stride = twain::DibRowBytes(width, bits);
    const std::size_t head = e.dib.size() - static_cast<std::size_t>(stride) * height;
    e.rowBytes = width * bpp;
    e.rows.resize(static_cast<std::size_t>(e.rowBytes) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* from = e.dib.data() + head + static_cast<std::size_t>(height - 1 - y) * stride;
        std::uint8_t* to = e.rows.data() + static_cast<std::size_t>(y) * e.rowBytes;
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < bpp; ++c) to[x * bpp + c] = from[x * bpp + (bpp == 3 ? 2 - c : 0)];
    }
    return e;
}

}  // namespace orvan::dstest
