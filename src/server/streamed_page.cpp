/*
 * Rebuilds a page from pieces that arrive in stream order, checking as it goes. Add verifies a
 * piece's place and length, inflates it if needed and carries the checksum on; the first piece
 * also fixes the page's layout and size. Place then turns the rows over into the DIB when the page
 * is kept. Finish comes after the last piece and compares the total with the closing answer.
 * JoinStreamedPage runs the whole sequence over pieces already collected.
 */
#include "streamed_page.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "protocol/twain_data.h"
#include "transfer_restore.h"

namespace orvan::server {

using namespace twain;

namespace {

bool Refuse(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

}  // namespace

// Add must have checked that at_ + n stays within size_, or the row sum would wrap. Each turn
// stops at the end of the head or of a row, because neighbouring rows of the stream are not
// neighbours in the DIB. With head_ 40, stride_ 8 and height_ 3, stream byte 42 is row 0, column 2
// and goes to 40 + 2 * 8 + 2 = 58.
void StreamedPage::Place(const std::uint8_t* data, std::uint32_t n) {
    // The stream's bytes from at_ on (the DIB's head, then its rows top row
    // first) put where they belong in the bottom-up DIB.
    std::uint64_t at = at_;
    while (n > 0) {
        std::uint32_t take;
        if (at < head_) {
            take = static_cast<std::uint32_t>(head_ - at) < n ? static_cast<std::uint32_t>(head_ - at) : n;
            std::memcpy(dib_.data() + at, data, take);
        } else {
            const std::uint64_t row = (at - head_) / stride_, column = (at - head_) % stride_;
            take = static_cast<std::uint32_t>(stride_ - column) < n ? static_cast<std::uint32_t>(stride_ - column) : n;
            std::memcpy(dib_.data() + head_ + (height_ - 1 - row) * stride_ + column, data, take);
        }
        data += take;
        at += take;
        n -= take;
    }
}

bool StreamedPage::Add(const std::vector<std::uint8_t>& m, std::string* error) {
    ++pieces_;
    const std::string which = "piece " + std::to_string(pieces_);
    if (m.size() < CHUNK_HEAD_SIZE) return Refuse(error, which + " is too short");
    const std::uint32_t from = LoadU32(&m[OFF_CHUNK_AT]), bytes = LoadU32(&m[OFF_CHUNK_BYTES]);
    // Refuses a lost, repeated or reordered piece alike, since the checksum and at_ only move
    // forward.
    if (from != at_) return Refuse(error, which + " starts at " + std::to_string(from) + ", not " + std::to_string(at_));
    // size_ is still 0 for the first piece, which is checked once its head has been read. After a
    // complete page size_ - at_ is 0, so a further piece is refused.
    if (bytes == 0 || (size_ != 0 && bytes > size_ - at_))
        return Refuse(error, which + " does not fit the page");
    const std::uint8_t* data = m.data() + CHUNK_HEAD_SIZE;
    const std::size_t carried = m.size() - CHUNK_HEAD_SIZE;
    if (LoadU16(&m[OFF_CHUNK_ENCODING]) == XFER_ENCODED) {
        if (!InflateTransferData(data, carried, bytes, &restored_, error)) {
            // Kept apart from the other refusals so that the caller can tell data that did not
            // inflate from a piece that did not fit.
            inflateFailed_ = true;
            return false;
        }
        data = restored_.data();
    } else if (LoadU16(&m[OFF_CHUNK_ENCODING]) != 0 || carried != bytes) {
        return Refuse(error, which + " is not the " + std::to_string(bytes) + " bytes it says");
    }
    if (at_ == 0) {
        // The DIB's head says how its rows lie, and how long the page is.
        if (bytes < BIH_BYTES) return Refuse(error, "the first piece does not hold the page's head");
        const std::uint32_t width = LoadU32(data + BIH_WIDTH);
        const std::uint16_t bits = LoadU16(data + BIH_BITCOUNT);
        height_ = LoadU32(data + BIH_HEIGHT);
        head_ = DibHeadSize(bits);
        stride_ = DibStride(width, bits);
        // Worked out in 64 bits: a stride of 65536 with 65536 rows would come to 0 in 32. A
        // negative height, read as unsigned, is at least 0x80000000 and so fails the size limit
        // below.
        const std::uint64_t size = head_ + std::uint64_t{stride_} * height_;
        if ((bits != 1 && bits != 8 && bits != 24) || bytes < head_ || stride_ == 0 || height_ == 0 ||
            size > 0x7FFFFFFF)
            return Refuse(error, "the page's head does not describe a page");
        size_ = static_cast<std::uint32_t>(size);
        if (bytes > size_) return Refuse(error, which + " does not fit the page");
        if (size_ > max_)
            return Refuse(error, "the page's " + std::to_string(size_) + " bytes are more than the " +
                                     std::to_string(max_) + " taken");
        if (keep_) {
            try {
                dib_.assign(size_, 0);
            } catch (const std::bad_alloc&) {
                return Refuse(error, "no memory for " + std::to_string(size_) + " bytes");
            }
        }
    }
    // Taken over the restored bytes in stream order, before the rows are turned over, so it does
    // not need the page to be kept.
    crc_ = crc32(crc_, data, bytes);
    // Place starts from at_, so at_ may advance only afterwards.
    if (keep_) Place(data, bytes);
    at_ += bytes;
    return true;
}

// True means the lengths agree. A wrong checksum is reported through digestOk alone, and the
// caller decides what to do with the page.
bool StreamedPage::Finish(const std::vector<std::uint8_t>& a, bool* digestOk, std::string* error) {
    *digestOk = false;
    if (a.size() != XFER_ANSWER_HEAD_SIZE)
        return Refuse(error, "the closing answer is not " + std::to_string(XFER_ANSWER_HEAD_SIZE) + " bytes");
    if (pieces_ == 0) return Refuse(error, "no page data came");
    const std::uint32_t size = LoadU32(&a[OFF_XFER_DIB_SIZE]);
    if (size != size_) return Refuse(error, "the page's head says " + std::to_string(size_) + " bytes, the answer " +
                                                std::to_string(size));
    if (at_ != size_)
        return Refuse(error, "the page data ends at " + std::to_string(at_) + " of " + std::to_string(size_) + " bytes");
    *digestOk = LoadU32(&a[OFF_XFER_DIGEST]) == crc_ && LoadU32(&a[OFF_XFER_DIGEST + 4]) == 0;
    return true;
}

// plain stays empty whenever this returns false. It is filled even if the checksum differs, so
// digestOk must be looked at as well.
bool JoinStreamedPage(const std::vector<std::uint8_t>& a, const std::vector<std::vector<std::uint8_t>>& pieces,
                      std::vector<std::uint8_t>* plain, bool* digestOk, bool* inflateFailed, std::string* error) {
    *digestOk = false;
    *inflateFailed = false;
    plain->clear();
    StreamedPage page(true);
    for (const std::vector<std::uint8_t>& m : pieces) {
        if (!page.Add(m, error)) {
            *inflateFailed = page.InflateFailed();
            return false;
        }
    }
    if (!page.Finish(a, digestOk, error)) return false;
    // As the answer of one piece would carry it.
    const std::vector<std::uint8_t>& dib = page.Dib();
    try {
        plain->reserve(XFER_ANSWER_HEAD_SIZE + dib.size());
        plain->assign(a.begin(), a.begin() + XFER_ANSWER_HEAD_SIZE);
        plain->insert(plain->end(), dib.begin(), dib.end());
    } catch (const std::bad_alloc&) {
        plain->clear();
        return Refuse(error, "no memory for the page");
    }
    // The copied head still describes the closing answer alone. Its length must now cover the page
    // too, and the encoding becomes 0 because the data behind it is plain.
    StoreU32(plain->data() + OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(plain->size()));
    StoreU16(plain->data() + OFF_XFER_ENCODING, 0);
    return true;
}

}  // namespace orvan::server
