#include "page_reader.h"

#include <cstring>
#include <new>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {

using namespace twain;

namespace {
// The most one Source::Read is asked for at a time.
constexpr std::uint32_t kReadPiece = 256 * 1024;
}  // namespace

void PageReader::Begin(Source* source, const PageShape& shape) {
    Clear();
    source_ = source;
    shape_ = shape;
}

void PageReader::Clear() {
    source_ = nullptr;
    buffer_.clear();
    buffer_.shrink_to_fit();
    consumed_ = 0;
    ended_ = false;
    rowsDone_ = 0;
}

std::uint16_t PageReader::Fill(std::size_t want) {
    while (!ended_ && Buffered() < want) {
        if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
            consumed_ = 0;
        }
        // A whole piece, not just what is missing: a source hands out whole
        // pixels at least, and the rest stays buffered for the next strip.
        const std::uint32_t piece = kReadPiece;
        const std::size_t at = buffer_.size();
        try {
            buffer_.resize(at + piece);
        } catch (const std::bad_alloc&) {
            return TWCC_LOWMEMORY;
        }
        std::uint32_t got = 0;
        std::uint16_t cc = TWCC_OPERATIONERROR;
        ReadStatus st = source_->Read(buffer_.data() + at, piece, &got, &cc);
        buffer_.resize(at + (got <= piece ? got : 0));
        if (st == ReadStatus::Failed) return cc == TWCC_SUCCESS ? std::uint16_t{TWCC_OPERATIONERROR} : cc;
        if (st == ReadStatus::Cancelled) return CC_PAGE_CANCELLED;
        if (st == ReadStatus::EndOfPage) ended_ = true;
    }
    return TWCC_SUCCESS;
}

std::uint16_t PageReader::NextStrip(std::uint32_t maxBytes, std::vector<std::uint8_t>* rows, std::uint32_t* rowCount,
                                    bool* last) {
    const std::uint32_t rowBytes = shape_.RowBytes();
    std::uint32_t want = rowBytes == 0 ? 1 : maxBytes / rowBytes;
    if (want == 0) want = 1;
    if (shape_.height >= 0) {
        const std::uint32_t left = static_cast<std::uint32_t>(shape_.height) - rowsDone_;
        if (want > left) want = left;
    }
    // One byte more than the strip tells whether the page goes on.
    std::uint16_t cc = Fill(std::size_t{want} * rowBytes + 1);
    if (cc != TWCC_SUCCESS) return cc;
    std::uint32_t n = static_cast<std::uint32_t>(rowBytes == 0 ? 0 : Buffered() / rowBytes);
    if (n > want) n = want;
    try {
        rows->assign(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + std::size_t{n} * rowBytes));
    } catch (const std::bad_alloc&) {
        return TWCC_LOWMEMORY;
    }
    consumed_ += std::size_t{n} * rowBytes;
    rowsDone_ += n;
    const bool heightReached = shape_.height >= 0 && rowsDone_ >= static_cast<std::uint32_t>(shape_.height);
    // A device that ends early, or one that cannot tell its height, ends the
    // page where its stream ends; a part row is dropped.
    *last = heightReached || (ended_ && Buffered() < rowBytes);
    *rowCount = n;
    return TWCC_SUCCESS;
}

void PageReader::Unread(std::uint32_t rows) {
    const std::size_t bytes = std::size_t{rows} * shape_.RowBytes();
    if (rows > rowsDone_ || bytes > consumed_) return;
    consumed_ -= bytes;
    rowsDone_ -= rows;
}

std::uint16_t PageReader::ReadDib(std::vector<std::uint8_t>* dib) {
    dib->clear();
    const std::uint32_t rowBytes = shape_.RowBytes();
    std::size_t whole =
        shape_.height >= 0 ? std::size_t{rowBytes} * static_cast<std::uint32_t>(shape_.height) + 1 : SIZE_MAX;
    std::uint16_t cc = Fill(whole);
    if (cc != TWCC_SUCCESS) return cc;
    std::uint32_t height = rowBytes == 0 ? 0 : static_cast<std::uint32_t>(Buffered() / rowBytes);
    if (shape_.height >= 0 && height > static_cast<std::uint32_t>(shape_.height))
        height = static_cast<std::uint32_t>(shape_.height);
    const std::uint32_t stride = DibStride(shape_.width, shape_.bitsPerPixel);
    const std::uint64_t size = DibHeadSize(shape_.bitsPerPixel) + std::uint64_t{stride} * height;
    if (height == 0 || size > 0x7FFFFFFFu) return TWCC_BUMMER;
    try {
        dib->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return TWCC_LOWMEMORY;
    }
    std::uint8_t* out = dib->data();
    const std::uint32_t head = WriteDibHead(out, shape_.width, height, shape_.bitsPerPixel, shape_.xDpi, shape_.yDpi);
    const std::uint8_t* in = buffer_.data() + consumed_;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = in + std::size_t{y} * rowBytes;
        std::uint8_t* dst = out + head + std::size_t{height - 1 - y} * stride;
        if (shape_.bitsPerPixel == 24) {
            for (std::uint32_t x = 0; x < shape_.width; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        } else {
            std::memcpy(dst, src, rowBytes);
        }
    }
    // The rows stay buffered: a transfer whose answer found no memory can
    // be tried again.
    rowsDone_ = height;
    return TWCC_SUCCESS;
}

}  // namespace orvan::refproxy
