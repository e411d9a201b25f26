/*
 * Turns one received page into a verdict and, when asked, a file. CheckReceivedPage unpacks what
 * travelled, be it one native answer, a streamed page or a series of strips, into a raster. It
 * then judges that raster by its size alone, against a page generated again here, or against a
 * second scan by scanimage. A step that fails on the way ends the check early with the fields
 * filled so far.
 */
#include "page_check.h"

#include <cstdio>
#include <cstring>

#include "bmp_file.h"
#include "server/streamed_page.h"
#include "server/transfer_restore.h"
#include "pages/page_generator.h"
#include "png_file.h"
#include "protocol/twain_data.h"
#include "scanimage_check.h"

namespace orvan::host {

using namespace orvan::twain;

namespace {
// A DIB of a raster (bottom-up, BGR, padded; 1 bit black first), for the
// .bmp file of a page that came in strips.
Bytes DibOf(const Raster& r, std::uint32_t xDpi, std::uint32_t yDpi) {
    const std::uint32_t stride = DibStride(r.width, r.bitsPerPixel);
    // A raster row has no padding, so it is counted apart from the stride: 10 pixels of 1 bit take
    // (10 + 7) / 8 = 2 bytes. The product is made in 64 bits so that a large width cannot wrap it.
    const std::uint32_t row = static_cast<std::uint32_t>((std::uint64_t{r.width} * r.bitsPerPixel + 7) / 8);
    const std::size_t head = DibHeadSize(r.bitsPerPixel);
    Bytes d(head + std::size_t{stride} * r.height, 0);
    WriteDibHead(d.data(), r.width, r.height, r.bitsPerPixel, xDpi, yDpi);
    // Stops at the last whole row when the raster holds less than its height says; the rows not
    // reached stay zero.
    for (std::uint32_t y = 0; y < r.height && std::size_t{row} * (y + 1) <= r.data.size(); ++y) {
        const std::uint8_t* src = r.data.data() + std::size_t{row} * y;
        std::uint8_t* dst = d.data() + head + std::size_t{stride} * (r.height - 1 - y);
        for (std::uint32_t x = 0; x < row; ++x) {
            // Reverses the three bytes of each pixel: for x = 3, 4, 5 the source index is 5, 4, 3.
            // One-bit rows are inverted and other depths copied as they are.
            if (r.bitsPerPixel == 24)
                dst[x] = src[x - x % 3 + 2 - x % 3];
            else
                dst[x] = r.bitsPerPixel == 1 ? static_cast<std::uint8_t>(~src[x]) : src[x];
        }
    }
    return d;
}

// The page as a file in the chosen format: its path, or "(why not)".
std::string WritePage(const ReceivedPage& p, const Bytes& dib) {
    const bool png = p.options.format == PageFormat::Png;
    char name[96];
    std::snprintf(name, sizeof name, "/session%u-page%u.%s", p.subchannel, p.number, png ? "png" : "bmp");
    const std::string path = p.options.outDir + name;
    std::string error;
    const bool written = png ? WritePngFile(path, dib, &error) : WriteBmpFile(path, dib, &error);
    return written ? path : "(" + error + ")";
}

// The page must be the very one the source made: made again here from the
// same seed and page number, it must match pixel for pixel. A DIB that is
// the regenerated one byte for byte needs no conversion to tell.
bool CheckRegenerated(const ReceivedPage& p, const Raster& page, const std::uint8_t* dib, std::uint32_t dibSize) {
    GeneratedPage shape;
    shape.width = p.width;
    shape.height = p.height;
    shape.bitsPerPixel = static_cast<std::uint16_t>(p.bitsPerPixel);
    shape.xDpi = p.xDpi;
    shape.yDpi = p.yDpi;
    shape.seed = p.seed;
    shape.page = p.number;
    shape.kind = p.options.page;
    Bytes expected(DibSize(shape));
    if (expected.empty() || !GeneratePage(shape, expected.data(), expected.size())) return false;
    if (dib && dibSize == expected.size() && std::memcmp(dib, expected.data(), dibSize) == 0) return true;
    Raster want;
    // Strips, which have no DIB, and a DIB that differs in some byte are decided by their rasters.
    return RasterFromDib(expected.data(), static_cast<std::uint32_t>(expected.size()), &want) &&
           want.width == page.width && want.height == page.height && want.bitsPerPixel == page.bitsPerPixel &&
           want.data == page.data;
}

bool CheckWithScanimage(const ReceivedPage& p, const Raster& page, std::string* note) {
    ScanimageScan s;
    s.device = p.source;
    s.pixelType = p.options.pixelType;
    s.dpi = p.options.dpi;
    s.paper = p.options.paper;
    s.options = p.options.saneOptions;
    s.feeder = p.options.feeder;
    s.page = p.number;
    s.workDir = p.options.outDir;
    Raster want;
    std::string error;
    // A scan that fails counts as a mismatch, with the reason in the note and not in the page's
    // failure text.
    if (!RunScanimage(s, &want, &error)) {
        *note = "scanimage: " + error;
        return false;
    }
    return SameRaster(page, want);
}
}  // namespace

PageResult CheckReceivedPage(const ReceivedPage& p, std::string* note) {
    note->clear();
    PageResult r;
    r.subchannel = p.subchannel;
    r.page = p.number;
    r.source = p.source;
    r.check = p.options.check;
    r.startedAt = p.startedAt;
    r.streamedFrom = p.streamedFrom;
    r.endedAt = p.endedAt;
    // A compressed page is restored first; the rest reads it as if it had
    // come plain.
    const std::string unreadable = "page " + std::to_string(p.number) + " did not decompress: ";
    // The bytes of such a page were not kept, so the result is copied from what was found on
    // arrival. It is reported as a digest check whatever check was asked for, and no file is
    // written.
    if (p.checkedOnArrival) {
        r.check = PageCheck::Digest;
        r.failure = p.arrivalFailure;
        r.bytes = p.arrivalBytes;
        r.digestOk = r.contentOk = p.arrivalDigestOk;
        r.width = p.width;
        r.height = p.height;
        r.bitsPerPixel = p.bitsPerPixel;
        return r;
    }
    // Declared outside the branches because page, and dib when the answer was restored, point into
    // them until the file is written.
    Raster strips, dibRaster;
    Bytes plain;  // the native answer restored
    const Raster* page = &strips;
    const std::uint8_t* dib = nullptr;
    std::uint32_t dibSize = 0;
    if (p.native) {
        bool restored = false, streamOk = false;
        std::string why;
        // The size is tested first, so that the encoding is not read past the end of a short
        // answer.
        const bool streamed =
            p.answer.size() >= XFER_ANSWER_HEAD_SIZE && LoadU16(&p.answer[OFF_XFER_ENCODING]) == XFER_STREAMED;
        if (streamed) {
            bool inflateFailed = false;
            if (!server::JoinStreamedPage(p.answer, p.pageData, &plain, &streamOk, &inflateFailed, &why)) {
                r.failure =
                    (inflateFailed ? unreadable : "page " + std::to_string(p.number) + " did not arrive whole: ") + why;
                return r;
            }
            restored = true;
        } else if (!server::RestoreTransferAnswer(p.answer, false, &plain, &restored, &why)) {
            r.failure = unreadable + why;
            return r;
        }
        const Bytes& a = restored ? plain : p.answer;
        if (a.size() < XFER_ANSWER_HEAD_SIZE) return r;
        dibSize = LoadU32(&a[OFF_XFER_DIB_SIZE]);
        // The size must match exactly: missing or surplus bytes end the check here, without a
        // failure text.
        if (a.size() != XFER_ANSWER_HEAD_SIZE + std::size_t{dibSize}) return r;
        dib = a.data() + OFF_XFER_DIB;
        // The digest is stored as two 32-bit halves, low one first: 1 followed by 2 makes
        // 0x200000001.
        const std::uint64_t digest =
            LoadU32(&a[OFF_XFER_DIGEST]) | (std::uint64_t{LoadU32(&a[OFF_XFER_DIGEST + 4])} << 32);
        r.bytes = dibSize;
        // A streamed page's digest is of the bytes as they travelled.
        r.digestOk = streamed ? streamOk : Fnv1a64(dib, dibSize) == digest;
        if (!RasterFromDib(dib, dibSize, &dibRaster)) return r;
        page = &dibRaster;
    } else {
        // Each strip is restored on its own and appended in the order kept; the first that fails
        // ends the check.
        for (const Bytes& answer : p.stripAnswers) {
            Bytes strip;
            bool restored = false;
            std::string why;
            if (!server::RestoreTransferAnswer(answer, true, &strip, &restored, &why)) {
                r.failure = unreadable + why;
                return r;
            }
            if (!AppendStrip(restored ? strip : answer, static_cast<std::uint16_t>(p.bitsPerPixel), &strips)) return r;
        }
        r.bytes = strips.data.size();
        // No digest is computed for strips here, so the flag tells nothing about them.
        r.digestOk = true;
    }
    r.width = page->width;
    r.height = page->height;
    r.bitsPerPixel = page->bitsPerPixel;
    switch (p.options.check) {
    case PageCheck::Regenerated: r.contentOk = CheckRegenerated(p, *page, dib, dibSize); break;
    case PageCheck::Scanimage: r.contentOk = CheckWithScanimage(p, *page, note); break;
    case PageCheck::None:
    // Without a comparison, a page passes once it has a width and a height.
    case PageCheck::Digest: r.contentOk = page->width > 0 && page->height > 0; break;
    }
    // Written whatever the check found. A native page keeps the DIB it came with, while strips
    // have one built from their raster.
    if (p.options.writeFiles) r.file = WritePage(p, dib ? Bytes(dib, dib + dibSize) : DibOf(*page, p.xDpi, p.yDpi));
    return r;
}

}  // namespace orvan::host
