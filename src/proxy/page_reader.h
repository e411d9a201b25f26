// The page a source is scanning, read from its row stream as the transfer
// asks: in strips for a memory transfer, in DIB rows for a native one.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sources/source.h"

namespace orvan::refproxy {

class PageReader {
public:
    void Begin(Source* source, const PageShape& shape);
    void Clear();
    bool Started() const { return source_ != nullptr; }
    const PageShape& Shape() const { return shape_; }
    // Rows handed out so far (memory transfer).
    std::uint32_t RowsDone() const { return rowsDone_; }

    // The next strip of at most maxBytes (at least one row): its rows, and
    // *last when it ends the page. TWCC_SUCCESS or why the read failed.
    // Once *stop is set (from another thread) no further Source::Read is
    // made: the strip is then what was read so far, to be given back.
    std::uint16_t NextStrip(std::uint32_t maxBytes, std::vector<std::uint8_t>* rows, std::uint32_t* rowCount,
                            bool* last, const std::atomic<bool>* stop = nullptr);
    // Takes back the last strip's rows (count of them, nothing read since):
    // the next strip starts with them again.
    void Unread(std::uint32_t rows);
    // Up to rows rows of the page into out as DIB rows (BGR pixels, each
    // padded with zeros to stride bytes), top row first: *got tells how
    // many; fewer where the page ends, or once the monotonic clock passes
    // until (microseconds; 0: no limit) with at least one row made, so that
    // a slow device's rows need not wait for a whole piece. For a page of
    // known height, or one that has been gathered (Gather).
    std::uint16_t ReadDibRows(std::uint32_t rows, std::uint32_t stride, std::uint8_t* out, std::uint32_t* got,
                              std::uint64_t until = 0);
    // Reads a page of unknown length to its end; *height: its whole rows.
    // TWCC_LOWMEMORY once more than limit bytes of rows came.
    std::uint16_t Gather(std::uint64_t limit, std::uint32_t* height);

private:
    // Reads until want bytes are buffered or the page ends, or (until not 0)
    // the clock passed until with a whole row buffered.
    std::uint16_t Fill(std::size_t want, std::uint64_t until = 0, const std::atomic<bool>* stop = nullptr);
    std::size_t Buffered() const { return buffer_.size() - consumed_; }
    // One packed row of the stream as a DIB row (BGR for colour).
    void DibRow(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t stride) const;

    Source* source_ = nullptr;
    PageShape shape_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
    std::uint32_t rowsDone_ = 0;
};

}  // namespace orvan::refproxy
