// The page pictures. Integer arithmetic only, so that every target makes
// the same bytes; each row is a function of the page's layout and its own
// number, so rows can be made in any order.
#include "page_generator.h"

#include <algorithm>
#include <cstring>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::twain {

namespace {

using Rgb = PageRows::Rgb;
using Mark = PageRows::Mark;

// SplitMix64: a tiny, well-mixed generator; the same everywhere.
struct Rng {
    std::uint64_t state;
    // Steps the state by a fixed odd constant, mixes a copy of it, and returns the upper 32 bits.
    std::uint32_t Next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // Gives 0 to n - 1. For n of zero or less it gives 0 and draws nothing, so the generator
    // doesn't advance; page layouts on tiny pages rely on that.
    std::int64_t Below(std::int64_t n) { return n > 0 ? static_cast<std::int64_t>(Next() % n) : 0; }
};

// The mixing of Rng::Next without its state, used as a hash: the same input gives the same 64
// bits, whichever row asks first.
std::uint64_t Mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The weights add up to 256 and 128 rounds to nearest, so white stays 255: (255 * 256 + 128) >> 8.
std::uint8_t Gray(Rgb c) { return static_cast<std::uint8_t>((77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8); }

std::uint8_t Clamp(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Stores blue first, as a 24-bit DIB does. x isn't checked here; callers clip it to the row.
void Put(std::uint8_t* bgr, std::int64_t x, Rgb c) {
    bgr[3 * x] = c.b;
    bgr[3 * x + 1] = c.g;
    bgr[3 * x + 2] = c.r;
}

// Square root rounded down, found bit by bit without floating point. For v = 10 the first bit is
// 4: v becomes 6 and r 4; then bit 1 fits (6 >= 5) and r becomes 3.
std::int64_t ISqrt(std::int64_t v) {
    if (v <= 0) return 0;
    std::int64_t r = 0;
    std::int64_t bit = std::int64_t{1} << 62;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// Channels lie in 150..255. The braces make the three draws run left to right, so red comes first
// on every compiler; as arguments in a function call their order would be open.
Rgb Pastel(Rng& rng) {
    return Rgb{static_cast<std::uint8_t>(150 + rng.Below(106)), static_cast<std::uint8_t>(150 + rng.Below(106)),
               static_cast<std::uint8_t>(150 + rng.Below(106))};
}

// One strong channel, so that shapes stand out of the pastel background,
// in gray too.
Rgb Vivid(Rng& rng) {
    // Each call makes exactly three draws, whichever colour is chosen. Adding or dropping one
    // would shift everything drawn after it and change the pages.
    std::uint8_t lo = static_cast<std::uint8_t>(rng.Below(90));
    std::uint8_t mid = static_cast<std::uint8_t>(rng.Below(160));
    switch (rng.Below(3)) {
    case 0: return Rgb{230, mid, lo};
    case 1: return Rgb{lo, 200, mid};
    default: return Rgb{mid, lo, 220};
    }
}

// Segments a..g as bits 0..6.
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The seven-segment digits of a number, as rectangles.
void Digit(std::vector<Mark>* marks, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t t,
           unsigned digit, Rgb c) {
    // Digit 1 has 0x06, bits 1 and 2, so only segments b and c are drawn.
    const std::uint8_t s = kSegments[digit % 10];
    const std::int64_t mid = y + h / 2;
    // The upper and lower uprights overlap around the middle, so no gap shows. With y = 0, h = 16
    // and t = 2, mid is 8: b ends before row 10 and c starts at row 7.
    const std::int64_t r[7][4] = {
        {x, y, x + w, y + t},                      // a
        {x + w - t, y, x + w, mid + t / 2 + 1},    // b
        {x + w - t, mid - t / 2, x + w, y + h},    // c
        {x, y + h - t, x + w, y + h},              // d
        {x, mid - t / 2, x + t, y + h},            // e
        {x, y, x + t, mid + t / 2 + 1},            // f
        {x, mid - t / 2, x + w, mid - t / 2 + t},  // g
    };
    for (int i = 0; i < 7; ++i)
        if (s & (1u << i)) marks->push_back({Mark::Rect, r[i][0], r[i][1], r[i][2], r[i][3], c});
}

void PageNumber(std::vector<Mark>* marks, std::int64_t width, std::int64_t height, std::uint32_t page,
                std::int64_t margin) {
    // Ten digits hold the largest 32-bit number. They are stored last digit first, and the do loop
    // gives page 0 its single "0".
    unsigned digits[10];
    int n = 0;
    do {
        digits[n++] = page % 10;
        page /= 10;
    } while (page != 0);
    const std::int64_t minSide = width < height ? width : height;
    // Sizes follow the shorter side, with minimums that keep tiny pages drawable. For 2480 pixels:
    // dh = 413, dw = 206, t = 51, gap = 68.
    const std::int64_t dh = minSide / 6 > 7 ? minSide / 6 : 7;
    const std::int64_t dw = dh / 2;
    const std::int64_t t = dh / 8 > 1 ? dh / 8 : 1;
    const std::int64_t gap = dw / 3 > 1 ? dw / 3 : 1;
    const std::int64_t pad = 2 * t;
    const std::int64_t textW = n * dw + (n - 1) * gap;
    const std::int64_t x1 = width - margin, y1 = height - margin;
    // The box hangs from its bottom right corner and grows to the left with the number of digits.
    // One digit at the sizes above needs 206 + 2 * 102 = 410 pixels across.
    const std::int64_t x0 = x1 - textW - 2 * pad, y0 = y1 - dh - 2 * pad;
    marks->push_back({Mark::Rect, x0, y0, x1, y1, Rgb{250, 250, 245}});
    for (int i = 0; i < n; ++i)
        Digit(marks, x0 + pad + i * (dw + gap), y0 + pad, dw, dh, t, digits[n - 1 - i], Rgb{25, 25, 40});
}

// The pattern page: a diagonal gradient, two rectangles, three discs, a
// diamond, a frame, the orientation mark (top left) and the page number.
void PatternLayout(const GeneratedPage& s, Rng& rng, Rgb* c0, Rgb* c1, std::vector<Mark>* marks) {
    // Marks are painted in list order, so the frame, the orientation mark and the page number are
    // added last and cover the random shapes. The order of the random draws is part of the page:
    // changing it changes the bytes for a given seed.
    const std::int64_t w = s.width, h = s.height;
    const std::int64_t minSide = w < h ? w : h;
    *c0 = Pastel(rng);
    *c1 = Pastel(rng);
    // The border is an 80th of the shorter side, at least 1 pixel: 2480 gives b = 31 and a margin
    // of 124.
    const std::int64_t b = minSide / 80 > 1 ? minSide / 80 : 1;
    const std::int64_t margin = 4 * b;
    for (int i = 0; i < 2; ++i) {
        const std::int64_t rw = w / 8 + rng.Below(w / 5), rh = h / 12 + rng.Below(h / 6);
        // The size is drawn first and taken off the range, so the rectangle ends inside the
        // margin. Where no room is left, Below gives 0 and the shape starts at the margin.
        const std::int64_t x = margin + rng.Below(w - 2 * margin - rw), y = margin + rng.Below(h - 2 * margin - rh);
        marks->push_back({Mark::Rect, x, y, x + rw, y + rh, Vivid(rng)});
    }
    for (int i = 0; i < 3; ++i) {
        const std::int64_t r = minSide / 14 + rng.Below(minSide / 10);
        const std::int64_t x = margin + r + rng.Below(w - 2 * margin - 2 * r);
        const std::int64_t y = margin + r + rng.Below(h - 2 * margin - 2 * r);
        // For a circle the numbers are centre x, centre y and radius; the fourth is unused.
        marks->push_back({Mark::Circle, x, y, r, 0, Vivid(rng)});
    }
    {
        const std::int64_t a = minSide / 10 + rng.Below(minSide / 10), bb = minSide / 7 + rng.Below(minSide / 8);
        const std::int64_t x = margin + a + rng.Below(w - 2 * margin - 2 * a);
        const std::int64_t y = margin + bb + rng.Below(h - 2 * margin - 2 * bb);
        // For a diamond they are centre x, centre y, half width and half height.
        marks->push_back({Mark::Diamond, x, y, a, bb, Vivid(rng)});
    }
    // Frame: a dark border and a thin inner line.
    const Rgb frame{20, 30, 70};
    const std::int64_t li = 2 * b, lt = b / 2 > 1 ? b / 2 : 1;
    const std::int64_t frames[8][4] = {{0, 0, w, b},
                                       {0, h - b, w, h},
                                       {0, 0, b, h},
                                       {w - b, 0, w, h},
                                       {li, li, w - li, li + lt},
                                       {li, h - li - lt, w - li, h - li},
                                       {li, li, li + lt, h - li},
                                       {w - li - lt, li, w - li, h - li}};
    for (const auto& f : frames) marks->push_back({Mark::Rect, f[0], f[1], f[2], f[3], frame});
    // Orientation mark: a dark square with a light core, top left.
    const std::int64_t q = minSide / 12 > 2 ? minSide / 12 : 2;
    marks->push_back({Mark::Rect, margin, margin, margin + q, margin + q, Rgb{0, 0, 0}});
    marks->push_back(
        {Mark::Rect, margin + q / 4, margin + q / 4, margin + q - q / 4, margin + q - q / 4, Rgb{255, 255, 255}});
    PageNumber(marks, w, h, s.page, margin);
}

// The glyph bitmaps of a document: 5 columns by 7 rows, a bit each.
constexpr int kGlyphColumns = 5, kGlyphRows = 7;
const Rgb kInk{28, 28, 36};

}  // namespace

// The default covers Pattern and also any value outside the enum.
const char* PageKindName(PageKind kind) {
    switch (kind) {
    case PageKind::Document: return "document";
    case PageKind::Photo: return "photo";
    case PageKind::Noise: return "noise";
    default: return "pattern";
    }
}

// Compares with PageKindName, so the spellings live in one place. When nothing matches, *kind is
// left as it was.
bool PageKindFromName(const std::string& name, PageKind* kind) {
    for (PageKind k : {PageKind::Pattern, PageKind::Document, PageKind::Photo, PageKind::Noise})
        if (name == PageKindName(k)) {
            *kind = k;
            return true;
        }
    return false;
}

// Makes all the random layout choices once. The row functions then only read them, which is what
// lets rows be made in any order.
PageRows::PageRows(const GeneratedPage& shape) : shape_(shape) {
    // The seed fills the upper half and the page the lower, so each pair starts from its own
    // state: seed 1, page 2 gives 0x100000002.
    Rng rng{(static_cast<std::uint64_t>(shape.seed) << 32) | shape.page};
    const std::int64_t w = shape.width, h = shape.height;
    const std::int64_t minSide = w < h ? w : h;
    // Gray pages are drawn in colour into this one scratch row and converted by Row. It is shared
    // between calls, so two gray rows of one object must not be made at the same time.
    if (shape.bitsPerPixel == 8) colour_.resize(std::size_t{shape.width} * 3);
    switch (shape.kind) {
    case PageKind::Pattern: PatternLayout(shape, rng, &c0_, &c1_, &marks_); break;
    case PageKind::Document: {
        // Lines of words between margins; now and then a blank line ends a
        // paragraph, the next one indented, and a line ends early.
        const std::int64_t mx = w / 10;
        // With h = 3508: lineTop_ = 292, linePitch_ = 64, glyphH_ = 35, glyphW_ = 21 and glyphGap_
        // = 5. The minimums keep the pitch and the glyph size above zero, as DocumentRow divides
        // by both linePitch_ and glyphH_.
        lineTop_ = h / 12;
        linePitch_ = h / 54 > 4 ? h / 54 : 4;
        glyphH_ = linePitch_ * 11 / 20 > 2 ? linePitch_ * 11 / 20 : 2;
        glyphW_ = glyphH_ * 3 / 5 > 2 ? glyphH_ * 3 / 5 : 2;
        glyphGap_ = glyphW_ / 4 > 1 ? glyphW_ / 4 : 1;
        const std::int64_t bottom = h - h / 12;
        std::uint32_t glyphs = 0;
        bool indent = true;
        // Blank lines use up a line number too, since DocumentRow gets the number back from y
        // alone.
        for (std::uint32_t line = 0; lineTop_ + std::int64_t{line} * linePitch_ + glyphH_ <= bottom; ++line) {
            if (rng.Below(9) == 0) {
                indent = true;
                continue;
            }
            std::int64_t x = mx + (indent ? 3 * glyphW_ : 0);
            // About one line in five is cut short, by less than half of the text width.
            const std::int64_t end = w - mx - (rng.Below(5) == 0 ? rng.Below((w - 2 * mx) / 2) : 0);
            indent = false;
            for (;;) {
                const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng.Below(9));
                const std::int64_t width = n * (glyphW_ + glyphGap_);
                // The word that doesn't fit is dropped and not carried over to the next line.
                if (x + width > end) break;
                // Words are added in rising line order, which the binary search in DocumentRow
                // needs. The running glyph count gives each glyph on the page its own number.
                words_.push_back({line, x, n, glyphs});
                glyphs += n;
                x += width + glyphW_;
            }
        }
        break;
    }
    case PageKind::Photo: {
        // Light above, darker below, and soft-edged discs of colour.
        c0_ = Pastel(rng);
        c1_ = Rgb{static_cast<std::uint8_t>(40 + rng.Below(100)), static_cast<std::uint8_t>(40 + rng.Below(100)),
                  static_cast<std::uint8_t>(40 + rng.Below(100))};
        for (int i = 0; i < 8; ++i) {
            // The added 1 keeps the radius above zero. Centres may lie close to the edge, since
            // DrawMarks clips.
            const std::int64_t r = minSide / 10 + rng.Below(minSide / 4) + 1;
            const std::int64_t x = rng.Below(w), y = rng.Below(h);
            marks_.push_back({Mark::Blob, x, y, r, 0, Vivid(rng)});
        }
        break;
    }
    case PageKind::Noise: break;
    }
}

// Works out for each mark the span x0 to x1, x1 excluded, that it covers on row y. Later marks
// paint over earlier ones.
void PageRows::DrawMarks(std::int64_t y, std::uint8_t* bgr) const {
    const std::int64_t w = shape_.width;
    for (const Mark& m : marks_) {
        std::int64_t x0 = 0, x1 = 0;
        switch (m.kind) {
        case Mark::Rect:
            if (y < m.b || y >= m.d) continue;
            x0 = m.a;
            x1 = m.c;
            break;
        case Mark::Circle:
        case Mark::Blob: {
            const std::int64_t dy = y - m.b;
            if (dy < -m.c || dy > m.c) continue;
            // Half the chord at this height: radius 5 and dy = 3 give 4, so 9 pixels are painted,
            // the centre one included.
            const std::int64_t half = ISqrt(m.c * m.c - dy * dy);
            x0 = m.a - half;
            x1 = m.a + half + 1;
            break;
        }
        case Mark::Diamond: {
            const std::int64_t dy = y - m.b, ady = dy < 0 ? -dy : dy;
            // Also keeps the division below from meeting a zero half height.
            if (m.d <= 0 || ady > m.d) continue;
            // The width shrinks evenly towards the tips: c = 10, d = 5 and ady = 2 give 10 * 3 / 5
            // = 6.
            const std::int64_t half = m.c * (m.d - ady) / m.d;
            x0 = m.a - half;
            x1 = m.a + half + 1;
            break;
        }
        }
        x0 = std::max<std::int64_t>(x0, 0);
        x1 = std::min(x1, w);
        if (m.kind != Mark::Blob) {
            for (std::int64_t x = x0; x < x1; ++x) Put(bgr, x, m.colour);
            continue;
        }
        // A blob fades from its colour at the centre to nothing at its edge.
        const std::int64_t rr = m.c * m.c, dy = y - m.b;
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::int64_t dx = x - m.a, d2 = dx * dx + dy * dy;
            // Leaves out the edge itself, and with it any division by zero, as rr = 0 would always
            // stop here.
            if (d2 >= rr) continue;
            // The weight is 256 at the centre and falls with the squared distance. For radius 10
            // and d2 = 25 it is 75 * 256 / 100 = 192, three quarters of the blob's colour.
            const std::int64_t t = (rr - d2) * 256 / rr;
            std::uint8_t* p = bgr + 3 * x;
            p[0] = static_cast<std::uint8_t>(p[0] + (m.colour.b - p[0]) * t / 256);
            p[1] = static_cast<std::uint8_t>(p[1] + (m.colour.g - p[1]) * t / 256);
            p[2] = static_cast<std::uint8_t>(p[2] + (m.colour.r - p[2]) * t / 256);
        }
    }
}

void PageRows::PatternRow(std::int64_t y, std::uint8_t* bgr) const {
    const std::int64_t w = shape_.width, h = shape_.height;
    const std::int64_t ty = y * 256 / h;
    for (std::int64_t x = 0; x < w; ++x) {
        // Halfway along the top row t is 64, so a channel going from 150 to 250 becomes 150 + 100
        // * 64 / 255 = 175.
        const std::int64_t t = (x * 256 / w + ty) / 2;  // 0..255, along the diagonal
        Put(bgr, x,
            Rgb{static_cast<std::uint8_t>(c0_.r + (c1_.r - c0_.r) * t / 255),
                static_cast<std::uint8_t>(c0_.g + (c1_.g - c0_.g) * t / 255),
                static_cast<std::uint8_t>(c0_.b + (c1_.b - c0_.b) * t / 255)});
    }
    DrawMarks(y, bgr);
}

void PageRows::DocumentRow(std::int64_t y, std::uint8_t* bgr) const {
    std::memset(bgr, 255, std::size_t{shape_.width} * 3);
    if (y < lineTop_) return;
    const std::int64_t ry = (y - lineTop_) % linePitch_;
    if (ry >= glyphH_) return;
    const std::uint32_t line = static_cast<std::uint32_t>((y - lineTop_) / linePitch_);
    const int gy = static_cast<int>(ry * kGlyphRows / glyphH_);
    const std::uint64_t pageKey = (std::uint64_t{shape_.seed} << 32 | shape_.page) * 0x9E3779B97F4A7C15ull;
    // Finds the first word of this line. For a blank line it lands on a later word or the end, and
    // the loop doesn't run.
    auto word = std::lower_bound(words_.begin(), words_.end(), line,
                                 [](const Word& wd, std::uint32_t l) { return wd.line < l; });
    for (; word != words_.end() && word->line == line; ++word) {
        for (std::uint32_t g = 0; g < word->glyphs; ++g) {
            // A glyph's shape is the low 35 bits of a hash of the page and its number, so each row
            // finds the same shape without storing it. Bitmap row 2 starts at bit 10.
            const std::uint64_t bits = Mix64(pageKey + word->first + g) >> (gy * kGlyphColumns);
            const std::int64_t gx = word->x + g * (glyphW_ + glyphGap_);
            for (int i = 0; i < kGlyphColumns; ++i) {
                if (!(bits >> i & 1)) continue;
                // Neighbouring columns share an edge, so the scaling leaves no gaps: a width of 21
                // has edges at 0, 4, 8, 12, 16 and 21. Below a width of 5 some columns vanish.
                const std::int64_t x1 = std::min<std::int64_t>(gx + (i + 1) * glyphW_ / kGlyphColumns, shape_.width);
                for (std::int64_t x = gx + i * glyphW_ / kGlyphColumns; x < x1; ++x) Put(bgr, x, kInk);
            }
        }
    }
}

void PageRows::PhotoRow(std::int64_t y, std::uint8_t* bgr) const {
    const std::int64_t w = shape_.width, h = shape_.height;
    const std::int64_t ty = y * 256 / h;
    const Rgb base{static_cast<std::uint8_t>(c0_.r + (c1_.r - c0_.r) * ty / 256),
                   static_cast<std::uint8_t>(c0_.g + (c1_.g - c0_.g) * ty / 256),
                   static_cast<std::uint8_t>(c0_.b + (c1_.b - c0_.b) * ty / 256)};
    for (std::int64_t x = 0; x < w; ++x) {
        // Runs from -24 at the left edge to at most 23 at the right; Clamp keeps the sums within a
        // byte.
        const std::int64_t shade = x * 48 / w - 24;  // light from the right
        Put(bgr, x, Rgb{Clamp(base.r + shade), Clamp(base.g + shade), Clamp(base.b + shade)});
    }
    DrawMarks(y, bgr);
    // A little grain, as a sensor gives.
    const std::uint64_t rowKey = Mix64((std::uint64_t{shape_.seed} << 32 | shape_.page) ^ (std::uint64_t(y) << 17));
    for (std::int64_t x = 0; x < w; ++x) {
        std::uint32_t z = static_cast<std::uint32_t>(rowKey >> 32) ^ static_cast<std::uint32_t>(x) * 0x9E3779B1u;
        z ^= z >> 15;
        z *= 0x2C1B3C6Du;
        z ^= z >> 12;
        // Gives -3 to 4. All three channels get the same step, so the grain changes brightness
        // and, unless clamped, not the balance of colours.
        const int grain = static_cast<int>(z & 7) - 3;
        for (int c = 0; c < 3; ++c) bgr[3 * x + c] = Clamp(bgr[3 * x + c] + grain);
    }
}

void PageRows::NoiseRow(std::int64_t y, std::uint8_t* out, std::uint32_t bytes) const {
    // Each row has a generator of its own, started from the page and y, so no row depends on
    // another.
    Rng rng{Mix64((std::uint64_t{shape_.seed} << 32 | shape_.page) + std::uint64_t(y) * 0xD1B54A32D192ED03ull)};
    std::uint32_t i = 0;
    for (; i + 4 <= bytes; i += 4) StoreU32(out + i, rng.Next());
    // Fills the 0 to 3 bytes left over, low byte first: of 7 bytes, 4 come from the loop and 3
    // from here.
    const std::uint32_t last = rng.Next();
    for (std::uint32_t k = 0; i < bytes; ++i, ++k) out[i] = static_cast<std::uint8_t>(last >> (8 * k));
}

// Writes one whole stored row, so out needs DibRowBytes of room. y counts from the top of the
// picture.
void PageRows::Row(std::uint32_t y, std::uint8_t* out) {
    const bool gray = shape_.bitsPerPixel == 8;
    const std::uint32_t used = shape_.width * (gray ? 1u : 3u);
    // Padding is cleared because pages are compared and digested whole; stray bytes there would
    // make equal pictures differ.
    std::memset(out + used, 0, DibRowBytes(shape_.width, shape_.bitsPerPixel) - used);
    // Noise fills the stored bytes directly, so a gray noise page isn't converted from colour.
    if (shape_.kind == PageKind::Noise) return NoiseRow(y, out, used);
    std::uint8_t* bgr = gray ? colour_.data() : out;
    switch (shape_.kind) {
    case PageKind::Document: DocumentRow(y, bgr); break;
    case PageKind::Photo: PhotoRow(y, bgr); break;
    default: PatternRow(y, bgr); break;
    }
    if (gray)
        for (std::uint32_t x = 0; x < shape_.width; ++x) out[x] = Gray(Rgb{bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]});
}

std::uint32_t DibRowBytes(std::uint32_t width, std::uint16_t bitsPerPixel) { return DibStride(width, bitsPerPixel); }

// Returns 0 for a shape that can't be made, which callers take as failure. The sum is done in 64
// bits and held to 0x7FFFFFFF, so the cast loses nothing. A 2480 by 3508 page at 24 bits needs
// 7440 * 3508 = 26099520 bytes plus its head.
std::uint32_t DibSize(const GeneratedPage& shape) {
    if (shape.width == 0 || shape.height == 0 || shape.width > PAGE_MAX_SIDE || shape.height > PAGE_MAX_SIDE) return 0;
    if (shape.bitsPerPixel != 24 && shape.bitsPerPixel != 8) return 0;
    const std::uint64_t size =
        DibHeadSize(shape.bitsPerPixel) + std::uint64_t{DibRowBytes(shape.width, shape.bitsPerPixel)} * shape.height;
    if (size > 0x7FFFFFFFu) return 0;
    return static_cast<std::uint32_t>(size);
}

std::vector<std::uint8_t> RegeneratedDib(const TW_IMAGEINFO& info, std::uint32_t seed, std::uint32_t page) {
    GeneratedPage shape;
    shape.width = static_cast<std::uint32_t>(info.ImageWidth);
    shape.height = static_cast<std::uint32_t>(info.ImageLength);
    shape.bitsPerPixel = static_cast<std::uint16_t>(info.BitsPerPixel);
    // Only the whole part of the resolution is used; a fraction is dropped.
    shape.xDpi = static_cast<std::uint32_t>(info.XResolution.Whole);
    shape.yDpi = static_cast<std::uint32_t>(info.YResolution.Whole);
    shape.seed = seed;
    shape.page = page;
    std::vector<std::uint8_t> dib(DibSize(shape));
    if (dib.empty() || !GeneratePage(shape, dib.data(), dib.size())) return {};
    return dib;
}

// size must be exactly DibSize(shape), not just large enough; otherwise nothing is written.
bool GeneratePage(const GeneratedPage& shape, std::uint8_t* out, std::size_t size) {
    std::uint32_t total = DibSize(shape);
    if (total == 0 || size != total || out == nullptr) return false;
    const std::uint32_t rowBytes = DibRowBytes(shape.width, shape.bitsPerPixel);
    // Pixel rows begin where the head ends, at the offset WriteDibHead returns.
    std::uint8_t* p = out + WriteDibHead(out, shape.width, shape.height, shape.bitsPerPixel, shape.xDpi, shape.yDpi);
    PageRows rows(shape);
    // Bottom-up: the first stored row is the bottom row.
    for (std::uint32_t y = 0; y < shape.height; ++y) rows.Row(y, p + std::size_t{shape.height - 1 - y} * rowBytes);
    return true;
}

// Each byte is mixed in before the multiplication, as FNV-1a has it; the other order would give
// different digests. Passing an earlier result as hash carries on from it, and a size of 0 returns
// it unchanged.
std::uint64_t Fnv1a64(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Sizes are in tenths of a millimetre, upright. For an unknown code both outputs stay untouched.
bool PaperSize(std::uint16_t sizeCode, std::uint32_t* widthTenthMm, std::uint32_t* heightTenthMm) {
    switch (sizeCode) {
    case TWSS_A4:
        *widthTenthMm = 2100;
        *heightTenthMm = 2970;
        return true;
    case TWSS_USLETTER:
        *widthTenthMm = 2159;
        *heightTenthMm = 2794;
        return true;
    case TWSS_A5:
        *widthTenthMm = 1480;
        *heightTenthMm = 2100;
        return true;
    default: return false;
    }
}

// An inch is 254 tenths of a millimetre, and 127 rounds to nearest: 2100 at 300 dpi gives 630127 /
// 254 = 2480, and 2970 gives 3508. The product is taken in 64 bits so that it can't overflow.
std::uint32_t PixelsAcross(std::uint32_t tenthMm, std::uint32_t dpi) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(tenthMm) * dpi + 127) / 254);
}

}  // namespace orvan::twain
