// The virtual scanner's pages: a deterministic picture of a given size and
// kind made from a seed and a page number, as a Windows DIB. Self-contained,
// so that a receiver (the host simulator, the tests) can regenerate a page
// and compare. Rows can be made one at a time, so a scanner streams a page
// without making it whole first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "twain/twain_types.h"

namespace orvan::twain {

// What the page shows. Pattern: shapes over a gradient (the default);
// document: mostly white with lines of text-like marks; photo: smooth
// shading and soft shapes with a little grain; noise: bytes that do not
// compress.
enum class PageKind : std::uint8_t { Pattern, Document, Photo, Noise };

struct GeneratedPage {
    std::uint32_t width = 0;          // pixels
    std::uint32_t height = 0;         // pixels
    std::uint16_t bitsPerPixel = 24;  // 24 (RGB) or 8 (gray with palette)
    std::uint32_t xDpi = 300;
    std::uint32_t yDpi = 300;
    std::uint32_t seed = 0;
    std::uint32_t page = 1;
    PageKind kind = PageKind::Pattern;
};

inline constexpr std::uint32_t PAGE_MAX_SIDE = 65535;
inline constexpr std::uint64_t FNV1A64_BASIS = 0xcbf29ce484222325ull;

// "pattern", "document", "photo", "noise".
const char* PageKindName(PageKind kind);
bool PageKindFromName(const std::string& name, PageKind* kind);

// Bytes of one pixel row, padded to 4 bytes.
std::uint32_t DibRowBytes(std::uint32_t width, std::uint16_t bitsPerPixel);
// Bytes of the whole DIB (header, palette, rows); 0 when the shape is not a
// page that can be made (sides 0 or above PAGE_MAX_SIDE, other bit depths,
// or more than 2 GiB).
std::uint32_t DibSize(const GeneratedPage& shape);
// Writes the DIB into out, which must hold exactly DibSize(shape) bytes.
bool GeneratePage(const GeneratedPage& shape, std::uint8_t* out, std::size_t size);
// The virtual scanner's page that an application's DAT_IMAGEINFO describes,
// made again to check what arrived: its DIB, empty when the shape is not one
// the scanner makes.
std::vector<std::uint8_t> RegeneratedDib(const TW_IMAGEINFO& info, std::uint32_t seed, std::uint32_t page);

// The rows of one page, made on demand. Making one sets up the page's
// layout (cheap); each Row call then makes one row.
class PageRows {
public:
    // shape must be a page that can be made (DibSize(shape) != 0).
    explicit PageRows(const GeneratedPage& shape);
    const GeneratedPage& Shape() const { return shape_; }
    // Row y counted from the top, as the DIB stores it: BGR or gray, padded
    // with zeros to DibRowBytes bytes.
    void Row(std::uint32_t y, std::uint8_t* out);

    struct Rgb {
        std::uint8_t r, g, b;
    };
    // Something drawn over the background, one span of pixels a row.
    struct Mark {
        enum Kind : std::uint8_t { Rect, Circle, Diamond, Blob } kind;
        std::int64_t a, b, c, d;  // rect: x0, y0, x1, y1; circle, blob: cx, cy, r; diamond: cx, cy, a, b
        Rgb colour;
    };
    struct Word {
        std::uint32_t line;
        std::int64_t x;
        std::uint32_t glyphs, first;  // its glyphs and the number of its first one on the page
    };

private:
    void PatternRow(std::int64_t y, std::uint8_t* bgr) const;
    void DocumentRow(std::int64_t y, std::uint8_t* bgr) const;
    void PhotoRow(std::int64_t y, std::uint8_t* bgr) const;
    void NoiseRow(std::int64_t y, std::uint8_t* out, std::uint32_t bytes) const;
    void DrawMarks(std::int64_t y, std::uint8_t* bgr) const;

    GeneratedPage shape_;
    Rgb c0_{}, c1_{};
    std::vector<Mark> marks_;
    std::vector<Word> words_;  // document: in line order
    std::int64_t lineTop_ = 0, linePitch_ = 1, glyphW_ = 1, glyphH_ = 1, glyphGap_ = 1;
    std::vector<std::uint8_t> colour_;  // one colour row, for gray pages
};

std::uint64_t Fnv1a64(const void* data, std::size_t size, std::uint64_t hash = FNV1A64_BASIS);

// Paper sizes in tenths of a millimetre; false for a size code we lack.
bool PaperSize(std::uint16_t sizeCode, std::uint32_t* widthTenthMm, std::uint32_t* heightTenthMm);
// Pixels across tenthMm at dpi, rounded to the nearest pixel.
std::uint32_t PixelsAcross(std::uint32_t tenthMm, std::uint32_t dpi);

}  // namespace orvan::twain
