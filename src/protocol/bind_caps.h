// BindCaps: one set of capability values settled in the bind exchange. The
// same 8 bytes travel in bind packets' blocks (field by field) and, whole, in
// the capability message to a proxy. Header-only: the proxy program reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"

namespace orvan {

#pragma pack(push, 1)
struct BindCaps {
    std::uint32_t Cap1 = 0;
    std::uint16_t CompressionLevel = 0;
    std::uint8_t Cap3 = 0;
    std::uint8_t Cap4 = 0;
};
#pragma pack(pop)

static_assert(sizeof(BindCaps) == 8);
static_assert(offsetof(BindCaps, Cap1) == 0);
static_assert(offsetof(BindCaps, CompressionLevel) == 4);
static_assert(offsetof(BindCaps, Cap3) == 6);
static_assert(offsetof(BindCaps, Cap4) == 7);

inline constexpr std::size_t BIND_CAPS_SIZE = 8;

inline bool operator==(const BindCaps& a, const BindCaps& b) {
    return a.Cap1 == b.Cap1 && a.CompressionLevel == b.CompressionLevel && a.Cap3 == b.Cap3 && a.Cap4 == b.Cap4;
}

inline void StoreBindCaps(std::uint8_t* p, const BindCaps& c) {
    StoreU32(p + 0, c.Cap1);
    StoreU16(p + 4, c.CompressionLevel);
    p[6] = c.Cap3;
    p[7] = c.Cap4;
}

inline BindCaps LoadBindCaps(const std::uint8_t* p) {
    BindCaps c;
    c.Cap1 = LoadU32(p + 0);
    c.CompressionLevel = LoadU16(p + 4);
    c.Cap3 = p[6];
    c.Cap4 = p[7];
    return c;
}

// The set as one 64-bit value (its 8 bytes, little-endian), for a set that
// one thread writes and others read without a lock.
inline std::uint64_t PackBindCaps(const BindCaps& c) {
    std::uint8_t b[BIND_CAPS_SIZE];
    StoreBindCaps(b, c);
    return static_cast<std::uint64_t>(LoadU32(b)) | (static_cast<std::uint64_t>(LoadU32(b + 4)) << 32);
}

inline BindCaps UnpackBindCaps(std::uint64_t v) {
    std::uint8_t b[BIND_CAPS_SIZE];
    StoreU32(b, static_cast<std::uint32_t>(v));
    StoreU32(b + 4, static_cast<std::uint32_t>(v >> 32));
    return LoadBindCaps(b);
}

}  // namespace orvan
