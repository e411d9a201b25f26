// Packet blocks carved from larger pieces: a message of many packets takes
// its blocks from pieces of up to 2 MiB, faulted in at once, and each piece
// goes back to the system whole once its last packet has been sent (a few
// whole pieces of 256 KiB and more are kept for the next messages until they
// have been idle a while). Every block still counts as one allocation (and can fail as one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvan {

struct PacketPiece {
    std::atomic<std::uint32_t> Live;  // blocks not yet released, and the carver's own hold
    std::size_t Size;                 // bytes of the piece, this record included
    std::size_t Used;                 // bytes carved so far (the carver's alone)
};

inline constexpr std::size_t PACKET_PIECE_BYTES = 2u << 20;

// One producer's carving, for the blocks of one message.
class PieceCarver {
public:
    // need: the bytes of all the blocks still to come, which sizes the
    // pieces (no piece larger than what is left to carve).
    explicit PieceCarver(std::size_t need) : need_(need) {}
    ~PieceCarver();
    PieceCarver(const PieceCarver&) = delete;
    PieceCarver& operator=(const PieceCarver&) = delete;

    // A block of bytes: none when this allocation fails (the heap's fault
    // countdown), *piece says where it lies (none: a heap block of its own,
    // when no piece could be had).
    void* Carve(std::size_t bytes, PacketPiece** piece);

private:
    PacketPiece* current_ = nullptr;
    std::size_t need_;
};

// A carved block is gone; the piece goes back once its last one is (a
// whole piece is kept a while for the next message first).
void PieceRelease(PacketPiece* piece);
// Gives the kept pieces back: all of them (the queue's stop), or those
// not needed for two seconds (the host's poll that finds nothing queued).
void FreeKeptPieces();
void FreeIdlePieces();
// Pieces holding packets not yet released (kept ones not counted).
std::uint32_t PiecesInUse();
// Whole pieces kept for the next messages.
std::uint32_t PiecesKept();

// The bytes a block of n takes in a piece.
constexpr std::size_t CarvedSize(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

}  // namespace orvan
