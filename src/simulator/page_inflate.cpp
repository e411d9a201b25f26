#include "page_inflate.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "pages/page_generator.h"
#include "protocol/twain_data.h"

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
    if (inflateReset(z) != Z_OK) return false;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = stored;
    z->next_out = out;
    z->avail_out = size;
    const int rc = inflate(z, Z_FINISH);
    return rc == Z_STREAM_END && z->avail_out == 0 && z->avail_in == 0;
}

}  // namespace

bool InflateTransferData(const std::uint8_t* record, std::size_t size, std::uint32_t original,
                         std::vector<std::uint8_t>* out, std::string* error) {
    out->clear();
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
        if (stored > size - at || stored > n || n > original - made) {
            ok = Refuse(error, which() + " does not fit the data");
            break;
        }
        std::uint8_t* dst = out->data() + made;
        if (stored == n)
            std::memcpy(dst, record + at, n);
        else if (!InflatePiece(&z, record + at, stored, dst, n))
            ok = Refuse(error, which() + " does not inflate to exactly its " + std::to_string(n) + " bytes" +
                                   (z.msg ? std::string(" (") + z.msg + ")" : std::string()));
        at += stored;
        made += n;
    }
    inflateEnd(&z);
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

namespace {

// The stream's bytes from at on (the DIB's head, then its rows top row
// first) put where they belong in the bottom-up DIB.
void PlaceStreamBytes(const std::uint8_t* data, std::uint32_t n, std::uint64_t at, std::uint32_t head,
                      std::uint32_t stride, std::uint32_t height, std::uint8_t* dib) {
    while (n > 0) {
        std::uint32_t take;
        if (at < head) {
            take = static_cast<std::uint32_t>(head - at) < n ? static_cast<std::uint32_t>(head - at) : n;
            std::memcpy(dib + at, data, take);
        } else {
            const std::uint64_t row = (at - head) / stride, column = (at - head) % stride;
            take = static_cast<std::uint32_t>(stride - column) < n ? static_cast<std::uint32_t>(stride - column) : n;
            std::memcpy(dib + head + (height - 1 - row) * stride + column, data, take);
        }
        data += take;
        at += take;
        n -= take;
    }
}

}  // namespace

bool JoinStreamedPage(const std::vector<std::uint8_t>& a, const std::vector<std::vector<std::uint8_t>>& pieces,
                      std::vector<std::uint8_t>* plain, bool* digestOk, bool* inflateFailed, std::string* error) {
    *digestOk = false;
    *inflateFailed = false;
    plain->clear();
    if (a.size() != XFER_ANSWER_HEAD_SIZE) return Refuse(error, "the closing answer is not " +
                                                                    std::to_string(XFER_ANSWER_HEAD_SIZE) + " bytes");
    const std::uint32_t size = LoadU32(&a[OFF_XFER_DIB_SIZE]);
    if (pieces.empty()) return Refuse(error, "no page data came");
    const std::vector<std::uint8_t>& first = pieces.front();
    if (first.size() < CHUNK_HEAD_SIZE + BIH_BYTES || LoadU32(&first[OFF_CHUNK_AT]) != 0)
        return Refuse(error, "the first piece does not start the page");
    try {
        plain->assign(XFER_ANSWER_HEAD_SIZE + std::size_t{size}, 0);
    } catch (const std::bad_alloc&) {
        return Refuse(error, "no memory for " + std::to_string(size) + " bytes");
    }
    std::memcpy(plain->data(), a.data(), XFER_ANSWER_HEAD_SIZE);
    StoreU32(plain->data() + OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(plain->size()));
    StoreU16(plain->data() + OFF_XFER_ENCODING, 0);
    std::uint8_t* dib = plain->data() + OFF_XFER_DIB;
    std::uint32_t head = 0, stride = 0, height = 0;
    std::uint64_t at = 0, digest = FNV1A64_BASIS;
    std::vector<std::uint8_t> restored;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::vector<std::uint8_t>& m = pieces[i];
        const std::string which = "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces.size());
        if (m.size() < CHUNK_HEAD_SIZE) return Refuse(error, which + " is too short");
        const std::uint32_t from = LoadU32(&m[OFF_CHUNK_AT]), bytes = LoadU32(&m[OFF_CHUNK_BYTES]);
        if (from != at) return Refuse(error, which + " starts at " + std::to_string(from) + ", not " + std::to_string(at));
        if (bytes == 0 || bytes > size - at) return Refuse(error, which + " does not fit the page");
        const std::uint8_t* data = m.data() + CHUNK_HEAD_SIZE;
        const std::size_t carried = m.size() - CHUNK_HEAD_SIZE;
        if (LoadU16(&m[OFF_CHUNK_ENCODING]) == XFER_ENCODED) {
            if (!InflateTransferData(data, carried, bytes, &restored, error)) {
                *inflateFailed = true;
                plain->clear();
                return false;
            }
            data = restored.data();
        } else if (LoadU16(&m[OFF_CHUNK_ENCODING]) != 0 || carried != bytes) {
            return Refuse(error, which + " is not the " + std::to_string(bytes) + " bytes it says");
        }
        if (i == 0) {
            // The DIB's head says how its rows lie.
            const std::uint32_t width = LoadU32(data + BIH_WIDTH);
            const std::uint16_t bits = LoadU16(data + BIH_BITCOUNT);
            height = LoadU32(data + BIH_HEIGHT);
            head = DibHeadSize(bits);
            stride = DibStride(width, bits);
            if ((bits != 1 && bits != 8 && bits != 24) || bytes < head || stride == 0 ||
                head + std::uint64_t{stride} * height != size)
                return Refuse(error, "the page's head does not describe its " + std::to_string(size) + " bytes");
        }
        digest = Fnv1a64(data, bytes, digest);
        PlaceStreamBytes(data, bytes, at, head, stride, height, dib);
        at += bytes;
    }
    if (at != size) return Refuse(error, "the page data ends at " + std::to_string(at) + " of " + std::to_string(size) + " bytes");
    const std::uint64_t said = LoadU32(&a[OFF_XFER_DIGEST]) | (std::uint64_t{LoadU32(&a[OFF_XFER_DIGEST + 4])} << 32);
    *digestOk = said == digest;
    return true;
}

}  // namespace orvan::host
