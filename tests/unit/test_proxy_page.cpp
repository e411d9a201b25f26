// The proxy's generated pages: DIB layout, orientation, gray against colour,
// determinism and the digest.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::twain {
namespace {

// The checks are EXPECT rather than ASSERT because ASSERT needs a function that returns void.
// GeneratePage takes only a buffer of exactly DibSize bytes, so the vector is sized from the same
// spec.
std::vector<std::uint8_t> Make(const GeneratedPage& s) {
    std::vector<std::uint8_t> dib(DibSize(s));
    EXPECT_FALSE(dib.empty());
    EXPECT_TRUE(GeneratePage(s, dib.data(), dib.size()));
    return dib;
}

// Fields without a parameter here, such as kind, xDpi and yDpi, keep GeneratedPage's own defaults,
// and tests that care set them afterwards.
GeneratedPage Shape(std::uint32_t w, std::uint32_t h, std::uint16_t bpp, std::uint32_t seed = 11,
                    std::uint32_t page = 1) {
    GeneratedPage s;
    s.width = w;
    s.height = h;
    s.bitsPerPixel = bpp;
    s.seed = seed;
    s.page = page;
    return s;
}

struct Pixel {
    std::uint8_t r, g, b;
};

// Pixel (x, y) counted from the top left of the picture.
Pixel At(const std::vector<std::uint8_t>& dib, const GeneratedPage& s, std::uint32_t x, std::uint32_t y) {
    // An 8-bit DIB has 256 palette entries of 4 bytes between header and pixels; a 24-bit one has
    // none.
    std::size_t palette = s.bitsPerPixel == 8 ? 1024 : 0;
    // Rows are stored last one first: with height 17, y = 0 is stored row 16 and y = 16 is stored
    // row 0. The cast makes the product a size_t.
    std::size_t row =
        BIH_BYTES + palette + static_cast<std::size_t>(s.height - 1 - y) * DibRowBytes(s.width, s.bitsPerPixel);
    if (s.bitsPerPixel == 8) {
        // The byte is a palette index, so the colour is looked up as a viewer would do it and a
        // wrong palette shows up in the pixel tests too. Entries are stored blue, green, red,
        // reserved.
        std::uint8_t v = dib[row + x];
        const std::uint8_t* q = &dib[BIH_BYTES + 4 * v];
        return Pixel{q[2], q[1], q[0]};
    }
    // 24-bit pixels are stored blue first, hence the reversed order on return.
    const std::uint8_t* p = &dib[row + 3 * x];
    return Pixel{p[2], p[1], p[0]};
}

TEST(ProxyPageDigest, Fnv1a64KnownValues) {
    struct Case {
        const char* text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    // strlen leaves out the terminating zero, so the first case hashes no bytes at all and must
    // return the starting value unchanged.
    for (const Case& c : cases) EXPECT_EQ(Fnv1a64(c.text, std::strlen(c.text)), c.hash) << c.text;
    // Chaining over pieces gives the digest of the whole.
    EXPECT_EQ(Fnv1a64("bar", 3, Fnv1a64("foo", 3)), 0x85944171f73967e8ull);
}

TEST(ProxyPageSize, RowsArePaddedToFourBytes) {
    // A row is width times bytes per pixel, rounded up to a multiple of 4: 5 pixels at 24 bits are
    // 15 bytes and become 16, while 2480 pixels are 7440 bytes and need no padding.
    struct Case {
        std::uint32_t width;
        std::uint16_t bpp;
        std::uint32_t rowBytes;
    } cases[] = {{1, 24, 4}, {2, 24, 8}, {3, 24, 12}, {4, 24, 12},     {5, 24, 16},    {2480, 24, 7440},
                 {1, 8, 4},  {4, 8, 4},  {5, 8, 8},   {2480, 8, 2480}, {2481, 8, 2484}};
    for (const Case& c : cases) EXPECT_EQ(DibRowBytes(c.width, c.bpp), c.rowBytes) << c.width << "x" << c.bpp;
}

TEST(ProxyPageSize, DibSizeCountsHeaderPaletteAndRows) {
    // Three pixels take 9 bytes, padded to 12, in each of two rows.
    EXPECT_EQ(DibSize(Shape(3, 2, 24)), 40u + 2 * 12);
    // The palette counts even on a tiny page: 40 + 1024 + 24 = 1088 bytes.
    EXPECT_EQ(DibSize(Shape(5, 3, 8)), 40u + 1024 + 3 * 8);
    EXPECT_EQ(DibSize(Shape(2480, 3508, 24)), 40u + 7440u * 3508);
    // Not pages.
    EXPECT_EQ(DibSize(Shape(0, 10, 24)), 0u);
    EXPECT_EQ(DibSize(Shape(10, 0, 24)), 0u);
    // A size of 0 is how DibSize refuses a spec; here the sides are fine and only the depth is
    // unsupported.
    EXPECT_EQ(DibSize(Shape(10, 10, 16)), 0u);
    EXPECT_EQ(DibSize(Shape(PAGE_MAX_SIDE + 1, 10, 24)), 0u);
    EXPECT_EQ(DibSize(Shape(PAGE_MAX_SIDE, PAGE_MAX_SIDE, 24)), 0u);  // above 2 GiB
}

TEST(ProxyPageSize, PaperAtResolution) {
    // Pixel counts are rounded to the nearest, not cut off: A4 is 210 by 297 mm, which at 300 dpi
    // is 2480.3 by 3507.9 and gives 2480 by 3508.
    struct Case {
        std::uint16_t code;
        std::uint32_t dpi;
        std::uint32_t width, height;
    } cases[] = {
        {TWSS_A4, 300, 2480, 3508},       {TWSS_A4, 75, 620, 877},   {TWSS_A4, 600, 4961, 7016},
        {TWSS_USLETTER, 300, 2550, 3300}, {TWSS_A5, 150, 874, 1240},
    };
    for (const Case& c : cases) {
        std::uint32_t w = 0, h = 0;
        ASSERT_TRUE(PaperSize(c.code, &w, &h));
        EXPECT_EQ(PixelsAcross(w, c.dpi), c.width) << c.code << "@" << c.dpi;
        EXPECT_EQ(PixelsAcross(h, c.dpi), c.height) << c.code << "@" << c.dpi;
    }
    std::uint32_t w = 0, h = 0;
    // A paper code without a known size is reported by the return value.
    EXPECT_FALSE(PaperSize(2, &w, &h));
}

TEST(ProxyPageLayout, HeaderFieldsForBothDepths) {
    for (std::uint16_t bpp : {std::uint16_t{24}, std::uint16_t{8}}) {
        // A width of 31 needs padding at both depths (93 to 96 bytes, 31 to 32), so the image size
        // check fails if padding is left out: 96 * 17 = 1632 and 32 * 17 = 544.
        GeneratedPage s = Shape(31, 17, bpp);
        // Two different resolutions, so that swapped axes in the header are noticed.
        s.xDpi = 300;
        s.yDpi = 150;
        std::vector<std::uint8_t> dib = Make(s);
        const std::uint8_t* h = dib.data();
        EXPECT_EQ(LoadU32(h + BIH_SIZE), 40u);
        EXPECT_EQ(LoadU32(h + BIH_WIDTH), 31u);
        EXPECT_EQ(static_cast<std::int32_t>(LoadU32(h + BIH_HEIGHT)), 17) << "positive: bottom-up";
        EXPECT_EQ(LoadU16(h + BIH_PLANES), 1);
        EXPECT_EQ(LoadU16(h + BIH_BITCOUNT), bpp);
        EXPECT_EQ(LoadU32(h + BIH_COMPRESSION), 0u);
        EXPECT_EQ(LoadU32(h + BIH_SIZEIMAGE), DibRowBytes(31, bpp) * 17);
        // The header holds pixels per metre, rounded to the nearest: 300 / 0.0254 is 11811.02, and
        // 150 / 0.0254 is 5905.5, which becomes 5906.
        EXPECT_EQ(LoadU32(h + BIH_XPELS), 11811u);
        EXPECT_EQ(LoadU32(h + BIH_YPELS), 5906u);
        EXPECT_EQ(LoadU32(h + BIH_CLRUSED), bpp == 8 ? 256u : 0u);
        EXPECT_EQ(LoadU32(h + BIH_CLRIMPORTANT), 0u);
        if (bpp == 8) {
            // Entry i is the gray level i, so a pixel byte in an 8-bit page is its gray value
            // directly.
            for (unsigned i = 0; i < 256; ++i) {
                const std::uint8_t* q = h + BIH_BYTES + 4 * i;
                EXPECT_TRUE(q[0] == i && q[1] == i && q[2] == i && q[3] == 0) << "palette entry " << i;
            }
        }
    }
}

TEST(ProxyPageLayout, RowPaddingIsZero) {
    for (std::uint16_t bpp : {std::uint16_t{24}, std::uint16_t{8}}) {
        GeneratedPage s = Shape(123, 45, bpp);
        std::vector<std::uint8_t> dib = Make(s);
        std::size_t base = BIH_BYTES + (bpp == 8 ? 1024 : 0);
        // 123 pixels use 369 of 372 bytes at 24 bits and 123 of 124 at 8 bits.
        std::size_t used = 123u * (bpp / 8), rowBytes = DibRowBytes(123, bpp);
        // Without any padding the loop below would check nothing and still pass.
        ASSERT_GT(rowBytes, used);
        for (std::uint32_t y = 0; y < 45; ++y)
            for (std::size_t i = used; i < rowBytes; ++i) ASSERT_EQ(dib[base + y * rowBytes + i], 0) << "row " << y;
    }
}

// The orientation mark is the only pure black in the picture: every black
// pixel must lie in the top-left part, which in a bottom-up DIB is the end
// of the pixel rows.
TEST(ProxyPageLayout, RowsAreStoredBottomUp) {
    // A quarter of this page is 60 by 85 pixels, which bounds where black may appear below.
    GeneratedPage s = Shape(240, 340, 24, 99, 3);
    std::vector<std::uint8_t> dib = Make(s);
    unsigned black = 0;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            Pixel p = At(dib, s, x, y);
            if (p.r == 0 && p.g == 0 && p.b == 0) {
                ++black;
                EXPECT_LT(x, s.width / 4);
                EXPECT_LT(y, s.height / 4);
            }
        }
    }
    // If no mark were drawn, the checks in the loop would never run; this makes that a failure.
    EXPECT_GT(black, 0u);
    // The mark starts four frame widths in from the top-left corner.
    const std::uint32_t margin = 4 * (240 / 80);
    // The frame is an 80th of the width, 3 pixels here, so the mark's first pixel is at (12, 12).
    Pixel corner = At(dib, s, margin, margin);
    EXPECT_TRUE(corner.r == 0 && corner.g == 0 && corner.b == 0);
}

TEST(ProxyPageLayout, GrayIsTheLuminanceOfTheColourPage) {
    GeneratedPage rgb = Shape(150, 212, 24, 5, 8);
    // Only the depth differs between the two specs; seed and page number must match for the
    // pictures to be comparable.
    GeneratedPage gray = rgb;
    gray.bitsPerPixel = 8;
    std::vector<std::uint8_t> a = Make(rgb), b = Make(gray);
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
        for (std::uint32_t x = 0; x < rgb.width; ++x) {
            Pixel c = At(a, rgb, x, y);
            // The weights add up to 256, so the shift by 8 divides by their sum, and 128 rounds to
            // the nearest. Pure red gives (77 * 255 + 128) >> 8 = 77.
            std::uint8_t expect = static_cast<std::uint8_t>((77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8);
            // The gray page's palette has equal channels, so red alone stands for the gray value.
            ASSERT_EQ(At(b, gray, x, y).r, expect) << x << "," << y;
        }
    }
}

TEST(ProxyPageContent, SameSpecSameBytesOtherSpecOtherBytes) {
    GeneratedPage base = Shape(200, 280, 24, 1234, 1);
    std::vector<std::uint8_t> first = Make(base);
    // A second run must not depend on anything left over from the first.
    EXPECT_EQ(Make(base), first);
    const std::uint64_t digest = Fnv1a64(first.data(), first.size());

    GeneratedPage nextPage = base;
    nextPage.page = 2;
    GeneratedPage otherSeed = base;
    otherSeed.seed = 1235;
    // The digest covers the header too, where the resolution is stored, so this differs even if
    // the picture does not. It relies on the default xDpi not being 150.
    GeneratedPage otherDpi = base;
    otherDpi.xDpi = 150;
    for (const GeneratedPage& s : {nextPage, otherSeed, otherDpi}) {
        std::vector<std::uint8_t> d = Make(s);
        EXPECT_NE(Fnv1a64(d.data(), d.size()), digest);
    }
}

// A page is not a flat fill: the background is a gradient, and shapes and
// the frame add colours of their own.
TEST(ProxyPageContent, PictureHasManyColours) {
    GeneratedPage s = Shape(300, 420, 24, 77, 12);
    std::vector<std::uint8_t> dib = Make(s);
    // One flag for each colour cut to 5 bits per channel, 32768 in all; white maps to the last
    // index, 32767. Near shades share a flag, so slight variation does not count as many colours.
    std::vector<bool> seen(1 << 15);
    unsigned distinct = 0;
    for (std::uint32_t y = 0; y < s.height; y += 3) {
        for (std::uint32_t x = 0; x < s.width; x += 3) {
            Pixel p = At(dib, s, x, y);
            unsigned key = (p.r >> 3) << 10 | (p.g >> 3) << 5 | (p.b >> 3);
            if (!seen[key]) {
                seen[key] = true;
                ++distinct;
            }
        }
    }
    EXPECT_GT(distinct, 20u);
}

// The nine-digit page number gives far more to draw than such pages can hold. Make itself checks
// that each page is accepted.
TEST(ProxyPageContent, TinyPagesAreDrawnWithoutOverrun) {
    // Shapes and digits are clipped to the page; ASan guards the bounds.
    for (std::uint32_t w : {1u, 2u, 3u, 7u})
        for (std::uint32_t h : {1u, 2u, 5u})
            for (std::uint16_t bpp : {std::uint16_t{24}, std::uint16_t{8}}) Make(Shape(w, h, bpp, w * h, 123456789));
}

TEST(ProxyPageContent, RefusesABufferOfTheWrongSize) {
    GeneratedPage s = Shape(10, 10, 24);
    // The right size is 40 + 10 * 32 = 360 bytes, and the vector has 361. The calls below thus
    // pass one byte too few, one too many, and the right size with a null buffer.
    std::vector<std::uint8_t> dib(DibSize(s) + 1);
    EXPECT_FALSE(GeneratePage(s, dib.data(), dib.size() - 2));
    EXPECT_FALSE(GeneratePage(s, dib.data(), dib.size()));
    EXPECT_FALSE(GeneratePage(s, nullptr, dib.size() - 1));
    // The size 0 agrees with DibSize for this spec, yet a spec that is not a page must still be
    // refused.
    EXPECT_FALSE(GeneratePage(Shape(0, 10, 24), dib.data(), 0));
}

// The pattern page as it was made before pages came in kinds and row by
// row: its bytes must not change, or a receiver of an older build would
// refuse it.
TEST(ProxyPageKinds, ThePatternPageKeepsItsBytes) {
    struct Case {
        std::uint32_t w, h;
        std::uint16_t bpp;
        std::uint32_t seed, page;
        std::uint64_t digest;
    } cases[] = {
        {640, 480, 24, 0, 1, 0xfca3c0aa2d679f77ull},
        {640, 480, 8, 11, 5, 0x2c6930616cb5077bull},
        {31, 17, 24, 24301, 5, 0xee02677760698cd1ull},
        {100, 7, 8, 0, 1, 0xf677bc240a844848ull},
    };
    for (const Case& c : cases) {
        // Shape sets neither kind nor resolution, so these digests also depend on GeneratedPage's
        // defaults: the kind must stay Pattern, and the default resolutions go into the hashed
        // header.
        std::vector<std::uint8_t> dib = Make(Shape(c.w, c.h, c.bpp, c.seed, c.page));
        EXPECT_EQ(Fnv1a64(dib.data(), dib.size()), c.digest) << c.w << "x" << c.h << "x" << c.bpp;
    }
}

TEST(ProxyPageKinds, NamesAndTheirKinds) {
    for (PageKind k : {PageKind::Pattern, PageKind::Document, PageKind::Photo, PageKind::Noise}) {
        // Starts as a kind other than the expected one, so a lookup that returns true without
        // writing its result fails.
        PageKind back = PageKind::Noise == k ? PageKind::Pattern : PageKind::Noise;
        EXPECT_TRUE(PageKindFromName(PageKindName(k), &back));
        EXPECT_EQ(back, k);
    }
    // A failed lookup must leave the caller's value alone. Names match exactly, by case and by
    // length.
    PageKind untouched = PageKind::Photo;
    for (const char* bad : {"", "Document", "documents", "text"}) {
        EXPECT_FALSE(PageKindFromName(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, PageKind::Photo);
    }
}

// Every kind: the same page twice is the same bytes, another page number
// other bytes; rows made one at a time, in any order, are the DIB's rows;
// gray is the colour page's luminance (noise is noise at either depth).
TEST(ProxyPageKinds, RowsOnDemandAreThePagesRows) {
    for (PageKind kind : {PageKind::Pattern, PageKind::Document, PageKind::Photo, PageKind::Noise}) {
        for (std::uint16_t bpp : {24, 8}) {
            // At 203 pixels both depths need padding (609 to 612 bytes, 203 to 204), so the row
            // comparison covers padding as well.
            GeneratedPage s = Shape(203, 290, bpp, 42, 3);
            s.kind = kind;
            const std::vector<std::uint8_t> dib = Make(s);
            EXPECT_EQ(Make(s), dib) << PageKindName(kind);
            GeneratedPage other = s;
            other.page = 4;
            EXPECT_NE(Make(other), dib) << PageKindName(kind);
            PageRows rows(s);
            const std::uint32_t rowBytes = DibRowBytes(s.width, bpp);
            const std::size_t pixels = BIH_BYTES + (bpp == 8 ? 1024 : 0);
            // Filled with a non-zero byte so that padding left unwritten by Row differs from the
            // DIB's zeros.
            std::vector<std::uint8_t> row(rowBytes, 0xEE);
            for (std::uint32_t i = 0; i < s.height; ++i) {
                // 101 and 290 share no factor, so the steps reach each row exactly once: 0, 101,
                // 202, 13 and so on.
                const std::uint32_t y = (i * 101) % s.height;  // every row once, out of order
                rows.Row(y, row.data());
                ASSERT_TRUE(std::equal(row.begin(), row.end(), dib.begin() + pixels + (s.height - 1 - y) * rowBytes))
                    << PageKindName(kind) << " row " << y;
            }
        }
        // Noise is not derived from a colour page at 8 bits, so the luminance rule does not apply
        // to it.
        if (kind == PageKind::Noise) continue;
        GeneratedPage rgb = Shape(120, 90, 24, 7, 2), gray = rgb;
        rgb.kind = gray.kind = kind;
        gray.bitsPerPixel = 8;
        const std::vector<std::uint8_t> a = Make(rgb), b = Make(gray);
        for (std::uint32_t y = 0; y < rgb.height; ++y)
            for (std::uint32_t x = 0; x < rgb.width; ++x) {
                const Pixel c = At(a, rgb, x, y);
                ASSERT_EQ(At(b, gray, x, y).r, static_cast<std::uint8_t>((77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8))
                    << PageKindName(kind) << " " << x << "," << y;
            }
    }
}

// What each kind is for: a document is mostly white paper with dark marks,
// a photo has neither flat runs nor white paper, noise does not compress.
TEST(ProxyPageKinds, EachKindLooksTheWayItShould) {
    // Returns the spec along with the bytes because At needs both to find a pixel.
    auto page = [](PageKind kind) {
        GeneratedPage s = Shape(850, 1100, 24, 0x5EED, 1);
        s.kind = kind;
        return std::make_pair(s, Make(s));
    };
    {
        const auto [s, dib] = page(PageKind::Document);
        std::uint64_t white = 0, ink = 0;
        for (std::uint32_t y = 0; y < s.height; ++y)
            for (std::uint32_t x = 0; x < s.width; ++x) {
                const Pixel p = At(dib, s, x, y);
                // Each comparison adds 0 or 1. Of the 935000 pixels, more than 701250 must be pure
                // white and more than 18700 dark in all three channels.
                white += p.r == 255 && p.g == 255 && p.b == 255;
                ink += p.r < 64 && p.g < 64 && p.b < 64;
            }
        const std::uint64_t all = std::uint64_t{s.width} * s.height;
        EXPECT_GT(white, all * 3 / 4);
        EXPECT_GT(ink, all / 50);
        // The margins are paper.
        for (std::uint32_t y = 0; y < s.height / 12; ++y) EXPECT_EQ(At(dib, s, s.width / 2, y).r, 255);
    }
    {
        const auto [s, dib] = page(PageKind::Photo);
        std::uint64_t same = 0, white = 0;
        for (std::uint32_t y = 0; y < s.height; ++y)
            for (std::uint32_t x = 1; x < s.width; ++x) {
                // x starts at 1 so that each pixel has a left neighbour to compare with.
                const Pixel p = At(dib, s, x, y), q = At(dib, s, x - 1, y);
                same += p.r == q.r && p.g == q.g && p.b == q.b;
                white += p.r == 255 && p.g == 255 && p.b == 255;
            }
        // Fewer than 233750 pixels may equal their left neighbour, and fewer than 9350 may be pure
        // white.
        EXPECT_LT(same, std::uint64_t{s.width} * s.height / 4) << "grain everywhere";
        EXPECT_LT(white, std::uint64_t{s.width} * s.height / 100);
    }
    {
        const auto [s, dib] = page(PageKind::Noise);
        // compressBound gives room for the worst case, so data that grows still ends in Z_OK
        // instead of a buffer error.
        std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(dib.size())));
        uLongf n = static_cast<uLongf>(out.size());
        // n goes in as the room available and comes back as the compressed length. Level 9 is
        // zlib's strongest, which makes this the hardest try at shrinking the page.
        ASSERT_EQ(compress2(out.data(), &n, dib.data(), static_cast<uLong>(dib.size()), 9), Z_OK);
        EXPECT_GE(n, dib.size()) << "noise must not shrink";
    }
}

}  // namespace
}  // namespace orvan::twain
