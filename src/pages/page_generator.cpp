// The page picture: a two-colour gradient, a frame, an orientation mark in
// the top-left corner, a few shapes and the page number in seven-segment
// digits at the bottom right. Integer arithmetic only, so that every target
// makes the same bytes.
#include "page_generator.h"

#include <cstring>

#include "protocol/twain_data.h"

namespace orvan::twain {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// SplitMix64: a tiny, well-mixed generator; the same everywhere.
struct Rng {
    std::uint64_t state;
    std::uint32_t Next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    std::int64_t Below(std::int64_t n) { return n > 0 ? static_cast<std::int64_t>(Next() % n) : 0; }
};

std::uint8_t Gray(Rgb c) { return static_cast<std::uint8_t>((77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8); }

struct Canvas {
    std::uint8_t* pixels;  // first stored row is the bottom row
    std::int64_t width;
    std::int64_t height;
    std::uint32_t rowBytes;
    bool gray;

    // Row y counted from the top.
    std::uint8_t* Row(std::int64_t y) const { return pixels + static_cast<std::size_t>(height - 1 - y) * rowBytes; }

    void Span(std::int64_t y, std::int64_t x0, std::int64_t x1, Rgb c) const {
        if (y < 0 || y >= height) return;
        if (x0 < 0) x0 = 0;
        if (x1 > width) x1 = width;
        if (x0 >= x1) return;
        std::uint8_t* row = Row(y);
        if (gray) {
            std::memset(row + x0, Gray(c), static_cast<std::size_t>(x1 - x0));
            return;
        }
        for (std::int64_t x = x0; x < x1; ++x) {
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }

    void Rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgb c) const {
        if (y0 < 0) y0 = 0;
        if (y1 > height) y1 = height;
        for (std::int64_t y = y0; y < y1; ++y) Span(y, x0, x1, c);
    }
};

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

Rgb Pastel(Rng& rng) {
    return Rgb{static_cast<std::uint8_t>(150 + rng.Below(106)), static_cast<std::uint8_t>(150 + rng.Below(106)),
               static_cast<std::uint8_t>(150 + rng.Below(106))};
}

// One strong channel, so that shapes stand out of the pastel background,
// in gray too.
Rgb Vivid(Rng& rng) {
    std::uint8_t lo = static_cast<std::uint8_t>(rng.Below(90));
    std::uint8_t mid = static_cast<std::uint8_t>(rng.Below(160));
    switch (rng.Below(3)) {
    case 0: return Rgb{230, mid, lo};
    case 1: return Rgb{lo, 200, mid};
    default: return Rgb{mid, lo, 220};
    }
}

void Background(const Canvas& cv, Rgb c0, Rgb c1) {
    for (std::int64_t y = 0; y < cv.height; ++y) {
        std::uint8_t* row = cv.Row(y);
        std::int64_t ty = y * 256 / cv.height;
        for (std::int64_t x = 0; x < cv.width; ++x) {
            std::int64_t t = (x * 256 / cv.width + ty) / 2;  // 0..255, along the diagonal
            Rgb c{static_cast<std::uint8_t>(c0.r + (c1.r - c0.r) * t / 255),
                  static_cast<std::uint8_t>(c0.g + (c1.g - c0.g) * t / 255),
                  static_cast<std::uint8_t>(c0.b + (c1.b - c0.b) * t / 255)};
            if (cv.gray) {
                row[x] = Gray(c);
            } else {
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
            }
        }
        std::size_t used = static_cast<std::size_t>(cv.width) * (cv.gray ? 1 : 3);
        std::memset(row + used, 0, cv.rowBytes - used);
    }
}

void Circle(const Canvas& cv, std::int64_t cx, std::int64_t cy, std::int64_t r, Rgb c) {
    for (std::int64_t dy = -r; dy <= r; ++dy) {
        std::int64_t half = ISqrt(r * r - dy * dy);
        cv.Span(cy + dy, cx - half, cx + half + 1, c);
    }
}

void Diamond(const Canvas& cv, std::int64_t cx, std::int64_t cy, std::int64_t a, std::int64_t b, Rgb c) {
    if (b <= 0) return;
    for (std::int64_t dy = -b; dy <= b; ++dy) {
        std::int64_t ady = dy < 0 ? -dy : dy;
        std::int64_t half = a * (b - ady) / b;
        cv.Span(cy + dy, cx - half, cx + half + 1, c);
    }
}

// Segments a..g as bits 0..6.
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void Digit(const Canvas& cv, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t t,
           unsigned digit, Rgb c) {
    std::uint8_t s = kSegments[digit % 10];
    std::int64_t mid = y + h / 2;
    if (s & 0x01) cv.Rect(x, y, x + w, y + t, c);                      // a
    if (s & 0x02) cv.Rect(x + w - t, y, x + w, mid + t / 2 + 1, c);    // b
    if (s & 0x04) cv.Rect(x + w - t, mid - t / 2, x + w, y + h, c);    // c
    if (s & 0x08) cv.Rect(x, y + h - t, x + w, y + h, c);              // d
    if (s & 0x10) cv.Rect(x, mid - t / 2, x + t, y + h, c);            // e
    if (s & 0x20) cv.Rect(x, y, x + t, mid + t / 2 + 1, c);            // f
    if (s & 0x40) cv.Rect(x, mid - t / 2, x + w, mid - t / 2 + t, c);  // g
}

void PageNumber(const Canvas& cv, std::uint32_t page, std::int64_t margin) {
    unsigned digits[10];
    int n = 0;
    do {
        digits[n++] = page % 10;
        page /= 10;
    } while (page != 0);
    std::int64_t minSide = cv.width < cv.height ? cv.width : cv.height;
    std::int64_t dh = minSide / 6 > 7 ? minSide / 6 : 7;
    std::int64_t dw = dh / 2;
    std::int64_t t = dh / 8 > 1 ? dh / 8 : 1;
    std::int64_t gap = dw / 3 > 1 ? dw / 3 : 1;
    std::int64_t pad = 2 * t;
    std::int64_t textW = n * dw + (n - 1) * gap;
    std::int64_t x1 = cv.width - margin, y1 = cv.height - margin;
    std::int64_t x0 = x1 - textW - 2 * pad, y0 = y1 - dh - 2 * pad;
    cv.Rect(x0, y0, x1, y1, Rgb{250, 250, 245});
    for (int i = 0; i < n; ++i) {
        std::int64_t x = x0 + pad + i * (dw + gap);
        Digit(cv, x, y0 + pad, dw, dh, t, digits[n - 1 - i], Rgb{25, 25, 40});
    }
}

}  // namespace

std::uint32_t DibRowBytes(std::uint32_t width, std::uint16_t bitsPerPixel) {
    std::uint64_t bits = static_cast<std::uint64_t>(width) * bitsPerPixel;
    return static_cast<std::uint32_t>((bits + 31) / 32 * 4);
}

std::uint32_t DibSize(const GeneratedPage& shape) {
    if (shape.width == 0 || shape.height == 0 || shape.width > PAGE_MAX_SIDE || shape.height > PAGE_MAX_SIDE) return 0;
    if (shape.bitsPerPixel != 24 && shape.bitsPerPixel != 8) return 0;
    std::uint64_t size = BIH_BYTES + (shape.bitsPerPixel == 8 ? 256u * 4u : 0u) +
                         static_cast<std::uint64_t>(DibRowBytes(shape.width, shape.bitsPerPixel)) * shape.height;
    if (size > 0x7FFFFFFFu) return 0;
    return static_cast<std::uint32_t>(size);
}

bool GeneratePage(const GeneratedPage& shape, std::uint8_t* out, std::size_t size) {
    std::uint32_t total = DibSize(shape);
    if (total == 0 || size != total || out == nullptr) return false;
    const bool gray = shape.bitsPerPixel == 8;
    const std::uint32_t rowBytes = DibRowBytes(shape.width, shape.bitsPerPixel);

    StoreU32(out + BIH_SIZE, BIH_BYTES);
    StoreU32(out + BIH_WIDTH, shape.width);
    StoreU32(out + BIH_HEIGHT, shape.height);
    StoreU16(out + BIH_PLANES, 1);
    StoreU16(out + BIH_BITCOUNT, shape.bitsPerPixel);
    StoreU32(out + BIH_COMPRESSION, 0);
    StoreU32(out + BIH_SIZEIMAGE, rowBytes * shape.height);
    StoreU32(out + BIH_XPELS, static_cast<std::uint32_t>((static_cast<std::uint64_t>(shape.xDpi) * 10000 + 127) / 254));
    StoreU32(out + BIH_YPELS, static_cast<std::uint32_t>((static_cast<std::uint64_t>(shape.yDpi) * 10000 + 127) / 254));
    StoreU32(out + BIH_CLRUSED, gray ? 256 : 0);
    StoreU32(out + BIH_CLRIMPORTANT, 0);
    std::uint8_t* p = out + BIH_BYTES;
    if (gray) {
        for (unsigned i = 0; i < 256; ++i) {  // RGBQUAD: blue, green, red, reserved
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(i);
            p[3] = 0;
            p += 4;
        }
    }

    Canvas cv{p, shape.width, shape.height, rowBytes, gray};
    Rng rng{(static_cast<std::uint64_t>(shape.seed) << 32) | shape.page};
    const std::int64_t w = shape.width, h = shape.height;
    const std::int64_t minSide = w < h ? w : h;

    Rgb c0 = Pastel(rng), c1 = Pastel(rng);
    Background(cv, c0, c1);

    const std::int64_t b = minSide / 80 > 1 ? minSide / 80 : 1;
    const std::int64_t margin = 4 * b;
    for (int i = 0; i < 2; ++i) {
        std::int64_t rw = w / 8 + rng.Below(w / 5), rh = h / 12 + rng.Below(h / 6);
        std::int64_t x = margin + rng.Below(w - 2 * margin - rw), y = margin + rng.Below(h - 2 * margin - rh);
        cv.Rect(x, y, x + rw, y + rh, Vivid(rng));
    }
    for (int i = 0; i < 3; ++i) {
        std::int64_t r = minSide / 14 + rng.Below(minSide / 10);
        std::int64_t x = margin + r + rng.Below(w - 2 * margin - 2 * r);
        std::int64_t y = margin + r + rng.Below(h - 2 * margin - 2 * r);
        Circle(cv, x, y, r, Vivid(rng));
    }
    {
        std::int64_t a = minSide / 10 + rng.Below(minSide / 10), bb = minSide / 7 + rng.Below(minSide / 8);
        std::int64_t x = margin + a + rng.Below(w - 2 * margin - 2 * a);
        std::int64_t y = margin + bb + rng.Below(h - 2 * margin - 2 * bb);
        Diamond(cv, x, y, a, bb, Vivid(rng));
    }

    // Frame: a dark border and a thin inner line.
    const Rgb frame{20, 30, 70};
    cv.Rect(0, 0, w, b, frame);
    cv.Rect(0, h - b, w, h, frame);
    cv.Rect(0, 0, b, h, frame);
    cv.Rect(w - b, 0, w, h, frame);
    const std::int64_t li = 2 * b, lt = b / 2 > 1 ? b / 2 : 1;
    cv.Rect(li, li, w - li, li + lt, frame);
    cv.Rect(li, h - li - lt, w - li, h - li, frame);
    cv.Rect(li, li, li + lt, h - li, frame);
    cv.Rect(w - li - lt, li, w - li, h - li, frame);

    // Orientation mark: a dark square with a light core, top left.
    const std::int64_t s = minSide / 12 > 2 ? minSide / 12 : 2;
    cv.Rect(margin, margin, margin + s, margin + s, Rgb{0, 0, 0});
    cv.Rect(margin + s / 4, margin + s / 4, margin + s - s / 4, margin + s - s / 4, Rgb{255, 255, 255});

    PageNumber(cv, shape.page, margin);
    return true;
}

std::uint64_t Fnv1a64(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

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

std::uint32_t PixelsAcross(std::uint32_t tenthMm, std::uint32_t dpi) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(tenthMm) * dpi + 127) / 254);
}

}  // namespace orvan::twain
