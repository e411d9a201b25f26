/*
 * Turns compressed or streamed transfer answers back into plain ones, checking the lengths they
 * carry before bytes are copied. InflateTransferData is the shared core: RestoreTransferAnswer
 * calls it for a whole answer, StreamedPage::Add for a single page-data message. A streamed page
 * goes through Add once per message, in order, then through Finish with the closing answer; at_
 * carries the stream position between calls, and the first message fixes the page's layout.
 * JoinStreamedPage runs that sequence over messages already collected. Failures return false with
 * the reason in *error.
 */
#include "page_inflate.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::host {

using namespace twain;

namespace {

bool Refuse(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// One zlib stream that must give exactly size bytes and end where its
// stored bytes end.
bool InflatePiece(z_stream* z, const std::uint8_t* in, std::uint32_t stored, std::uint8_t* out, std::uint32_t size) {
    // One z_stream serves all the pieces: the reset begins a new stream but keeps the memory
    // inflateInit set up.
    if (inflateReset(z) != Z_OK) return false;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = stored;
    z->next_out = out;
    z->avail_out = size;
    const int rc = inflate(z, Z_FINISH);
    // A stream that ends after 50 of 60 bytes leaves avail_out at 10, and spare bytes behind its
    // end leave avail_in above 0; both are refused.
    return rc == Z_STREAM_END && z->avail_out == 0 && z->avail_in == 0;
}

}  // namespace

// Walks the pieces with two cursors, at in the record and made in the output. With original 100, a
// piece of 60 bytes stored in 20 is inflated to offset 0, then one of 40 stored in 40 is copied to
// offset 60, which leaves made at 100.
bool InflateTransferData(const std::uint8_t* record, std::size_t size, std::uint32_t original,
                         std::vector<std::uint8_t>* out, std::string* error) {
    out->clear();
    // Must come first: the field reads below and size - ENC_RECORD_SIZE rely on it.
    if (size < ENC_RECORD_SIZE) return Refuse(error, "the compressed data is shorter than its record");
    if (LoadU16(record + ENC_METHOD) != ENC_METHOD_ZLIB)
        return Refuse(error, "unknown compression method " + std::to_string(LoadU16(record + ENC_METHOD)));
    if (LoadU32(record + ENC_ORIGINAL) != original)
        return Refuse(error, "the compressed data says " + std::to_string(LoadU32(record + ENC_ORIGINAL)) +
                                 " bytes, the answer " + std::to_string(original));
    if (LoadU32(record + ENC_ENCODED) != size - ENC_RECORD_SIZE)
        return Refuse(error, "the compressed data says " + std::to_string(LoadU32(record + ENC_ENCODED)) +
                                 " bytes of pieces, the answer carries " + std::to_string(size - ENC_RECORD_SIZE));
    try {
        out->resize(original);
    } catch (const std::bad_alloc&) {
        return Refuse(error, "no memory for " + std::to_string(original) + " bytes");
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Refuse(error, "zlib would not start");
    const std::uint32_t pieces = LoadU32(record + ENC_PIECES);
    std::size_t at = ENC_RECORD_SIZE;
    std::uint64_t made = 0;
    // From here on a failure clears ok instead of returning, so that inflateEnd always runs.
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < pieces; ++i) {
        auto which = [&] { return "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces); };
        if (size - at < ENC_PIECE_HEAD_SIZE) {
            ok = Refuse(error, which() + " is missing");
            break;
        }
        const std::uint32_t n = LoadU32(record + at + ENC_PIECE_ORIGINAL);
        const std::uint32_t stored = LoadU32(record + at + ENC_PIECE_STORED);
        at += ENC_PIECE_HEAD_SIZE;
        // at never passes size and made never passes original, so neither subtraction can wrap.
        // With 40 bytes still to make, a piece that claims 41 stops here, before anything is
        // written.
        if (stored > size - at || stored > n || n > original - made) {
            ok = Refuse(error, which() + " does not fit the data");
            break;
        }
        std::uint8_t* dst = out->data() + made;
        // Equal lengths mark a piece that travelled uncompressed; it must not go to zlib.
        if (stored == n)
            std::memcpy(dst, record + at, n);
        else if (!InflatePiece(&z, record + at, stored, dst, n))
            ok = Refuse(error, which() + " does not inflate to exactly its " + std::to_string(n) + " bytes" +
                                   (z.msg ? std::string(" (") + z.msg + ")" : std::string()));
        at += stored;
        made += n;
    }
    inflateEnd(&z);
    // The loop only proves that each piece fits; these two checks prove that the pieces use up the
    // record and fill the output.
    if (ok && at != size) ok = Refuse(error, "bytes follow the last piece");
    if (ok && made != original)
        ok = Refuse(error, "the pieces give " + std::to_string(made) + " of " + std::to_string(original) + " bytes");
    if (!ok) out->clear();
    return ok;
}

}  // namespace orvan::host

namespace orvan::host {

bool RestoreTransferAnswer(const std::vector<std::uint8_t>& a, bool memory, std::vector<std::uint8_t>* plain,
                           bool* restored, std::string* error) {
    *restored = false;
    const std::size_t head = memory ? MEM_ANSWER_HEAD_SIZE : XFER_ANSWER_HEAD_SIZE;
    // The size test guards the field read. An answer shorter than its head counts as not
    // compressed and returns true with *plain untouched.
    const bool encoded = a.size() >= head && (memory ? LoadU16(&a[OFF_MEM_COMPRESSION]) == MEM_COMPRESSION_ENCODED
                                                     : LoadU16(&a[OFF_XFER_ENCODING]) == XFER_ENCODED);
    if (!encoded) return true;
    const std::uint32_t original = LoadU32(&a[memory ? OFF_MEM_BYTESWRITTEN : OFF_XFER_DIB_SIZE]);
    std::vector<std::uint8_t> data;
    if (!InflateTransferData(a.data() + head, a.size() - head, original, &data, error)) return false;
    try {
        plain->assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head));
        plain->insert(plain->end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return Refuse(error, "no memory for the restored answer");
    }
    // The head was copied as it came, so its length still counts the compressed bytes; the new
    // value covers head and data together.
    StoreU32(plain->data() + OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(plain->size()));
    if (memory)
        StoreU16(plain->data() + OFF_MEM_COMPRESSION, TWCP_NONE);
    else
        StoreU16(plain->data() + OFF_XFER_ENCODING, 0);
    *restored = true;
    return true;
}

}  // namespace orvan::host

namespace orvan::host {

// Copies up to the end of the head or of a row at a time, since a message may start or stop in
// mid-row. With head_ 40, stride_ 8 and height_ 3, stream position 42 is row 0, column 2, and
// lands at 40 + 2 * 8 + 2 = 58. Add must have checked that the bytes fit the page, or height_ - 1
// - row would wrap.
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
    // An exact match refuses gaps, repeats and messages out of order alike.
    if (from != at_) return Refuse(error, which + " starts at " + std::to_string(from) + ", not " + std::to_string(at_));
    // size_ is 0 until the first message's head has been read, so that message is measured against
    // the page further down. Once the page is full, size_ - at_ is 0 and a further message is
    // refused.
    if (bytes == 0 || (size_ != 0 && bytes > size_ - at_))
        return Refuse(error, which + " does not fit the page");
    const std::uint8_t* data = m.data() + CHUNK_HEAD_SIZE;
    const std::size_t carried = m.size() - CHUNK_HEAD_SIZE;
    if (LoadU16(&m[OFF_CHUNK_ENCODING]) == XFER_ENCODED) {
        if (!InflateTransferData(data, carried, bytes, &restored_, error)) {
            inflateFailed_ = true;
            return false;
        }
        // data now points into restored_, which stays as it is until the next compressed message;
        // everything below works on plain bytes either way.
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
        // Worked out in 64 bits, so that a huge width or height cannot wrap to a small size. The
        // height is read unsigned: a negative one, as top-down DIBs have, becomes at least
        // 0x80000000 and fails the limit below.
        const std::uint64_t size = head_ + std::uint64_t{stride_} * height_;
        if ((bits != 1 && bits != 8 && bits != 24) || bytes < head_ || stride_ == 0 || height_ == 0 ||
            size > 0x7FFFFFFF)
            return Refuse(error, "the page's head does not describe a page");
        size_ = static_cast<std::uint32_t>(size);
        // The check the first message skipped above, while size_ was still 0.
        if (bytes > size_) return Refuse(error, which + " does not fit the page");
        if (keep_) {
            try {
                dib_.assign(size_, 0);
            } catch (const std::bad_alloc&) {
                return Refuse(error, "no memory for " + std::to_string(size_) + " bytes");
            }
        }
    }
    // Taken over the restored bytes in stream order, top row first, so it is not the CRC of the
    // bottom-up DIB in dib_.
    crc_ = crc32(crc_, data, bytes);
    // Uses at_ as the place of the first byte, so at_ may only move on afterwards.
    if (keep_) Place(data, bytes);
    at_ += bytes;
    return true;
}

bool StreamedPage::Finish(const std::vector<std::uint8_t>& a, bool* digestOk, std::string* error) {
    *digestOk = false;
    if (a.size() != XFER_ANSWER_HEAD_SIZE)
        return Refuse(error, "the closing answer is not " + std::to_string(XFER_ANSWER_HEAD_SIZE) + " bytes");
    if (pieces_ == 0) return Refuse(error, "no page data came");
    const std::uint32_t size = LoadU32(&a[OFF_XFER_DIB_SIZE]);
    if (size != size_) return Refuse(error, "the page's head says " + std::to_string(size_) + " bytes, the answer " +
                                                std::to_string(size));
    // Add keeps at_ from passing size_, so a difference here means that the end of the page is
    // missing. A digest that does not match is no failure: it is reported through *digestOk alone.
    if (at_ != size_)
        return Refuse(error, "the page data ends at " + std::to_string(at_) + " of " + std::to_string(size_) + " bytes");
    *digestOk = LoadU32(&a[OFF_XFER_DIGEST]) == crc_ && LoadU32(&a[OFF_XFER_DIGEST + 4]) == 0;
    return true;
}

bool JoinStreamedPage(const std::vector<std::uint8_t>& a, const std::vector<std::vector<std::uint8_t>>& pieces,
                      std::vector<std::uint8_t>* plain, bool* digestOk, bool* inflateFailed, std::string* error) {
    *digestOk = false;
    *inflateFailed = false;
    plain->clear();
    // The page has to be kept here, as Dib() supplies the image data of the joined answer.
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
    // The closing answer was only a head; its length must now count the DIB as well.
    StoreU32(plain->data() + OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(plain->size()));
    StoreU16(plain->data() + OFF_XFER_ENCODING, 0);
    return true;
}

}  // namespace orvan::host
