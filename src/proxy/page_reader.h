// The page a source is scanning, read from its row stream as the transfer
// asks: in strips for a memory transfer, whole for a native one (a DIB).
#pragma once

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
    std::uint16_t NextStrip(std::uint32_t maxBytes, std::vector<std::uint8_t>* rows, std::uint32_t* rowCount,
                            bool* last);
    // Takes back the last strip's rows (count of them, nothing read since):
    // the next strip starts with them again.
    void Unread(std::uint32_t rows);
    // The whole page as a DIB: BITMAPINFOHEADER, palette for gray and 1 bit,
    // bottom-up rows padded to 4 bytes, BGR pixels. *dib is left empty on
    // failure.
    std::uint16_t ReadDib(std::vector<std::uint8_t>* dib);

private:
    // Reads until want bytes are buffered or the page ends.
    std::uint16_t Fill(std::size_t want);
    std::size_t Buffered() const { return buffer_.size() - consumed_; }

    Source* source_ = nullptr;
    PageShape shape_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
    std::uint32_t rowsDone_ = 0;
};

}  // namespace orvan::refproxy
