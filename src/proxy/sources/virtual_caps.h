// The virtual scanner's capabilities: what it offers, what is set now, and
// their TWAIN records.
#pragma once

#include <cstdint>
#include <vector>

#include "twain/twain_caps.h"

namespace orvan::refproxy {

// The resolutions the scanner offers (whole dpi, both directions) and the
// one it starts at. These are the scanner's own; a fuzz target offers tiny
// ones so that each of its pages is a few kilobytes. A list that is empty,
// too long, or lacks its default gives the scanner's own.
struct VirtualResolutions {
    static constexpr std::uint32_t kMax = 8;
    std::uint32_t count = 6;
    std::uint32_t dpi[kMax] = {75, 100, 150, 200, 300, 600};
    std::uint32_t byDefault = 300;
};

class VirtualCaps {
public:
    explicit VirtualCaps(std::uint32_t defaultSeed, const VirtualResolutions& resolutions = {});

    std::vector<std::uint16_t> Supported() const;
    // TWCC_SUCCESS with the record, or TWCC_CAPUNSUPPORTED.
    std::uint16_t Describe(std::uint16_t cap, twain::Capability* out) const;
    // TWCC_SUCCESS, or why the value was not taken.
    std::uint16_t Set(std::uint16_t cap, std::int32_t value);
    std::uint16_t Reset(std::uint16_t cap);

    std::uint16_t PixelType() const;
    std::uint32_t XResolution() const;  // whole dots per inch
    std::uint32_t YResolution() const;
    std::uint16_t PaperSizeCode() const;
    std::uint32_t Seed() const;
    std::uint16_t BitsPerPixel() const;
    // Width and height of the current paper size in tenths of a millimetre.
    std::uint32_t PhysicalWidth() const;
    std::uint32_t PhysicalHeight() const;

private:
    struct Entry {
        std::uint16_t cap;
        std::uint16_t itemType;
        std::uint16_t conType;  // TWON_ENUMERATION or TWON_RANGE
        std::int32_t defaultValue;
        std::uint32_t count;  // allowed values, or 3 for minimum, maximum, step
        std::int32_t values[8];
        std::int32_t current;
    };
    static constexpr unsigned kEntries = 5;

    const Entry* Find(std::uint16_t cap) const;
    Entry* Find(std::uint16_t cap);
    std::int32_t Current(std::uint16_t cap) const;

    Entry entries_[kEntries];
};

}  // namespace orvan::refproxy
