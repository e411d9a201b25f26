/*
 * Turns the byte stream of sane_read into whole rows of 1-bit or 8-bit samples. Start begins a
 * page and settles its format; Read then hands out rows until it returns Eof, after which a new
 * Start is needed. In a single-pass scan, ReadFrameData appends raw bytes to pending_ and TakeRows
 * moves complete rows, converted, to ready_, from which Read copies. A three-pass scan instead
 * reads its colour planes in full on the first Read and interleaves them straight into ready_.
 * eof_ refers to the device's data, so rows may still be waiting in ready_ once it is set.
 */
#include "page_reader.h"

#include <algorithm>
#include <cstring>

namespace orvan::refproxy::sane {

namespace {
// One sane_read asks for this much, or a whole row if rows are longer.
constexpr std::size_t kReadChunk = 32 * 1024;

bool IsPlane(SANE_Frame f) { return f == SANE_FRAME_RED || f == SANE_FRAME_GREEN || f == SANE_FRAME_BLUE; }

// 16-bit samples come in the machine's byte order; the high byte is kept.
void AppendRow(const std::uint8_t* row, std::size_t bytes, int depth, std::vector<std::uint8_t>* out) {
    if (depth != 16) {
        out->insert(out->end(), row, row + bytes);
        return;
    }
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::uint16_t sample;
        // memcpy avoids a misaligned access, and the shift works on the value: 0x1234 gives 0x12
        // in either byte order.
        std::memcpy(&sample, row + i, 2);
        out->push_back(static_cast<std::uint8_t>(sample >> 8));
    }
}
// Bits past the last pixel of a line-art row are whatever the device's
// buffer held; they are made white so that a page is the same every time.
void ClearPadding(std::uint8_t* row, std::size_t bytes, int pixels) {
    // For 10 pixels in a 4-byte row, full is 1 and rest is 2: byte 1 is masked with 0xC0, which
    // keeps its two leftmost pixels, and bytes 2 and 3 become 0.
    std::size_t full = std::size_t(pixels) / 8;
    int rest = pixels % 8;
    if (full >= bytes) return;
    std::size_t from = full;
    if (rest != 0) row[from++] &= static_cast<std::uint8_t>(0xFF << (8 - rest));
    for (std::size_t i = from; i < bytes; ++i) row[i] = 0;
}
}  // namespace

// Accepts only layouts the rest of the reader can convert, and writes *out only on success. The
// sizes it lets through are nonzero, which the later divisions by row length depend on.
bool PageReader::Describe(const SANE_Parameters& p, ImageParameters* out) {
    ImageParameters d;
    bool plane = IsPlane(p.format);
    if (p.format == SANE_FRAME_GRAY) {
        d.format = Format::Gray;
    } else if (p.format == SANE_FRAME_RGB || plane) {
        d.format = Format::Rgb;
    } else {
        return false;
    }
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) return false;
    if (p.depth == 1 && d.format != Format::Gray) return false;  // no 1-bit colour
    // A height of -1 means the device doesn't know it in advance; 0 and other negative values are
    // refused.
    if (p.bytes_per_line <= 0 || p.pixels_per_line <= 0 || p.lines == 0 || p.lines < -1) return false;
    if (p.depth == 16 && p.bytes_per_line % 2 != 0) return false;
    d.threePass = plane;
    d.pixelsPerLine = p.pixels_per_line;
    d.lines = p.lines;
    d.deviceDepth = p.depth;
    d.depth = p.depth == 16 ? 8 : p.depth;
    // This is the row length handed out, not the device's. A 16-bit row of 5100 bytes becomes
    // 2550; if it is one plane of three, the interleaved row has 7650.
    d.bytesPerLine = (p.depth == 16 ? p.bytes_per_line / 2 : p.bytes_per_line) * (plane ? 3 : 1);
    *out = d;
    return true;
}

void PageReader::Reset() {
    active_ = false;
    eof_ = false;
    pending_.clear();
    ready_.clear();
    readyOffset_ = 0;
    linesTaken_ = 0;
    linesOut_ = 0;
}

Status PageReader::Start(const SaneApi& api, SANE_Handle handle, ImageParameters* params) {
    // Clears what an unfinished earlier page may have left, so that its rows don't turn up in this
    // one.
    Reset();
    api_ = &api;
    handle_ = handle;
    SANE_Status s = api.start(handle);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    active_ = true;
    // Asked after the start because SANE guarantees the parameters of a scan only from then on.
    s = api.get_parameters(handle, &frame_);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    if (!Describe(frame_, &out_)) return Status::Unsupported;
    *params = out_;
    return Status::Good;
}

// With an unknown height this stays false, and only the device's end of data ends the page.
bool PageReader::RowLimitReached() const { return frame_.lines > 0 && linesTaken_ >= frame_.lines; }

// Appends one read to pending_. The end of data is not an error here: it returns Good and sets
// eof_, which callers must test.
Status PageReader::ReadFrameData() {
    std::size_t chunk = std::max(kReadChunk, std::size_t(frame_.bytes_per_line));
    std::size_t old = pending_.size();
    pending_.resize(old + chunk);
    SANE_Int length = 0;
    SANE_Status s = api_->read(handle_, pending_.data() + old, static_cast<SANE_Int>(chunk), &length);
    if (s != SANE_STATUS_GOOD) length = 0;
    // Shrinks the buffer to what arrived: 1000 old bytes and 5000 new ones leave 6000. The clamp
    // keeps a length outside the request from breaking the resize.
    pending_.resize(old + std::size_t(std::clamp<SANE_Int>(length, 0, static_cast<SANE_Int>(chunk))));
    if (s == SANE_STATUS_EOF) eof_ = true;
    if (s != SANE_STATUS_GOOD && s != SANE_STATUS_EOF) return static_cast<Status>(s);
    return Status::Good;
}

void PageReader::TakeRows() {
    std::size_t row = std::size_t(frame_.bytes_per_line);
    std::size_t used = 0;
    // An incomplete row waits for the next read: 2500 bytes with rows of 1000 give two rows and
    // leave 500.
    while (pending_.size() - used >= row && !RowLimitReached()) {
        AppendRow(pending_.data() + used, row, frame_.depth, &ready_);
        // At depth 1 AppendRow copies the row unchanged, so it is exactly the last row bytes of
        // ready_.
        if (frame_.depth == 1) ClearPadding(ready_.data() + ready_.size() - row, row, frame_.pixels_per_line);
        used += row;
        ++linesTaken_;
    }
    // Rows past the announced height are the device's surplus: dropped.
    if (RowLimitReached()) used = pending_.size();
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
}

// The planes may arrive in any order, since each is stored by its colour. Nothing can be
// interleaved before all three are complete, so the whole page is held in memory.
Status PageReader::GatherThreePass() {
    std::vector<std::uint8_t> planes[3];
    bool seen[3] = {false, false, false};
    const SANE_Parameters first = frame_;
    for (int frame = 0;; ++frame) {
        // SANE numbers red, green and blue consecutively, so the difference is 0, 1 or 2.
        auto& plane = planes[frame_.format - SANE_FRAME_RED];
        seen[frame_.format - SANE_FRAME_RED] = true;
        while (!eof_) {
            Status s = ReadFrameData();
            if (s != Status::Good) return s;
        }
        std::size_t whole = pending_.size() / std::size_t(frame_.bytes_per_line);
        if (frame_.lines > 0) whole = std::min(whole, std::size_t(frame_.lines));
        pending_.resize(whole * std::size_t(frame_.bytes_per_line));
        plane.swap(pending_);
        // After the swap pending_ holds the plane's former contents, which are not empty if a
        // colour came twice; they must not mix with the next frame.
        pending_.clear();
        if (frame_.last_frame || frame == 2) break;
        SANE_Status s = api_->start(handle_);
        if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
        s = api_->get_parameters(handle_, &frame_);
        if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
        // Every plane must be of the first one's shape to be interleaved.
        if (!IsPlane(frame_.format) || frame_.bytes_per_line != first.bytes_per_line || frame_.depth != first.depth) {
            return Status::IoError;
        }
        // Without this the read loop would skip the next frame.
        eof_ = false;
    }
    if (!seen[0] || !seen[1] || !seen[2]) return Status::IoError;
    std::size_t row = std::size_t(first.bytes_per_line);
    // The shortest plane sets the height: 100, 100 and 98 rows give 98.
    std::size_t rows = std::min({planes[0].size(), planes[1].size(), planes[2].size()}) / row;
    std::size_t step = first.depth == 16 ? 2 : 1;
    std::size_t samples = row / step;
    ready_.resize(rows * samples * 3);
    std::uint8_t* out = ready_.data();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < samples; ++i) {
            for (int c = 0; c < 3; ++c) {
                const std::uint8_t* in = planes[c].data() + r * row + i * step;
                if (step == 2) {
                    std::uint16_t sample;
                    std::memcpy(&sample, in, 2);
                    *out++ = static_cast<std::uint8_t>(sample >> 8);
                } else {
                    *out++ = *in;
                }
            }
        }
    }
    frame_ = first;
    linesTaken_ = static_cast<int>(rows);
    eof_ = true;
    return Status::Good;
}

Status PageReader::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    if (!active_) return Status::Inval;
    std::size_t row = std::size_t(out_.bytesPerLine);
    if (capacity < row) return Status::Inval;
    // eof_ is still false only before the planes are gathered; afterwards it stays set, and Read
    // serves from ready_ alone.
    if (out_.threePass && !eof_) {
        Status s = GatherThreePass();
        if (s != Status::Good) return s;
    }
    // Past the announced height the frame is still read to its end, so that
    // the device is ready for the next page.
    while (ready_.size() - readyOffset_ < row && !eof_) {
        Status s = ReadFrameData();
        if (s != Status::Good) return s;
        TakeRows();
    }
    // Only whole rows are handed out: with 10 ready and room for 3.5, 3 are copied.
    std::size_t rows = std::min((ready_.size() - readyOffset_) / row, capacity / row);
    // The buffer holds at least one row, so zero means the data has run out. A further Read
    // returns Inval.
    if (rows == 0) {
        active_ = false;  // the page is complete
        return Status::Eof;
    }
    std::memcpy(buffer, ready_.data() + readyOffset_, rows * row);
    readyOffset_ += rows * row;
    linesOut_ += static_cast<int>(rows);
    if (readyOffset_ == ready_.size()) {
        ready_.clear();
        // Used rows are dropped only once they exceed half the buffer, so fewer bytes are moved
        // than were handed out: at offset 6000 of 10000, 4000 move.
        readyOffset_ = 0;
    } else if (readyOffset_ > ready_.size() / 2) {
        ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(readyOffset_));
        readyOffset_ = 0;
    }
    *got = rows * row;
    return Status::Good;
}

}  // namespace orvan::refproxy::sane
