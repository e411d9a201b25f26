#include "page_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "protocol/twain_data.h"

namespace orvan::refproxy {

using namespace twain;

namespace {

// Workers that deflate one answer's pieces at once, the calling thread
// among them.
constexpr unsigned kMostWorkers = 8;

// Points into the caller's buffer without copying, so that buffer must stay unchanged until Encode
// has packed its output.
struct Piece {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> stream;  // empty: stored as it is
};

// One zlib stream of the piece, kept only when it shrinks.
void DeflatePiece(z_stream* z, Piece* p) {
    if (deflateReset(z) != Z_OK) return;
    // Widened to 64 bits so that the product cannot wrap. A 65536-byte piece may take at most
    // 65536 * 15 / 16 = 61440 bytes; a 1-byte piece gets 0 and therefore stays stored.
    const std::uint32_t most = static_cast<std::uint32_t>(std::uint64_t{p->size} * SHRINK_SIXTEENTHS / 16);
    try {
        // deflateBound gives room for the worst case, which lets a single Z_FINISH call complete
        // the stream without an output loop.
        p->stream.resize(deflateBound(z, p->size));
    } catch (const std::bad_alloc&) {
        // Caught here because this also runs on helper threads, where an escaping exception would
        // end the process. The piece just stays stored.
        p->stream.clear();
        return;
    }
    z->next_in = const_cast<Bytef*>(p->data);
    z->avail_in = p->size;
    z->next_out = p->stream.data();
    z->avail_out = static_cast<uInt>(p->stream.size());
    const int rc = deflate(z, Z_FINISH);
    const std::uint32_t made = static_cast<std::uint32_t>(p->stream.size() - z->avail_out);
    if (rc != Z_STREAM_END || made > most) {
        p->stream.clear();
        p->stream.shrink_to_fit();
        return;
    }
    p->stream.resize(made);
}

// One thread's share of the pieces: indices first, first + step, first + 2 * step and so on. A
// step of pieces->size() picks out a single piece.
struct Work {
    std::vector<Piece>* pieces;
    std::size_t first, step;
    DeflateChoice choice;
};

bool SameChoice(const DeflateChoice& a, const DeflateChoice& b) {
    return a.level == b.level && a.strategy == b.strategy && a.windowBits == b.windowBits && a.memLevel == b.memLevel;
}

}  // namespace

// One zlib stream kept for every piece a thread deflates: made once for its
// parameters and reset for each piece. A stream made for each strip took a
// quarter of a MiB from the heap (fresh pages, given back at its end) and
// cleared its tables every time, which cost a memory strip more than its
// deflating. Never moved: zlib's state points back at its stream.
class Deflater {
public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready_) deflateEnd(&z_);
    }
    // The stream for choice; none when zlib could not make it.
    z_stream* For(const DeflateChoice& choice) {
        if (ready_ && SameChoice(choice, choice_)) return &z_;
        if (ready_) deflateEnd(&z_);
        ready_ = false;
        z_ = z_stream{};
        if (deflateInit2(&z_, choice.level, Z_DEFLATED, choice.windowBits, choice.memLevel, choice.strategy) != Z_OK)
            return nullptr;
        ready_ = true;
        choice_ = choice;
        return &z_;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    DeflateChoice choice_{};
};

namespace {

void DeflateSome(const Work& w, Deflater* deflater) {
    z_stream* z = deflater->For(w.choice);
    if (!z) return;  // these pieces stay stored
    for (std::size_t i = w.first; i < w.pieces->size(); i += w.step) DeflatePiece(z, &(*w.pieces)[i]);
}

}  // namespace

// Threads that wait for pieces to deflate: started once, for the life of
// the encoder, since a strip is too small to pay for starting threads.
class DeflatePool {
public:
    ~DeflatePool() {
        for (auto& h : helpers_) {
            // stop must be set before the signal, as the helper reads it right after waking. The
            // events are closed only after the thread has ended, since it may still be using them.
            h->stop = true;
            platform::EventSignal(h->go);
            platform::ThreadWait(h->thread);
            platform::ThreadClose(h->thread);
            platform::EventClose(h->go);
            platform::EventClose(h->done);
        }
    }

    // Up to count helpers; those that cannot start are done without.
    void Start(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            auto h = std::make_unique<Helper>();
            h->go = platform::EventCreate();
            h->done = platform::EventCreate();
            // The thread keeps this raw pointer. The Helper is a separate heap object, so its
            // address holds when helpers_ grows.
            if (h->go != platform::kNoHandle && h->done != platform::kNoHandle)
                h->thread = platform::ThreadStart(Serve, h.get());
            if (h->thread == platform::kNoHandle) {
                if (h->go != platform::kNoHandle) platform::EventClose(h->go);
                if (h->done != platform::kNoHandle) platform::EventClose(h->done);
                break;
            }
            helpers_.push_back(std::move(h));
        }
    }

    // Deflates pieces[from..] with the helpers and this thread.
    void Run(std::vector<Piece>* pieces, std::size_t from, const DeflateChoice& choice, Deflater* mine) {
        const std::size_t left = pieces->size() - from;
        if (left == 0) return;
        const std::size_t used = std::min(helpers_.size(), left - 1);
        const std::size_t step = used + 1;
        for (std::size_t i = 0; i < used; ++i) {
            helpers_[i]->work = Work{pieces, from + 1 + i, step, choice};
            platform::EventSignal(helpers_[i]->go);
        }
        DeflateSome(Work{pieces, from, step, choice}, mine);
        for (std::size_t i = 0; i < used; ++i) platform::EventWait(helpers_[i]->done);
    }

private:
    struct Helper {
        platform::OsHandle thread = platform::kNoHandle, go = platform::kNoHandle, done = platform::kNoHandle;
        Work work{};
        Deflater deflater;
        bool stop = false;  // set before go is signalled
    };

    static std::uint32_t Serve(void* arg) {
        Helper* h = static_cast<Helper*>(arg);
        for (;;) {
            platform::EventWait(h->go);
            if (h->stop) return 0;
            DeflateSome(h->work, &h->deflater);
            platform::EventSignal(h->done);
        }
    }

    std::vector<std::unique_ptr<Helper>> helpers_;
};

// Defined here, not in the header, because destroying the unique_ptr needs the complete
// DeflatePool type.
PageEncoder::PageEncoder() = default;
PageEncoder::~PageEncoder() = default;
PageEncoder::PageEncoder(PageEncoder&&) noexcept = default;
PageEncoder& PageEncoder::operator=(PageEncoder&&) noexcept = default;

std::uint16_t EffectiveLevel(std::uint16_t committed) { return committed >= 4 ? 1 : committed; }

DeflateChoice DeflateChoiceFor(std::uint16_t level) {
    // Chosen by measurement on the document, photo and noise pages
    // (docs/proxy-twain-data.md): zlib's 1 is fast on every kind; 3 shrinks
    // more at about the same speed; 6 shrinks the most before its speed falls
    // away (9 is four times slower on text for 1% more).
    switch (level) {
    case 2: return {3, Z_DEFAULT_STRATEGY, 15, 8};
    case 3: return {6, Z_DEFAULT_STRATEGY, 15, 8};
    default: return {1, Z_DEFAULT_STRATEGY, 15, 8};
    }
}

Deflater* PageEncoder::Own() {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    return deflater_.get();
}

void PageEncoder::BeginPage(std::uint16_t committedLevel) {
    level_ = EffectiveLevel(committedLevel);
    probed_ = false;
    plain_ = false;
}

bool PageEncoder::Encode(const std::uint8_t* data, std::uint32_t size, std::uint32_t pieceBytes,
                         std::vector<std::uint8_t>* out) {
    out->clear();
    if (level_ == 0 || plain_ || size == 0 || pieceBytes == 0) return false;
    const DeflateChoice choice = DeflateChoiceFor(level_);
    std::vector<Piece> pieces;
    try {
        std::uint32_t at = 0;
        if (!probed_) {
            const std::uint32_t n = std::min(size, PROBE_PIECE_BYTES);
            pieces.push_back({data, n, {}});
            at = n;
        }
        for (; at < size; at += std::min(pieceBytes, size - at))
            pieces.push_back({data + at, std::min(pieceBytes, size - at), {}});
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t from = 0;
    if (!probed_) {
        probed_ = true;
        DeflateSome(Work{&pieces, 0, pieces.size(), choice}, Own());
        if (pieces[0].stream.empty()) {
            plain_ = true;
            return false;
        }
        from = 1;
    }
    if (!pool_ && pieces.size() - from > 1) {
        // Helpers beside this thread, as many as the machine has cores.
        pool_ = std::make_unique<DeflatePool>();
        pool_->Start(std::max(1u, std::min(kMostWorkers, std::thread::hardware_concurrency())) - 1);
    }
    if (pool_)
        pool_->Run(&pieces, from, choice, Own());
    else
        DeflateSome(Work{&pieces, from, 1, choice}, Own());

    std::uint64_t encoded = 0;
    for (const Piece& p : pieces) encoded += ENC_PIECE_HEAD_SIZE + (p.stream.empty() ? p.size : p.stream.size());
    if (ENC_RECORD_SIZE + encoded >= size) return false;
    try {
        out->resize(ENC_RECORD_SIZE + encoded);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::uint8_t* m = out->data();
    StoreU32(m + ENC_ORIGINAL, size);
    StoreU32(m + ENC_ENCODED, static_cast<std::uint32_t>(encoded));
    StoreU16(m + ENC_METHOD, ENC_METHOD_ZLIB);
    StoreU16(m + ENC_LEVEL, level_);
    StoreU32(m + ENC_PIECES, static_cast<std::uint32_t>(pieces.size()));
    m += ENC_RECORD_SIZE;
    for (const Piece& p : pieces) {
        const bool stored = p.stream.empty();
        const std::uint32_t n = stored ? p.size : static_cast<std::uint32_t>(p.stream.size());
        StoreU32(m + ENC_PIECE_ORIGINAL, p.size);
        StoreU32(m + ENC_PIECE_STORED, n);
        std::memcpy(m + ENC_PIECE_HEAD_SIZE, stored ? p.data : p.stream.data(), n);
        m += ENC_PIECE_HEAD_SIZE + n;
    }
    return true;
}

bool CorruptEncoded(std::uint8_t* record, std::uint32_t size) {
    if (size < ENC_RECORD_SIZE) return false;
    std::uint32_t at = ENC_RECORD_SIZE;
    while (at + ENC_PIECE_HEAD_SIZE <= size) {
        const std::uint32_t original = LoadU32(record + at + ENC_PIECE_ORIGINAL);
        const std::uint32_t stored = LoadU32(record + at + ENC_PIECE_STORED);
        // The loop condition keeps this subtraction from wrapping, and the check keeps the flip
        // and the next step inside the record.
        if (stored > size - at - ENC_PIECE_HEAD_SIZE) return false;
        if (stored < original && stored > 4) {
            // Past the stream's 2-byte head, inside its compressed blocks.
            record[at + ENC_PIECE_HEAD_SIZE + 2 + (stored - 2) / 2] ^= 0x5A;
            return true;
        }
        at += ENC_PIECE_HEAD_SIZE + stored;
    }
    return false;
}

}  // namespace orvan::refproxy
