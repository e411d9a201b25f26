/*
 * Turns a transfer answer whose image data is compressed into the same answer with plain data.
 * RestoreTransferAnswer reads the encoding mark in the fixed head, hands everything behind the
 * head to InflateTransferData and joins a copy of the head to the result. InflateTransferData
 * compares the record with the answer before it allocates, then walks the pieces, which are either
 * raw bytes or one zlib stream each. A single z_stream serves the whole walk, and failed checks go
 * through Refuse.
 */
#include "transfer_restore.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::server {

using namespace twain;

namespace {

// Returns false whatever is passed, so a check can set the reason and fail in one statement; error
// must not be null.
bool Refuse(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// One zlib stream that must give exactly size bytes and end where its
// stored bytes end.
bool InflatePiece(z_stream* z, const std::uint8_t* in, std::uint32_t stored, std::uint8_t* out, std::uint32_t size) {
    // The stream still holds the state of the piece before; a reset drops that but keeps the
    // memory zlib has already allocated.
    if (inflateReset(z) != Z_OK) return false;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = stored;
    z->next_out = out;
    z->avail_out = size;
    // All input and all output room are given at once, so a single call has to reach the end. The
    // end mark alone is not enough: a short result leaves avail_out above 0, and stray bytes
    // behind the stream leave avail_in above 0.
    const int rc = inflate(z, Z_FINISH);
    return rc == Z_STREAM_END && z->avail_out == 0 && z->avail_in == 0;
}

}  // namespace

bool InflateTransferData(const std::uint8_t* record, std::size_t size, std::uint32_t original,
                         std::vector<std::uint8_t>* out, std::string* error, std::uint32_t maxBytes) {
    out->clear();
    // Has to come before the loads below, which read the record's fields without a bounds check.
    if (size < ENC_RECORD_SIZE) return Refuse(error, "the compressed data is shorter than its record");
    if (LoadU16(record + ENC_METHOD) != ENC_METHOD_ZLIB)
        return Refuse(error, "unknown compression method " + std::to_string(LoadU16(record + ENC_METHOD)));
    if (LoadU32(record + ENC_ORIGINAL) != original)
        return Refuse(error, "the compressed data says " + std::to_string(LoadU32(record + ENC_ORIGINAL)) +
                                 " bytes, the answer " + std::to_string(original));
    // The field counts the bytes behind the record, piece heads included: with 500 bytes there it
    // must say 500.
    if (LoadU32(record + ENC_ENCODED) != size - ENC_RECORD_SIZE)
        return Refuse(error, "the compressed data says " + std::to_string(LoadU32(record + ENC_ENCODED)) +
                                 " bytes of pieces, the answer carries " + std::to_string(size - ENC_RECORD_SIZE));
    // A small answer may claim a huge page: nothing is held beyond the bound.
    if (original > maxBytes)
        return Refuse(error, "the compressed data would restore to " + std::to_string(original) + " bytes, above " +
                                 std::to_string(maxBytes));
    try {
        out->resize(original);
    } catch (const std::bad_alloc&) {
        return Refuse(error, "no memory for " + std::to_string(original) + " bytes");
    }
    // Zeroed, so zlib uses its own allocator and msg can be tested even if no call has set it.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Refuse(error, "zlib would not start");
    const std::uint32_t pieces = LoadU32(record + ENC_PIECES);
    std::size_t at = ENC_RECORD_SIZE;
    std::uint64_t made = 0;
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < pieces; ++i) {
        auto which = [&] { return "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces); };
        // at never passes size, so this subtraction cannot wrap.
        if (size - at < ENC_PIECE_HEAD_SIZE) {
            ok = Refuse(error, which() + " is missing");
            break;
        }
        const std::uint32_t n = LoadU32(record + at + ENC_PIECE_ORIGINAL);
        const std::uint32_t stored = LoadU32(record + at + ENC_PIECE_STORED);
        at += ENC_PIECE_HEAD_SIZE;
        // Each length is compared with what is left, so no sum can overflow. With original 100000
        // and made 65536, a piece of 40000 is refused because only 34464 bytes remain. A piece
        // stored in more bytes than it restores to is refused too.
        if (stored > size - at || stored > n || n > original - made) {
            ok = Refuse(error, which() + " does not fit the data");
            break;
        }
        std::uint8_t* dst = out->data() + made;
        // Equal lengths are the only sign of a raw piece; there is no flag for it.
        if (stored == n)
            std::memcpy(dst, record + at, n);
        else if (!InflatePiece(&z, record + at, stored, dst, n))
            ok = Refuse(error, which() + " does not inflate to exactly its " + std::to_string(n) + " bytes" +
                                   (z.msg ? std::string(" (") + z.msg + ")" : std::string()));
        at += stored;
        made += n;
    }
    inflateEnd(&z);
    // A piece count that is too low shows up here as leftover input, or below as missing output.
    if (ok && at != size) ok = Refuse(error, "bytes follow the last piece");
    if (ok && made != original)
        ok = Refuse(error, "the pieces give " + std::to_string(made) + " of " + std::to_string(original) + " bytes");
    // A failed walk leaves no half-restored data with the caller.
    if (!ok) out->clear();
    return ok;
}

bool RestoreTransferAnswer(const std::vector<std::uint8_t>& a, bool memory, std::vector<std::uint8_t>* plain,
                           bool* restored, std::string* error, std::uint32_t maxBytes) {
    *restored = false;
    const std::size_t head = memory ? MEM_ANSWER_HEAD_SIZE : XFER_ANSWER_HEAD_SIZE;
    // The mark is read only when the whole head is there; a shorter answer counts as not
    // compressed and returns true with *restored false.
    const bool encoded = a.size() >= head && (memory ? LoadU16(&a[OFF_MEM_COMPRESSION]) == MEM_COMPRESSION_ENCODED
                                                     : LoadU16(&a[OFF_XFER_ENCODING]) == XFER_ENCODED);
    if (!encoded) return true;
    const std::uint32_t original = LoadU32(&a[memory ? OFF_MEM_BYTESWRITTEN : OFF_XFER_DIB_SIZE]);
    std::vector<std::uint8_t> data;
    if (!InflateTransferData(a.data() + head, a.size() - head, original, &data, error, maxBytes)) return false;
    try {
        plain->assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head));
        plain->insert(plain->end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return Refuse(error, "no memory for the restored answer");
    }
    // The copied head still gives the compressed length; the new value counts the head and the
    // restored data together.
    StoreU32(plain->data() + OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(plain->size()));
    if (memory)
        StoreU16(plain->data() + OFF_MEM_COMPRESSION, TWCP_NONE);
    else
        StoreU16(plain->data() + OFF_XFER_ENCODING, 0);
    *restored = true;
    return true;
}

}  // namespace orvan::server
