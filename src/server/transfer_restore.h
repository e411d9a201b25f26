// Compressed image data of transfer answers restored: the record and its
// pieces (docs/proxy-twain-data.md, "Compressed image data") checked
// against the lengths the answer gives and inflated, never to more than
// the bound the caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::server {

// The most bytes restored from one answer unless the caller says otherwise.
inline constexpr std::uint32_t RESTORE_MAX_BYTES = 512u << 20;

// record: the answer's bytes from its image data on (the record, then every
// piece, to the end of the answer); original: the bytes the answer says the
// image data holds (DibSize, BytesWritten). The restored bytes in *out, or
// false with *error saying what is wrong.
bool InflateTransferData(const std::uint8_t* record, std::size_t size, std::uint32_t original,
                         std::vector<std::uint8_t>* out, std::string* error,
                         std::uint32_t maxBytes = RESTORE_MAX_BYTES);

// A compressed transfer answer (native or memory, by memory) as it would
// be had its image data travelled plain, its encoding marks cleared, in
// *plain with *restored; an answer that is not compressed is left alone
// (*restored false). False with *error when the compressed data is wrong.
bool RestoreTransferAnswer(const std::vector<std::uint8_t>& answer, bool memory, std::vector<std::uint8_t>* plain,
                           bool* restored, std::string* error, std::uint32_t maxBytes = RESTORE_MAX_BYTES);

}  // namespace orvan::server
