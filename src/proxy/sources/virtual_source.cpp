#include "virtual_source.h"

#include <cstring>
#include <new>

#include "pages/page_generator.h"
#include "protocol/twain_data.h"

namespace orvan::refproxy {

using namespace twain;

VirtualSource::VirtualSource(std::uint32_t defaultSeed, std::uint32_t* nextPage)
    : caps_(defaultSeed), nextPage_(nextPage) {}

GeneratedPage VirtualSource::CurrentPage() const {
    GeneratedPage s;
    s.xDpi = caps_.XResolution();
    s.yDpi = caps_.YResolution();
    s.width = PixelsAcross(caps_.PhysicalWidth(), s.xDpi);
    s.height = PixelsAcross(caps_.PhysicalHeight(), s.yDpi);
    s.bitsPerPixel = caps_.BitsPerPixel();
    s.seed = caps_.Seed();
    s.page = *nextPage_;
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
    out->right = FixFromRatio(caps_.PhysicalWidth(), 254);
    out->bottom = FixFromRatio(caps_.PhysicalHeight(), 254);
    return TWCC_SUCCESS;
}

std::uint16_t VirtualSource::SetFrame(const Frame& frame, bool* rounded) {
    // The page is always the whole paper; a paper size sets it.
    *rounded = false;
    Frame whole;
    GetFrame(&whole);
    const bool same = frame.left == whole.left && frame.top == whole.top && frame.right == whole.right &&
                      frame.bottom == whole.bottom;
    return same ? TWCC_SUCCESS : TWCC_BADVALUE;
}

std::uint16_t VirtualSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    spec_ = CurrentPage();
    const std::uint32_t size = DibSize(spec_);
    if (size == 0) return TWCC_BUMMER;
    std::vector<std::uint8_t> dib;
    try {
        dib.resize(size);
    } catch (const std::bad_alloc&) {
        return TWCC_LOWMEMORY;
    }
    GeneratePage(spec_, dib.data(), dib.size());
    dib_ = std::move(dib);
    row_ = column_ = 0;
    shape->pixelType = spec_.bitsPerPixel == 8 ? TWPT_GRAY : TWPT_RGB;
    shape->bitsPerPixel = spec_.bitsPerPixel;
    shape->width = spec_.width;
    shape->height = static_cast<std::int32_t>(spec_.height);
    shape->xDpi = spec_.xDpi;
    shape->yDpi = spec_.yDpi;
    shape->page = spec_.page;
    shape->seed = spec_.seed;
    return TWCC_SUCCESS;
}

ReadStatus VirtualSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t*) {
    // The DIB's rows, bottom-up and BGR, as the stream's top-down RGB rows.
    *got = 0;
    const std::uint32_t bytesPerPixel = spec_.bitsPerPixel / 8;
    const std::uint32_t rowBytes = spec_.width * bytesPerPixel;
    const std::uint32_t dibRow = DibRowBytes(spec_.width, spec_.bitsPerPixel);
    const std::size_t pixels = BIH_BYTES + (spec_.bitsPerPixel == 8 ? 1024u : 0u);
    while (row_ < spec_.height && *got + bytesPerPixel <= max) {
        const std::uint8_t* src =
            dib_.data() + pixels + std::size_t{spec_.height - 1 - row_} * dibRow + column_ * std::size_t{bytesPerPixel};
        if (bytesPerPixel == 3) {
            buffer[*got] = src[2];
            buffer[*got + 1] = src[1];
            buffer[*got + 2] = src[0];
        } else {
            buffer[*got] = src[0];
        }
        *got += bytesPerPixel;
        column_ += 1;
        if (column_ * bytesPerPixel == rowBytes) {
            column_ = 0;
            ++row_;
        }
    }
    return row_ == spec_.height ? ReadStatus::EndOfPage : ReadStatus::Data;
}

void VirtualSource::EndPage(bool) {
    dib_.clear();
    dib_.shrink_to_fit();
    ++*nextPage_;
}

std::vector<SourceIdentity> VirtualBackend::Devices() {
    return {{SOURCE_PRODUCT_NAME, "Orvan", "Virtual Scanner", "1.0"}};
}

std::unique_ptr<Source> VirtualBackend::Open(const std::string& productName, std::uint16_t* cc) {
    if (productName != SOURCE_PRODUCT_NAME) {
        *cc = TWCC_NODS;
        return nullptr;
    }
    return std::make_unique<VirtualSource>(seed_, &nextPage_);
}

}  // namespace orvan::refproxy
