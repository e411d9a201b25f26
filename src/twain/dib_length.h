// The length of a packed DIB (BITMAPINFOHEADER, colour table, rows) as its
// header gives it, so that a native transfer's block is copied no further
// than the image it holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::twain {

inline constexpr std::uint32_t DIB_HEADER_MIN = 40;
// Largest DIB accepted from a source; beyond it the header is not believed.
inline constexpr std::uint64_t DIB_MAX_BYTES = 1ull << 31;

// 0 when the header is not a DIB's, or its image is larger than available
// (0: the block's size is unknown) or than DIB_MAX_BYTES.
std::uint64_t DibLength(const std::uint8_t* dib, std::size_t available);

}  // namespace orvan::twain
