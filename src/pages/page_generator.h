// The virtual scanner's pages: a deterministic picture of a given size made
// from a seed and a page number, as a Windows DIB. Self-contained, so that a
// receiver (the host simulator, the tests) can regenerate a page and compare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::twain {

struct GeneratedPage {
    std::uint32_t width = 0;          // pixels
    std::uint32_t height = 0;         // pixels
    std::uint16_t bitsPerPixel = 24;  // 24 (RGB) or 8 (gray with palette)
    std::uint32_t xDpi = 300;
    std::uint32_t yDpi = 300;
    std::uint32_t seed = 0;
    std::uint32_t page = 1;
};

inline constexpr std::uint32_t PAGE_MAX_SIDE = 65535;
inline constexpr std::uint64_t FNV1A64_BASIS = 0xcbf29ce484222325ull;

// Bytes of one pixel row, padded to 4 bytes.
std::uint32_t DibRowBytes(std::uint32_t width, std::uint16_t bitsPerPixel);
// Bytes of the whole DIB (header, palette, rows); 0 when the shape is not a
// page that can be made (sides 0 or above PAGE_MAX_SIDE, other bit depths,
// or more than 2 GiB).
std::uint32_t DibSize(const GeneratedPage& shape);
// Writes the DIB into out, which must hold exactly DibSize(shape) bytes.
bool GeneratePage(const GeneratedPage& shape, std::uint8_t* out, std::size_t size);

std::uint64_t Fnv1a64(const void* data, std::size_t size, std::uint64_t hash = FNV1A64_BASIS);

// Paper sizes in tenths of a millimetre; false for a size code we lack.
bool PaperSize(std::uint16_t sizeCode, std::uint32_t* widthTenthMm, std::uint32_t* heightTenthMm);
// Pixels across tenthMm at dpi, rounded to the nearest pixel.
std::uint32_t PixelsAcross(std::uint32_t tenthMm, std::uint32_t dpi);

}  // namespace orvan::twain
