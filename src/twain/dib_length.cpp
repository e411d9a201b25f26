/*
 * Computes a packed DIB's length from its header by adding up header, colour table, masks and
 * rows, and answers 0 once a field or the sum is out of bounds.
 */
#include "dib_length.h"

#include <cstring>

namespace orvan::twain {

namespace {
std::uint32_t U32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint16_t U16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
constexpr std::uint32_t BI_RGB = 0, BI_BITFIELDS = 3;
}  // namespace

std::uint64_t DibLength(const std::uint8_t* dib, std::size_t available) {
    if (available != 0 && available < DIB_HEADER_MIN) return 0;
    const std::uint32_t headerSize = U32(dib);
    if (headerSize < DIB_HEADER_MIN || headerSize > 1024) return 0;
    const std::int32_t width = static_cast<std::int32_t>(U32(dib + 4));
    const std::int32_t height = static_cast<std::int32_t>(U32(dib + 8));
    const std::uint16_t bits = U16(dib + 14);
    const std::uint32_t compression = U32(dib + 16);
    const std::uint32_t sizeImage = U32(dib + 20);
    const std::uint32_t colorsUsed = U32(dib + 32);
    if (width <= 0 || height == 0 || bits == 0 || bits > 32) return 0;

    std::uint64_t colors = colorsUsed;
    // A count of zero means the full table for the depth: 8 bits give 256 entries, 1024 bytes.
    if (colors == 0 && bits <= 8) colors = 1ull << bits;
    if (colors > 256) return 0;
    std::uint64_t length = headerSize + colors * 4;
    // Behind a 40-byte header the three 4-byte channel masks stand on their own; larger headers
    // contain them.
    if (compression == BI_BITFIELDS && headerSize == DIB_HEADER_MIN) length += 12;

    // A negative height marks a top-down DIB. Widening before the negation keeps -2147483648
    // representable.
    const std::uint64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    if (compression == BI_RGB || compression == BI_BITFIELDS) {
        length += stride * rows;
    } else {
        length += sizeImage;
    }
    if (length > DIB_MAX_BYTES) return 0;
    if (available != 0 && length > available) return 0;
    return length;
}

}  // namespace orvan::twain
