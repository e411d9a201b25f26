#include "page_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "protocol/byte_order.h"

namespace orvan::refproxy::sane {

namespace {
// One sane_read asks for this much, or a whole row if rows are longer.
constexpr std::size_t kReadChunk = 32 * 1024;
// A sane_read that answers at once with nothing is waited on this long
// before the next one, so that such a device costs no CPU while the stall
// bound runs.
constexpr std::uint32_t kEmptyReadPauseMs = 2;

bool IsPlane(SANE_Frame f) { return f == SANE_FRAME_RED || f == SANE_FRAME_GREEN || f == SANE_FRAME_BLUE; }

std::uint64_t NowMicros() { return platform::MonotonicMicros(); }

// SANE gives 16-bit samples in the machine's byte order; TWAIN's memory
// transfer has them little-endian.
std::uint16_t Sample16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void AppendRow(const std::uint8_t* row, std::size_t bytes, int depth, std::vector<std::uint8_t>* out) {
    const std::size_t at = out->size();
    out->insert(out->end(), row, row + bytes);
    if (depth != 16) return;
    std::uint8_t* o = out->data() + at;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) StoreU16(o + i, Sample16(row + i));
}
// Bits past the last pixel of a line-art row are whatever the device's
// buffer held; they are cleared so that a page is the same every time.
void ClearPadding(std::uint8_t* row, std::size_t bytes, std::int64_t pixels) {
    std::size_t full = std::size_t(pixels / 8);
    int rest = int(pixels % 8);
    if (full >= bytes) return;
    std::size_t from = full;
    if (rest != 0) row[from++] &= static_cast<std::uint8_t>(0xFF << (8 - rest));
    for (std::size_t i = from; i < bytes; ++i) row[i] = 0;
}
}  // namespace

Status PageReader::Describe(const SANE_Parameters& p, const Limits& limits, ImageParameters* out) {
    ImageParameters d;
    const bool plane = IsPlane(p.format);
    if (p.format == SANE_FRAME_GRAY) {
        d.format = Format::Gray;
    } else if (p.format == SANE_FRAME_RGB || plane) {
        d.format = Format::Rgb;
    } else {
        return Status::Unsupported;
    }
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) return Status::Unsupported;
    if (p.depth == 1 && d.format != Format::Gray) return Status::Unsupported;  // no 1-bit colour
    if (p.bytes_per_line <= 0 || p.pixels_per_line <= 0 || p.lines == 0 || p.lines < -1) return Status::Unsupported;
    if (p.depth == 16 && p.bytes_per_line % 2 != 0) return Status::Unsupported;
    // The pixels must fit the bytes the device gives for them: a row is
    // copied by the device's length and cut to the pixels' afterwards.
    const std::uint64_t samples = (d.format == Format::Rgb && !plane) ? 3 : 1;
    const std::uint64_t needed = (std::uint64_t(p.pixels_per_line) * samples * std::uint64_t(p.depth) + 7) / 8;
    if (needed > std::uint64_t(p.bytes_per_line)) return Status::TooLarge;
    const std::uint64_t rowOut = std::uint64_t(p.bytes_per_line) * (plane ? 3 : 1);
    if (rowOut > limits.maxRowBytes || rowOut > 0x7FFFFFFFu) return Status::TooLarge;
    d.threePass = plane;
    d.pixelsPerLine = p.pixels_per_line;
    d.lines = p.lines;
    d.deviceDepth = p.depth;
    d.depth = p.depth;
    d.bytesPerLine = static_cast<int>(rowOut);
    *out = d;
    return Status::Good;
}

void PageReader::Reset() {
    active_ = false;
    eof_ = false;
    pending_.clear();
    ready_.clear();
    readyOffset_ = 0;
    for (auto& p : planes_) p.clear();
    seen_[0] = seen_[1] = seen_[2] = false;
    framesRead_ = 0;
    gathered_ = false;
    linesTaken_ = 0;
    linesOut_ = 0;
}

Status PageReader::CheckPageSize(std::uint64_t bytes) const {
    return bytes > limits_.maxPageBytes ? Status::TooLarge : Status::Good;
}

Status PageReader::Start(const SaneApi& api, SANE_Handle handle, const Limits& limits, ImageParameters* params) {
    Reset();
    api_ = &api;
    handle_ = handle;
    limits_ = limits;
    SANE_Status s = api.start(handle);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    active_ = true;
    s = api.get_parameters(handle, &frame_);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    Status d = Describe(frame_, limits_, &out_);
    if (d != Status::Good) return d;
    // A page known to be over the limit is refused before any of it is read.
    if (out_.lines > 0 && CheckPageSize(std::uint64_t(out_.lines) * std::uint64_t(out_.bytesPerLine)) != Status::Good)
        return Status::TooLarge;
    first_ = frame_;
    lastProgress_ = NowMicros();
    *params = out_;
    return Status::Good;
}

// With an unknown height this stays false, and only the device's end of data ends the page.
bool PageReader::RowLimitReached() const { return frame_.lines > 0 && linesTaken_ >= frame_.lines; }

bool PageReader::SliceOver() const { return NowMicros() - sliceStart_ >= std::uint64_t(limits_.sliceMs) * 1000; }

Status PageReader::ReadFrameData() {
    const std::size_t chunk = std::max(kReadChunk, std::size_t(frame_.bytes_per_line));
    const std::size_t old = pending_.size();
    pending_.resize(old + chunk);
    SANE_Int length = 0;
    SANE_Status s = api_->read(handle_, pending_.data() + old, static_cast<SANE_Int>(chunk), &length);
    if (s != SANE_STATUS_GOOD) length = 0;
    pending_.resize(old + std::size_t(std::clamp<SANE_Int>(length, 0, static_cast<SANE_Int>(chunk))));
    if (s == SANE_STATUS_EOF) eof_ = true;
    if (s != SANE_STATUS_GOOD && s != SANE_STATUS_EOF) return static_cast<Status>(s);
    if (length > 0 || eof_) {
        lastProgress_ = NowMicros();
        return Status::Good;
    }
    // Nothing, and no end: a device that keeps answering so is stalled.
    if (NowMicros() - lastProgress_ >= std::uint64_t(limits_.stallMs) * 1000) return Status::Stalled;
    platform::SleepMillis(kEmptyReadPauseMs);
    return Status::Good;
}

void PageReader::TakeRows() {
    const std::size_t row = std::size_t(frame_.bytes_per_line);
    std::size_t used = 0;
    while (pending_.size() - used >= row && !RowLimitReached()) {
        AppendRow(pending_.data() + used, row, frame_.depth, &ready_);
        if (frame_.depth == 1) ClearPadding(ready_.data() + ready_.size() - row, row, frame_.pixels_per_line);
        used += row;
        ++linesTaken_;
    }
    // Rows past the announced height are the device's surplus: dropped.
    if (RowLimitReached()) used = pending_.size();
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
}

Status PageReader::NextPlane() {
    SANE_Status s = api_->start(handle_);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    s = api_->get_parameters(handle_, &frame_);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    // Every plane must be of the first one's shape to be interleaved.
    if (!IsPlane(frame_.format) || frame_.bytes_per_line != first_.bytes_per_line || frame_.depth != first_.depth)
        return Status::IoError;
    eof_ = false;
    return Status::Good;
}

// Reads the planes of a three-pass page, up to a slice of time per call;
// *complete once all three are in.
Status PageReader::GatherThreePass(bool* complete) {
    *complete = false;
    std::uint64_t held = 0;
    for (const auto& p : planes_) held += p.size();
    for (;;) {
        while (!eof_) {
            if (SliceOver()) return Status::Good;
            Status s = ReadFrameData();
            if (s != Status::Good) return s;
            if (CheckPageSize(held + pending_.size()) != Status::Good) return Status::TooLarge;
        }
        const int colour = frame_.format - SANE_FRAME_RED;
        std::size_t whole = pending_.size() / std::size_t(frame_.bytes_per_line);
        if (frame_.lines > 0) whole = std::min(whole, std::size_t(frame_.lines));
        pending_.resize(whole * std::size_t(frame_.bytes_per_line));
        planes_[colour].swap(pending_);
        pending_.clear();
        held = 0;
        for (const auto& p : planes_) held += p.size();
        seen_[colour] = true;
        ++framesRead_;
        if (frame_.last_frame || framesRead_ == 3) break;
        Status s = NextPlane();
        if (s != Status::Good) return s;
    }
    if (!seen_[0] || !seen_[1] || !seen_[2]) return Status::IoError;
    Interleave();
    *complete = true;
    return Status::Good;
}

void PageReader::Interleave() {
    const std::size_t row = std::size_t(first_.bytes_per_line);
    const std::size_t rows = std::min({planes_[0].size(), planes_[1].size(), planes_[2].size()}) / row;
    const std::size_t step = first_.depth == 16 ? 2 : 1;
    const std::size_t samples = row / step;
    ready_.resize(rows * samples * 3 * step);
    std::uint8_t* out = ready_.data();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < samples; ++i) {
            for (int c = 0; c < 3; ++c) {
                const std::uint8_t* in = planes_[c].data() + r * row + i * step;
                if (step == 2) {
                    StoreU16(out, Sample16(in));
                    out += 2;
                } else {
                    *out++ = *in;
                }
            }
        }
    }
    for (auto& p : planes_) {
        p.clear();
        p.shrink_to_fit();
    }
    frame_ = first_;
    linesTaken_ = static_cast<std::int64_t>(rows);
    gathered_ = true;
    eof_ = true;
}

Status PageReader::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    if (!active_) return Status::Inval;
    sliceStart_ = NowMicros();
    const std::size_t row = std::size_t(out_.bytesPerLine);
    if (capacity < row) return Status::Inval;
    if (out_.threePass && !gathered_) {
        bool complete = false;
        Status s = GatherThreePass(&complete);
        if (s != Status::Good || !complete) return s;
    }
    // Past the announced height the frame is still read to its end, so that
    // the device is ready for the next page.
    while (ready_.size() - readyOffset_ < row && !eof_) {
        if (SliceOver()) return Status::Good;
        Status s = ReadFrameData();
        if (s != Status::Good) return s;
        TakeRows();
        // A page of unknown length is held to the limit as its rows come.
        if (CheckPageSize(std::uint64_t(linesTaken_) * row) != Status::Good || linesTaken_ >= 0x7FFFFFFF)
            return Status::TooLarge;
    }
    const std::size_t rows = std::min((ready_.size() - readyOffset_) / row, capacity / row);
    if (rows == 0) {
        active_ = false;  // the page is complete
        return Status::Eof;
    }
    std::memcpy(buffer, ready_.data() + readyOffset_, rows * row);
    readyOffset_ += rows * row;
    linesOut_ += static_cast<int>(rows);
    if (readyOffset_ == ready_.size()) {
        ready_.clear();
        readyOffset_ = 0;
    } else if (readyOffset_ > ready_.size() / 2) {
        ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(readyOffset_));
        readyOffset_ = 0;
    }
    *got = rows * row;
    return Status::Good;
}

}  // namespace orvan::refproxy::sane
