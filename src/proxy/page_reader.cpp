#include "page_reader.h"

#include <cstring>
#include <new>

#include "platform/platform.h"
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

std::uint16_t PageReader::Fill(std::size_t want, std::uint64_t until, const std::atomic<bool>* stop) {
    while (!ended_ && Buffered() < want) {
        if (stop && stop->load()) break;
        if (until != 0 && Buffered() >= shape_.RowBytes() && platform::MonotonicMicros() >= until) break;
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
                                    bool* last, const std::atomic<bool>* stop) {
    const std::uint32_t rowBytes = shape_.RowBytes();
    std::uint32_t want = rowBytes == 0 ? 1 : maxBytes / rowBytes;
    if (want == 0) want = 1;
    if (shape_.height >= 0) {
        const std::uint32_t left = static_cast<std::uint32_t>(shape_.height) - rowsDone_;
        if (want > left) want = left;
    }
    // One byte more than the strip tells whether the page goes on.
    std::uint16_t cc = Fill(std::size_t{want} * rowBytes + 1, 0, stop);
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
    // Ignored when the rows are no longer in the buffer or were not handed out.
    if (rows > rowsDone_ || bytes > consumed_) return;
    consumed_ -= bytes;
    rowsDone_ -= rows;
}

void PageReader::DibRow(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t stride) const {
    const std::uint32_t rowBytes = shape_.RowBytes();
    if (shape_.bitsPerPixel == 24) {
        for (std::uint32_t x = 0; x < shape_.width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    } else {
        std::memcpy(dst, src, rowBytes);
    }
    if (stride > rowBytes) std::memset(dst + rowBytes, 0, stride - rowBytes);
}

std::uint16_t PageReader::Gather(std::uint64_t limit, std::uint32_t* height) {
    *height = 0;
    const std::uint16_t cc = Fill(limit < SIZE_MAX ? static_cast<std::size_t>(limit) + 1 : SIZE_MAX);
    if (cc != TWCC_SUCCESS) return cc;
    if (Buffered() > limit) return TWCC_LOWMEMORY;
    const std::uint32_t rowBytes = shape_.RowBytes();
    const std::size_t rows = rowBytes == 0 ? 0 : Buffered() / rowBytes;
    *height = rows > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<std::uint32_t>(rows);
    return TWCC_SUCCESS;
}

std::uint16_t PageReader::ReadDibRows(std::uint32_t rows, std::uint32_t stride, std::uint8_t* out, std::uint32_t* got,
                                      std::uint64_t until) {
    *got = 0;
    const std::uint32_t rowBytes = shape_.RowBytes();
    if (rowBytes == 0) return TWCC_SUCCESS;
    while (*got < rows) {
        // In pieces, so that the rows buffered stay a bound however many
        // are asked for.
        std::uint32_t want = rows - *got;
        const std::uint32_t perPiece = kReadPiece / rowBytes > 0 ? kReadPiece / rowBytes : 1;
        if (want > perPiece) want = perPiece;
        const std::uint16_t cc = Fill(std::size_t{want} * rowBytes, until);
        if (cc != TWCC_SUCCESS) return cc;
        std::uint32_t n = static_cast<std::uint32_t>(Buffered() / rowBytes);
        if (n > want) n = want;
        if (n == 0) break;  // the page ended
        for (std::uint32_t y = 0; y < n; ++y)
            DibRow(buffer_.data() + consumed_ + std::size_t{y} * rowBytes, out + std::size_t{*got + y} * stride,
                   stride);
        consumed_ += std::size_t{n} * rowBytes;
        rowsDone_ += n;
        *got += n;
        if (until != 0 && platform::MonotonicMicros() >= until) break;
    }
    return TWCC_SUCCESS;
}

}  // namespace orvan::refproxy
