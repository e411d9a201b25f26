#include "packet_pieces.h"

#include <new>

#include "platform/platform.h"

namespace orvan {

namespace {
constexpr std::size_t kHead = CarvedSize(sizeof(PacketPiece));

// Whole pieces kept for the next messages instead of being faulted in
// again (and unmapped, which stops every thread of the process for its TLB,
// on the host's thread that sent the last packet), up to 32 of them, 64 MiB
// at most, until they have not been needed for a while; each slot taken and
// filled by one exchange. A page streams in messages of a size, so a piece
// is kept whatever its size from kKeptLeast on, and serves a message that
// needs no less and not much less than it holds.
constexpr int kKeptPieces = 32;
constexpr std::size_t kKeptLeast = 256u << 10;
constexpr std::uint64_t kKeptIdleMicros = 2'000'000;
std::atomic<void*> g_kept[kKeptPieces];
std::atomic<int> g_keptCount{0};
std::atomic<std::uint64_t> g_lastKeptMicros{0};
std::atomic<std::uint32_t> g_idleChecks{0};
std::atomic<std::uint32_t> g_inUse{0};

// A kept piece's first bytes say its size; the piece record is gone.
std::size_t& KeptSize(void* memory) { return *static_cast<std::size_t*>(memory); }

bool Keep(void* memory, std::size_t size) {
    KeptSize(memory) = size;
    for (auto& slot : g_kept) {
        void* none = nullptr;
        if (slot.compare_exchange_strong(none, memory, std::memory_order_release, std::memory_order_relaxed)) {
            g_keptCount.fetch_add(1, std::memory_order_relaxed);
            g_lastKeptMicros.store(platform::MonotonicMicros(), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// A kept piece of size to a quarter more; *size is then what it holds.
void* TakeKept(std::size_t* size) {
    if (g_keptCount.load(std::memory_order_relaxed) == 0) return nullptr;
    const std::size_t want = *size;
    for (auto& slot : g_kept) {
        if (!slot.load(std::memory_order_relaxed)) continue;
        // Looked at only once taken: a piece in a slot may be taken and
        // freed by another thread at any moment.
        void* p = slot.exchange(nullptr, std::memory_order_acquire);
        if (!p) continue;
        g_keptCount.fetch_sub(1, std::memory_order_relaxed);
        const std::size_t held = KeptSize(p);
        if (held >= want && held - want <= want / 4) {
            *size = held;
            return p;
        }
        if (!Keep(p, held)) platform::PieceFree(p, held);
    }
    return nullptr;
}

// A piece for need bytes of blocks, at most PACKET_PIECE_BYTES unless one
// block of least bytes needs more.
PacketPiece* NewPiece(std::size_t need, std::size_t least) {
    std::size_t size = kHead + need;
    if (size > PACKET_PIECE_BYTES) size = PACKET_PIECE_BYTES;
    if (size < kHead + least) size = kHead + least;
    void* memory = size >= kKeptLeast && size <= PACKET_PIECE_BYTES ? TakeKept(&size) : nullptr;
    if (!memory) memory = platform::PieceAlloc(size);
    if (!memory) return nullptr;
    auto* piece = new (memory) PacketPiece{};
    piece->Live.store(1, std::memory_order_relaxed);  // the carver's hold
    piece->Size = size;
    piece->Used = kHead;
    g_inUse.fetch_add(1, std::memory_order_relaxed);
    return piece;
}
}  // namespace

void PieceRelease(PacketPiece* piece) {
    if (piece->Live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::size_t size = piece->Size;
    piece->~PacketPiece();
    g_inUse.fetch_sub(1, std::memory_order_relaxed);
    if (size >= kKeptLeast && size <= PACKET_PIECE_BYTES && Keep(piece, size)) return;
    platform::PieceFree(piece, size);
}

PieceCarver::~PieceCarver() {
    if (current_) PieceRelease(current_);
}

void* PieceCarver::Carve(std::size_t bytes, PacketPiece** piece) {
    *piece = nullptr;
    // One allocation a block, as a heap block would be.
    if (platform::FaultHit(platform::Fault::Heap)) return nullptr;
    const std::size_t size = CarvedSize(bytes);
    need_ = need_ > size ? need_ - size : 0;
    if (!current_ || current_->Size - current_->Used < size) {
        if (current_) PieceRelease(current_);
        current_ = NewPiece(size + need_, size);
        // No room for the pieces planned: this block in a piece of its own.
        if (!current_) current_ = NewPiece(size, size);
        if (!current_) return nullptr;
    }
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(current_) + current_->Used;
    current_->Used += size;
    current_->Live.fetch_add(1, std::memory_order_relaxed);
    *piece = current_;
    return block;
}

void FreeKeptPieces() {
    for (auto& slot : g_kept) {
        if (void* p = slot.exchange(nullptr, std::memory_order_acquire)) {
            g_keptCount.fetch_sub(1, std::memory_order_relaxed);
            platform::PieceFree(p, KeptSize(p));
        }
    }
}

std::uint32_t PiecesInUse() { return g_inUse.load(std::memory_order_relaxed); }

std::uint32_t PiecesKept() { return static_cast<std::uint32_t>(g_keptCount.load(std::memory_order_relaxed)); }

void FreeIdlePieces() {
    if (g_keptCount.load(std::memory_order_relaxed) == 0) return;
    // The clock is read on one call in 64: the host may poll without pause.
    if ((g_idleChecks.fetch_add(1, std::memory_order_relaxed) & 63) != 0) return;
    if (platform::MonotonicMicros() - g_lastKeptMicros.load(std::memory_order_relaxed) < kKeptIdleMicros) return;
    FreeKeptPieces();
}

}  // namespace orvan
