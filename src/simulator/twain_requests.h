// The TWAIN data of the server side's requests, and what it reads from the
// answers, in the proxy's layout (protocol/twain_data.h).
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/twain_data.h"
#include "server_channel.h"
#include "twain/twain_caps.h"
#include "twain/twain_records.h"

namespace orvan::host {

// A DAT_CAPABILITY request's data: the whole container (MSG_SET), or the
// capability id alone (any other message); DAT_IMAGEMEMXFER's request.
using twain::CapabilityData;
using twain::CapabilityIdData;
using twain::MemoryTransferData;
// A one-value container of a number of that item type.
twain::Capability OneValue(std::uint16_t cap, std::uint16_t itemType, std::int32_t number);
// The record of a DAT_CAPABILITY answer; false when it does not read.
inline bool ReadCapabilityAnswer(const Bytes& answer, twain::Capability* out) {
    return twain::ReadCapabilityAnswer(answer.data(), answer.size(), out) == twain::RecordError::None;
}
// DAT_IMAGELAYOUT: the frame in FIX32 inches.
Bytes LayoutData(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

// A page as PNM writes it: rows top-down without padding, RGB, gray, or 1
// bit a pixel with 1 black.
struct Raster {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bitsPerPixel = 0;
    std::vector<std::uint8_t> data;
};
// From a DIB (bottom-up, BGR, padded rows, 1-bit palette black first).
bool RasterFromDib(const std::uint8_t* dib, std::uint32_t size, Raster* out);
// One memory-transfer strip appended (TWAIN's memory rows: RGB, 1 bit with
// 0 black); false when the strip does not fit the page.
bool AppendStrip(const Bytes& answer, std::uint16_t bitsPerPixel, Raster* page);
// A binary PNM file (P4, P5, P6 with maxval 255) as a raster.
bool RasterFromPnm(const std::vector<std::uint8_t>& file, Raster* out);

}  // namespace orvan::host
