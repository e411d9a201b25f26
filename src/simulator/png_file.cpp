/*
 * Converts a DIB held in memory into rows as PNG wants them and writes them to a file.
 * WritePngFile first has PngImageFromDib check the header and fill a PngImage, then hands that to
 * the encoder chosen at build time. A DIB that is refused never reaches the encoder, so no file is
 * created for it.
 */
#include "png_file.h"

#include "protocol/byte_order.h"

namespace orvan::host {

namespace {
constexpr std::uint32_t kInfoHeader = 40;
}

bool PngImageFromDib(const std::vector<std::uint8_t>& dib, PngImage* image, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (dib.size() < kInfoHeader || LoadU32(dib.data()) != kInfoHeader) return fail("not a BITMAPINFOHEADER DIB");
    const std::int32_t width = static_cast<std::int32_t>(LoadU32(dib.data() + 4));
    const std::int32_t height = static_cast<std::int32_t>(LoadU32(dib.data() + 8));
    const std::uint16_t bits = LoadU16(dib.data() + 14);
    const std::uint32_t compression = LoadU32(dib.data() + 16);
    std::uint32_t colors = LoadU32(dib.data() + 32);
    if (width <= 0 || height == 0 || height == INT32_MIN || compression != 0) return fail("not a plain DIB");
    if (bits != 24 && bits != 8 && bits != 4 && bits != 1) return fail("a bit depth PNG pages do not take");
    // A count of 0 means the full table, so 8 bits give 256 entries; a count too large for the
    // depth is treated the same way.
    if (bits <= 8 && (colors == 0 || colors > (1u << bits))) colors = 1u << bits;
    if (bits == 24) colors = 0;
    // Rows are padded to 4 bytes: 10 pixels of 24 bits take 30 bytes but lie 32 apart.
    const std::uint64_t rowBytes = ((std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32) * 4;
    const std::uint64_t rowCount = height < 0 ? -std::int64_t{height} : height;
    const std::uint64_t pixelsAt = kInfoHeader + std::uint64_t{colors} * 4;
    // The one bounds check for the palette and row reads below, done in 64 bits.
    if (pixelsAt + rowBytes * rowCount > dib.size()) return fail("the DIB is shorter than its header says");

    image->width = static_cast<std::uint32_t>(width);
    image->height = static_cast<std::uint32_t>(rowCount);
    image->bitDepth = static_cast<std::uint8_t>(bits == 24 ? 8 : bits);
    image->colorType = bits == 24 ? 2 : 3;
    image->palette.clear();
    for (std::uint32_t i = 0; i < colors; ++i) {
        const std::uint8_t* q = dib.data() + kInfoHeader + 4 * i;  // RGBQUAD: blue, green, red, 0
        image->palette.insert(image->palette.end(), {q[2], q[1], q[0]});
    }
    // The row's length without padding; 10 pixels of 1 bit need 2 bytes.
    const std::size_t used = bits == 24 ? std::size_t{image->width} * 3 : (std::size_t{image->width} * bits + 7) / 8;
    image->rows.assign(image->height, {});
    for (std::uint32_t y = 0; y < image->height; ++y) {
        // A DIB with a positive height stands bottom-up.
        const std::uint64_t source = height > 0 ? image->height - 1 - y : y;
        const std::uint8_t* row = dib.data() + pixelsAt + source * rowBytes;
        std::vector<std::uint8_t>& out = image->rows[y];
        out.assign(row, row + used);
        if (bits == 24)
            for (std::size_t x = 0; x < used; x += 3) std::swap(out[x], out[x + 2]);  // BGR to RGB
    }
    return true;
}

bool WritePngFile(const std::string& path, const std::vector<std::uint8_t>& dib, std::string* error) {
    PngImage image;
    if (!PngImageFromDib(dib, &image, error)) return false;
#if defined(ORVAN_HAVE_LIBPNG)
    return EncodePngWithLibpng(image, path, error);
#else
    return EncodePngWithZlib(image, path, error);
#endif
}

}  // namespace orvan::host
