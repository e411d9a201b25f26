// Little-endian loads and stores for records read from and written to bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace orvan {

// Converts between integers and little-endian bytes with shifts, so neither the host's byte order
// nor the pointer's alignment matters. Bytes 34 12 load as 0x1234. Nothing checks lengths: callers
// provide two or four bytes.
inline std::uint16_t LoadU16(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t LoadU32(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // Each byte is widened to unsigned before its shift; as a plain int, 0x80 << 24 would reach
    // the sign bit.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline void StoreU16(void* p, std::uint16_t v) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void StoreU32(void* p, std::uint32_t v) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
    b[2] = static_cast<std::uint8_t>(v >> 16);
    b[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace orvan
