/*
 * Plays a scanner by handing out generated pages. StartPage fixes a page from the settings in
 * caps_ and prepares a maker of rows; repeated Read calls stream those rows until EndOfPage, and
 * EndPage drops them and moves the page number on. That number lives in the back-end and is shared
 * through nextPage_ by the sources it opens, so the back-end must outlive them.
 */
#include "virtual_source.h"

#include <cstring>
#include <new>

#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"

namespace orvan::refproxy {

using namespace twain;

VirtualSource::VirtualSource(std::uint32_t defaultSeed, PageKind kind, std::uint32_t* nextPage,
                             const VirtualResolutions& resolutions)
    : caps_(defaultSeed, resolutions), kind_(kind), nextPage_(nextPage) {}

GeneratedPage VirtualSource::CurrentPage() const {
    GeneratedPage s;
    s.xDpi = caps_.XResolution();
    s.yDpi = caps_.YResolution();
    s.width = PixelsAcross(caps_.PhysicalWidth(), s.xDpi);
    s.height = PixelsAcross(caps_.PhysicalHeight(), s.yDpi);
    s.bitsPerPixel = caps_.BitsPerPixel();
    s.seed = caps_.Seed();
    s.page = *nextPage_;
    s.kind = kind_;
    return s;
}

std::uint16_t VirtualSource::Set(const Capability& value, bool* rounded) {
    *rounded = false;
    const CapItem* item = CurrentItem(value);
    if (!item) return TWCC_BADVALUE;
    return caps_.Set(value.cap, item->number);
}

std::uint16_t VirtualSource::GetFrame(Frame* out) {
    // The whole paper: tenths of a millimetre to inches.
    out->left = out->top = 0;
    // An inch is 254 tenths of a millimetre, so a paper 2100 wide comes out at about 8.27.
    out->right = FixFromRatio(caps_.PhysicalWidth(), 254);
    out->bottom = FixFromRatio(caps_.PhysicalHeight(), 254);
    return TWCC_SUCCESS;
}

std::uint16_t VirtualSource::SetFrame(const Frame& frame, bool* rounded) {
    // The page is always the whole paper; a paper size sets it.
    *rounded = false;
    Frame whole;
    GetFrame(&whole);
    // The match is exact: a caller can put back what GetFrame gave it, but a frame off by the
    // smallest fraction is refused, not rounded.
    const bool same = frame.left == whole.left && frame.top == whole.top && frame.right == whole.right &&
                      frame.bottom == whole.bottom;
    return same ? TWCC_SUCCESS : TWCC_BADVALUE;
}

std::uint16_t VirtualSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    const GeneratedPage page = CurrentPage();
    if (DibSize(page) == 0) return TWCC_BUMMER;
    // Only the layout is made here; rows are made as the stream reaches
    // them, so the first strip is out long before the page is made.
    try {
        rows_ = std::make_unique<PageRows>(page);
        rowBytes_.assign(DibRowBytes(page.width, page.bitsPerPixel), 0);
    } catch (const std::bad_alloc&) {
        // The row buffer can fail after rows_ was made; dropping rows_ keeps Read answering
        // TWCC_SEQERROR instead of running on half a set-up.
        rows_.reset();
        return TWCC_LOWMEMORY;
    }
    // No row is made yet. A value left from a one-row page would be 0, and Read would then send
    // the zeroed buffer as row 0.
    made_ = UINT32_MAX;
    row_ = column_ = 0;
    shape->pixelType = page.bitsPerPixel == 8 ? TWPT_GRAY : TWPT_RGB;
    shape->bitsPerPixel = page.bitsPerPixel;
    shape->width = page.width;
    shape->height = static_cast<std::int32_t>(page.height);
    shape->xDpi = page.xDpi;
    shape->yDpi = page.yDpi;
    shape->page = page.page;
    shape->seed = page.seed;
    return TWCC_SUCCESS;
}

ReadStatus VirtualSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    // The DIB's rows, BGR, as the stream's top-down RGB rows.
    *got = 0;
    if (!rows_) {
        *cc = TWCC_SEQERROR;
        return ReadStatus::Failed;
    }
    const GeneratedPage& page = rows_->Shape();
    const std::uint32_t bytesPerPixel = page.bitsPerPixel / 8;
    // A call may stop inside a row, and column_ carries the place over. With 100 RGB pixels a row
    // and max 400, the first call gives row 0 (300 bytes) and 33 pixels of row 1, so got is 399;
    // the next call goes on at column 33 without making row 1 again.
    while (row_ < page.height && *got + bytesPerPixel <= max) {
        if (made_ != row_) {
            rows_->Row(row_, rowBytes_.data());
            made_ = row_;
        }
        std::uint32_t n = (max - *got) / bytesPerPixel;
        if (n > page.width - column_) n = page.width - column_;
        const std::uint8_t* src = rowBytes_.data() + std::size_t{column_} * bytesPerPixel;
        std::uint8_t* dst = buffer + *got;
        if (bytesPerPixel == 3) {
            for (std::uint32_t i = 0; i < n; ++i) {
                dst[3 * i] = src[3 * i + 2];
                dst[3 * i + 1] = src[3 * i + 1];
                dst[3 * i + 2] = src[3 * i];
            }
        } else {
            std::memcpy(dst, src, n);
        }
        *got += n * bytesPerPixel;
        column_ += n;
        if (column_ == page.width) {
            column_ = 0;
            ++row_;
        }
    }
    // The last rows and EndOfPage can come from the same call, so got counts even then.
    return row_ == page.height ? ReadStatus::EndOfPage : ReadStatus::Data;
}

// The number moves on for an abandoned page too, so the next page does not repeat it.
void VirtualSource::EndPage(bool) {
    rows_.reset();
    rowBytes_.clear();
    rowBytes_.shrink_to_fit();
    ++*nextPage_;
}

std::vector<SourceIdentity> VirtualBackend::Devices() {
    std::vector<SourceIdentity> devices{{SOURCE_PRODUCT_NAME, "Orvan", "Virtual Scanner", "1.0"}};
    if (second_) devices.push_back({SECOND_SOURCE_PRODUCT_NAME, "Orvan", "Virtual Scanner", "1.0"});
    return devices;
}

std::unique_ptr<Source> VirtualBackend::Open(const std::string& productName, std::uint16_t* cc) {
    if (productName == SOURCE_PRODUCT_NAME)
        return std::make_unique<VirtualSource>(seed_, kind_, &nextPage_, resolutions_);
    if (second_ && productName == SECOND_SOURCE_PRODUCT_NAME)
        return std::make_unique<VirtualSource>(seed_, secondKind_, &nextPage_, resolutions_);
    *cc = TWCC_NODS;
    return nullptr;
}

}  // namespace orvan::refproxy
