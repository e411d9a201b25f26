// A fuzz input read from its start: numbers little-endian, 0 once it is
// used up, so that every input, however short, makes a whole run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::fuzz {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t U8() { return at < size ? data[at++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16() | static_cast<std::uint32_t>(U16()) << 16); }
};

}  // namespace orvan::fuzz
