// The checked reader of a message received from the other side: every field
// is read through it, at an offset from the message's start, and a field
// that does not lie wholly within the message reads as absent. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/byte_order.h"

namespace orvan::twain {

class WireReader {
public:
    WireReader(const std::uint8_t* message, std::size_t length) : p_(message), length_(message ? length : 0) {}

    std::size_t length() const { return length_; }
    // True when n bytes at offset lie within the message; no sum overflows.
    bool Has(std::size_t offset, std::size_t n) const { return offset <= length_ && n <= length_ - offset; }

    bool U8(std::size_t offset, std::uint8_t* out) const {
        if (!Has(offset, 1)) return false;
        *out = p_[offset];
        return true;
    }
    bool U16(std::size_t offset, std::uint16_t* out) const {
        if (!Has(offset, 2)) return false;
        *out = LoadU16(p_ + offset);
        return true;
    }
    bool U32(std::size_t offset, std::uint32_t* out) const {
        if (!Has(offset, 4)) return false;
        *out = LoadU32(p_ + offset);
        return true;
    }
    // n bytes at offset, in place.
    bool Span(std::size_t offset, std::size_t n, const std::uint8_t** out) const {
        if (!Has(offset, n)) return false;
        *out = p_ + offset;
        return true;
    }
    // A NUL-padded text field of size bytes, copied into out (capacity bytes,
    // capacity above 0) and always NUL-terminated; a longer text is cut.
    bool Text(std::size_t offset, std::size_t size, char* out, std::size_t capacity) const {
        if (!Has(offset, size)) return false;
        std::size_t n = 0;
        while (n < size && n + 1 < capacity && p_[offset + n] != 0) {
            out[n] = static_cast<char>(p_[offset + n]);
            ++n;
        }
        for (std::size_t k = n; k < capacity; ++k) out[k] = 0;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t length_;
};

}  // namespace orvan::twain
