// Pages as the simulator writes them: PNG files read back by a decoder
// that is not ours (libpng where the target has it; elsewhere zlib's inflate
// under a reader of the chunks) must show the DIB's pixels, whatever its
// depth, palette, padding and row order; DIBs a PNG cannot come from are
// refused with a reason.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(ORVAN_HAVE_LIBPNG)
#include <png.h>
#endif

#include "simulator/library_loader.h"
#include "simulator/png_file.h"
#include "pages/page_generator.h"
#include "protocol/byte_order.h"

using namespace orvan;
using namespace orvan::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The common form that both decoders and ExpectedPixels produce, so that a test can compare pages
// as plain vectors whatever the depth or row order of the source.
struct Rgb {
    std::vector<std::uint8_t> pixels;  // top-down, 3 bytes a pixel
    std::uint32_t width = 0, height = 0;
};

// What the DIB shows, worked out from its header alone.
Rgb ExpectedPixels(const Bytes& dib) {
    Rgb out;
    // The height is signed: a negative one marks a DIB stored top row first, a positive one a DIB
    // stored bottom row first.
    const std::int32_t height = static_cast<std::int32_t>(LoadU32(&dib[8]));
    out.width = LoadU32(&dib[4]);
    out.height = height < 0 ? -height : height;
    const std::uint16_t bits = LoadU16(&dib[14]);
    std::uint32_t colors = LoadU32(&dib[32]);
    // A colour count of zero means a full palette, so an 8-bit DIB then has 256 entries. At 24
    // bits the count is dropped and the pixels start right behind the 40-byte header.
    if (bits <= 8 && colors == 0) colors = 1u << bits;
    if (bits == 24) colors = 0;
    // DIB rows are padded to four bytes: 37 pixels of 24 bits are 888 bits, (888 + 31) / 32 * 4 =
    // 112 bytes for 111 of data.
    const std::size_t rowBytes = (std::size_t{out.width} * bits + 31) / 32 * 4;
    const std::uint8_t* pixels = &dib[40 + 4 * colors];
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // With a positive height the top row is the last one stored, so output row 0 reads stored
        // row height - 1.
        const std::uint8_t* row = pixels + (height > 0 ? out.height - 1 - y : y) * rowBytes;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            if (bits == 24) {
                // The DIB stores blue, green, red; the output wants red first.
                out.pixels.insert(out.pixels.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
                continue;
            }
            // The leftmost pixel sits in the highest bits of its byte. For 1 bit and x = 10 that
            // is byte 1 with a shift of 8 - 1 - 2 = 5; for 8 bits the shift is 0.
            const unsigned shift = 8 - bits - (x * bits) % 8;
            const unsigned index = (row[x * bits / 8] >> shift) & ((1u << bits) - 1);
            const std::uint8_t* q = &dib[40 + 4 * index];
            out.pixels.insert(out.pixels.end(), {q[2], q[1], q[0]});
        }
    }
    return out;
}

// A file that cannot be opened gives an empty vector, which the BadDib test takes as the sign that
// nothing was written.
Bytes ReadFile(const std::string& path) {
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return b;
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// PNG stores its numbers with the high byte first, unlike the DIB fields read with LoadU32.
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads the chunks of a PNG whose rows all use filter 0 (what our own
// encoder writes), checking every CRC, and inflates with zlib.
bool ReadUnfilteredPng(const Bytes& file, Rgb* out, std::string* why) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return *why = "no signature", false;
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0, type = 0;
    Bytes palette, packed;
    bool ended = false;
    // Twelve bytes are the smallest chunk: length, name and CRC of four each. The walk stops at
    // IEND.
    for (std::size_t at = 8; at + 12 <= file.size() && !ended;) {
        const std::uint32_t length = Be32(&file[at]);
        if (at + 12 + length > file.size()) return *why = "chunk past the end", false;
        const std::string name(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const std::uint8_t* data = &file[at + 8];
        // The CRC covers the name and the data but not the length field, hence the start at at + 4
        // and the four bytes more.
        if (crc32(0, &file[at + 4], length + 4) != Be32(data + length)) return *why = "bad CRC of " + name, false;
        if (name == "IHDR") {
            width = Be32(data);
            height = Be32(data + 4);
            depth = data[8];
            type = data[9];
        } else if (name == "PLTE") {
            palette.assign(data, data + length);
        } else if (name == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so they are joined before
            // inflating.
            packed.insert(packed.end(), data, data + length);
        } else if (name == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (!ended) return *why = "no IEND", false;
    // Colour type 2 has three samples a pixel; everything else is read as one palette index a
    // pixel.
    const unsigned channels = type == 2 ? 3 : 1;
    // PNG rows are rounded up to whole bytes only, and each has a filter byte in front: 13 pixels
    // of 1 bit take 2 + 1 bytes, so five rows inflate to 15.
    const std::size_t rowBytes = (std::size_t{width} * depth * channels + 7) / 8;
    Bytes raw((rowBytes + 1) * height);
    uLongf rawSize = static_cast<uLongf>(raw.size());
    // Too much data makes uncompress fail, and too little shows in rawSize, so only an exact fit
    // passes.
    if (uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
        rawSize != raw.size())
        return *why = "IDAT does not inflate to the rows", false;
    out->width = width;
    out->height = height;
    out->pixels.clear();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = &raw[y * (rowBytes + 1)];
        if (row[0] != 0) return *why = "a row with a filter", false;
        ++row;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (type == 2) {
                out->pixels.insert(out->pixels.end(), row + 3 * x, row + 3 * x + 3);
                continue;
            }
            const unsigned index = (row[x * depth / 8] >> (8 - depth - (x * depth) % 8)) & ((1u << depth) - 1);
            // The palette may hold fewer entries than the depth can address, so the last byte of
            // the entry is checked before it is read.
            if (3 * index + 2 >= palette.size()) return *why = "index past the palette", false;
            out->pixels.insert(out->pixels.end(), &palette[3 * index], &palette[3 * index] + 3);
        }
    }
    return true;
}

#if defined(ORVAN_HAVE_LIBPNG)
bool ReadWithLibpng(const std::string& path, Rgb* out, std::string* why) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return *why = image.message, false;
    // The format must be set between the two read calls: PNG_IMAGE_SIZE depends on it, and it
    // makes libpng convert palette pages to 8-bit RGB as well.
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 means rows without padding, the layout of Rgb.
    if (!png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr)) return *why = image.message, false;
    return true;
}
#endif

Bytes Page(std::uint32_t width, std::uint32_t height, std::uint16_t bits) {
    twain::GeneratedPage shape;
    shape.width = width;
    shape.height = height;
    shape.bitsPerPixel = bits;
    shape.seed = 77;
    Bytes dib(twain::DibSize(shape));
    EXPECT_TRUE(twain::GeneratePage(shape, dib.data(), dib.size()));
    return dib;
}

// A 1-bit DIB of two colours, top-down (negative height), with a short palette.
Bytes OneBitTopDown() {
    // Thirteen pixels use five bits of the second byte, leaving three spare bits and two padding
    // bytes that must not show up as pixels.
    const std::uint32_t width = 13, height = 5, rowBytes = 4;
    Bytes dib(40 + 8 + rowBytes * height, 0);
    StoreU32(&dib[0], 40);
    StoreU32(&dib[4], width);
    StoreU32(&dib[8], static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
    StoreU16(&dib[12], 1);
    StoreU16(&dib[14], 1);
    StoreU32(&dib[32], 2);
    // Entries are blue, green, red and an unused byte, so index 0 shows as RGB 30 20 10 and index
    // 1 as D0 E0 F0 (hex).
    const std::uint8_t palette[8] = {0x10, 0x20, 0x30, 0, 0xF0, 0xE0, 0xD0, 0};
    std::memcpy(&dib[40], palette, 8);
    // The shift makes every row different (A5, 52, 29, 14, 0A), so a page written upside down
    // cannot match.
    for (std::uint32_t y = 0; y < height; ++y) dib[48 + y * rowBytes] = static_cast<std::uint8_t>(0xA5 >> y);
    // F8 sets exactly the five real pixels of the second byte, x = 8 to 12, in row 1.
    dib[48 + rowBytes + 1] = 0xF8;
    return dib;
}

struct PageCase {
    const char* name;
    Bytes (*make)();
};

class PngPage : public ::testing::TestWithParam<PageCase> {};

// Each file is decoded and compared with pixels taken straight from the DIB, never with the
// PngImage in between, so a mistake in the conversion shows too. A failed ASSERT leaves the test
// early and the files stay on disk.
TEST_P(PngPage, DecodesToTheDibsPixels) {
    const Bytes dib = GetParam().make();
    const Rgb expected = ExpectedPixels(dib);
    PngImage image;
    std::string error;
    ASSERT_TRUE(PngImageFromDib(dib, &image, &error)) << error;
    const std::string base = ProgramFolder() + "page-" + GetParam().name;

    const std::string own = base + "-zlib.png";
    ASSERT_TRUE(EncodePngWithZlib(image, own, &error)) << error;
    Rgb got;
    ASSERT_TRUE(ReadUnfilteredPng(ReadFile(own), &got, &error)) << error;
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_TRUE(got.pixels == expected.pixels);
#if defined(ORVAN_HAVE_LIBPNG)
    // Cleared so that pixels of the previous decode cannot pass for this one's.
    got = Rgb{};
    ASSERT_TRUE(ReadWithLibpng(own, &got, &error)) << error;
    EXPECT_TRUE(got.pixels == expected.pixels);

    const std::string lib = base + "-libpng.png";
    ASSERT_TRUE(EncodePngWithLibpng(image, lib, &error)) << error;
    got = Rgb{};
    ASSERT_TRUE(ReadWithLibpng(lib, &got, &error)) << error;
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_TRUE(got.pixels == expected.pixels);
    std::remove(lib.c_str());
#endif
    // What the simulator itself writes.
    const std::string written = base + ".png";
    ASSERT_TRUE(WritePngFile(written, dib, &error)) << error;
#if defined(ORVAN_HAVE_LIBPNG)
    got = Rgb{};
    ASSERT_TRUE(ReadWithLibpng(written, &got, &error)) << error;
#else
    // This reader refuses filtered rows, so without libpng the test also requires filter 0 of the
    // file WritePngFile makes.
    ASSERT_TRUE(ReadUnfilteredPng(ReadFile(written), &got, &error)) << error;
#endif
    EXPECT_TRUE(got.pixels == expected.pixels);
    std::remove(own.c_str());
    std::remove(written.c_str());
}

// The widths vary the padding: 37 pixels of 24 bits leave one byte, 41 of 8 bits three, 640 of 24
// bits none. The names go into both test and file names, so they keep to letters.
INSTANTIATE_TEST_SUITE_P(Dibs, PngPage,
                         ::testing::Values(PageCase{"Rgb", [] { return Page(37, 23, 24); }},
                                           PageCase{"Gray", [] { return Page(41, 19, 8); }},
                                           PageCase{"RgbWide", [] { return Page(640, 3, 24); }},
                                           PageCase{"OneBitTopDown", OneBitTopDown}),
                         [](const ::testing::TestParamInfo<PageCase>& i) { return std::string(i.param.name); });

struct BadDibCase {
    const char* name;
    void (*spoil)(Bytes& dib);
};

class BadDib : public ::testing::TestWithParam<BadDibCase> {};

// The page starts out valid and gets a single spoilt property, so a refusal can be put down to
// that property. Conversion and file writing are checked separately.
TEST_P(BadDib, IsRefusedWithAReasonAndNoFile) {
    Bytes dib = Page(16, 8, 24);
    GetParam().spoil(dib);
    PngImage image;
    std::string error;
    EXPECT_FALSE(PngImageFromDib(dib, &image, &error));
    EXPECT_FALSE(error.empty());
    const std::string path = ProgramFolder() + "bad-dib-" + GetParam().name + ".png";
    // A file left by an earlier run would otherwise be read below as if this call had written it.
    std::remove(path.c_str());
    EXPECT_FALSE(WritePngFile(path, dib, &error));
    EXPECT_TRUE(ReadFile(path).empty());
}

// The offsets are those of the DIB header: 0 its size, 4 width, 8 height, 14 bits a pixel, 16
// compression. HugeHeight asks for 48 bytes times 0x7FFFFFFF rows, more than 32 bits can count,
// and Empty has no header to read at all.
INSTANTIATE_TEST_SUITE_P(Spoilt, BadDib,
                         ::testing::Values(BadDibCase{"Short", [](Bytes& d) { d.pop_back(); }},
                                           BadDibCase{"OtherHeader", [](Bytes& d) { StoreU32(&d[0], 108); }},
                                           BadDibCase{"SixteenBits", [](Bytes& d) { StoreU16(&d[14], 16); }},
                                           BadDibCase{"Compressed", [](Bytes& d) { StoreU32(&d[16], 1); }},
                                           BadDibCase{"NoWidth", [](Bytes& d) { StoreU32(&d[4], 0); }},
                                           BadDibCase{"HugeHeight", [](Bytes& d) { StoreU32(&d[8], 0x7FFFFFFF); }},
                                           BadDibCase{"Empty", [](Bytes& d) { d.clear(); }}),
                         [](const ::testing::TestParamInfo<BadDibCase>& i) { return std::string(i.param.name); });

}  // namespace
