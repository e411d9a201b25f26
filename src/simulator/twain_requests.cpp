/*
 * Builds request data for TWAIN operations and converts image data from three sources, a DIB,
 * memory strips and a PNM file, into one raster form. The whole-image converters check sizes first
 * and write the raster only once everything fits. Strips instead accumulate in a page that has to
 * start empty and receive them from the top down.
 */
#include "twain_requests.h"

#include "pnm_header.h"

namespace orvan::host {

using namespace twain;

// Only the item's number is set, so the type has to be numeric. For TWTY_FIX32 it is the value
// times 65536: 300 is passed as 19660800.
Capability OneValue(std::uint16_t cap, std::uint16_t itemType, std::int32_t number) {
    return Capability::One(cap, itemType, CapItem::Of(number));
}

// Edges are inches times 65536, so 8.5 is 557056. The document, page and frame numbers go out as
// 0.
Bytes LayoutData(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    TW_IMAGELAYOUT layout{};
    layout.Frame = TW_FRAME{FixRecord(left), FixRecord(top), FixRecord(right), FixRecord(bottom)};
    return ImageLayoutData(layout);
}

namespace {
std::uint32_t PackedRow(std::uint32_t width, std::uint16_t bpp) {
    // Rounds up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2. The product is 64-bit
    // because a wide row's bit count can pass 32 bits.
    return static_cast<std::uint32_t>((std::uint64_t{width} * bpp + 7) / 8);
}
}  // namespace

bool RasterFromDib(const std::uint8_t* dib, std::uint32_t size, Raster* out) {
    if (size < BIH_BYTES || LoadU32(dib + BIH_SIZE) != BIH_BYTES) return false;
    const std::int32_t w = static_cast<std::int32_t>(LoadU32(dib + BIH_WIDTH));
    const std::int32_t h = static_cast<std::int32_t>(LoadU32(dib + BIH_HEIGHT));
    const std::uint16_t bpp = LoadU16(dib + BIH_BITCOUNT);
    if (w <= 0 || h <= 0 || (bpp != 1 && bpp != 8 && bpp != 24)) return false;
    const std::uint32_t colours = LoadU32(dib + BIH_CLRUSED);
    // DIB rows end on a 4-byte boundary: 10 pixels of 24 bits are 240 bits, so the stride is 32
    // bytes, of which the raster keeps 30.
    const std::uint64_t stride = ((std::uint64_t(w) * bpp + 31) / 32) * 4;
    const std::uint64_t head = BIH_BYTES + 4ull * colours;
    if (head + stride * std::uint64_t(h) > size) return false;
    const std::uint32_t row = PackedRow(static_cast<std::uint32_t>(w), bpp);
    out->width = static_cast<std::uint32_t>(w);
    out->height = static_cast<std::uint32_t>(h);
    out->bitsPerPixel = bpp;
    out->data.assign(std::size_t(row) * std::uint32_t(h), 0);
    // A 1-bit DIB's palette says which bit is black.
    const bool zeroIsBlack = bpp != 1 || colours < 1 || dib[BIH_BYTES] == 0;
    for (std::int32_t y = 0; y < h; ++y) {
        // The last stored row is the top of the page, so y = 0 reads row h - 1.
        const std::uint8_t* src = dib + head + stride * std::uint64_t(h - 1 - y);
        std::uint8_t* dst = out->data.data() + std::size_t(row) * std::uint32_t(y);
        if (bpp == 24) {
            for (std::int32_t x = 0; x < w; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        } else if (bpp == 8) {
            for (std::uint32_t x = 0; x < row; ++x) dst[x] = src[x];
        } else {
            for (std::uint32_t x = 0; x < row; ++x) dst[x] = zeroIsBlack ? static_cast<std::uint8_t>(~src[x]) : src[x];
        }
    }
    return true;
}

bool AppendStrip(const Bytes& a, std::uint16_t bpp, Raster* page) {
    if (a.size() < MEM_ANSWER_HEAD_SIZE) return false;
    const std::uint32_t perRow = LoadU32(&a[OFF_MEM_BYTESPERROW]);
    const std::uint32_t columns = LoadU32(&a[OFF_MEM_COLUMNS]);
    const std::uint32_t rows = LoadU32(&a[OFF_MEM_ROWS]);
    const std::uint32_t yOffset = LoadU32(&a[OFF_MEM_YOFFSET]);
    const std::uint32_t written = LoadU32(&a[OFF_MEM_BYTESWRITTEN]);
    const std::uint32_t row = PackedRow(columns, bpp);
    // The row length, row count, bytes written and the answer's real size must all agree, or the
    // copy below would run past the answer.
    if (perRow < row || std::uint64_t(perRow) * rows != written || a.size() - MEM_ANSWER_HEAD_SIZE != written)
        return false;
    if (page->height == 0 && page->data.empty()) {
        page->width = columns;
        page->bitsPerPixel = bpp;
    }
    // A strip has to start exactly where the page ends, which refuses gaps and repeats: after 64
    // rows only offset 64 is taken.
    if (columns != page->width || yOffset != page->height) return false;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = &a[OFF_MEM_DATA + std::size_t(r) * perRow];
        for (std::uint32_t x = 0; x < row; ++x)
            page->data.push_back(bpp == 1 ? static_cast<std::uint8_t>(~src[x]) : src[x]);
    }
    page->height += rows;
    return true;
}

bool RasterFromPnm(const std::vector<std::uint8_t>& file, Raster* out) {
    PnmHeader h;
    if (!ReadPnmHeader(file, &h)) return false;
    const std::uint16_t bpp = h.kind == '4' ? 1 : h.kind == '5' ? 8 : 24;
    if (h.kind != '4' && h.maxval != 255) return false;
    const std::uint64_t size = std::uint64_t(PackedRow(h.width, bpp)) * h.height;
    // Bytes behind the raster are ignored; a raster cut short refuses the file.
    if (file.size() - h.rasterAt < size) return false;
    out->width = h.width;
    out->height = h.height;
    out->bitsPerPixel = bpp;
    out->data.assign(file.begin() + static_cast<std::ptrdiff_t>(h.rasterAt),
                     file.begin() + static_cast<std::ptrdiff_t>(h.rasterAt + size));
    return true;
}

}  // namespace orvan::host
