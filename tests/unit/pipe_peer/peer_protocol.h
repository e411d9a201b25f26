// What the pipe channel tests and their child process, pipe_peer, say to
// each other. Every request is one frame whose first byte is its command.
#pragma once

#include <cstdint>

namespace orvan::test {

enum : std::uint8_t {
    PEER_ECHO = 'E',    // rest of the body -> 'e' + the same bytes
    PEER_SEND = 'S',    // u32 size, u32 seed -> a frame of size pattern bytes
    PEER_CHECK = 'C',   // u32 seed, pattern bytes -> 'c', u32 bytes read, u32 1 when all matched
    PEER_CLOSE = 'Q',   // the peer closes its channel from within the callback
    PEER_EXIT = 'X',    // the peer ends at once
    PEER_HANDLE = 'H',  // u32 handle value of the parent -> 'h', u32 1 when the peer holds it
    PEER_ECHOED = 'e',
    PEER_CHECKED = 'c',
    PEER_HANDLE_HELD = 'h',
};

// The peer reads a checked body in pieces of this size.
inline constexpr std::uint32_t PEER_READ_PIECE = 2018;

// A byte of a long pattern that depends on its position, so that a lost,
// doubled or reordered piece shows.
inline std::uint8_t PatternByte(std::uint32_t seed, std::uint64_t i) {
    std::uint32_t x = static_cast<std::uint32_t>(i >> 2) * 0x9E3779B1u ^ seed;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return static_cast<std::uint8_t>(x >> ((i & 3) * 8));
}

}  // namespace orvan::test
