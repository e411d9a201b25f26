// The virtual source's capabilities: what it offers, what is set now, and
// the record that answers a DAT_CAPABILITY request.
#pragma once

#include <cstdint>

namespace orvan::refproxy {

class Capabilities {
public:
    explicit Capabilities(std::uint32_t defaultSeed);

    // Writes the capability record of cap at the answer's TWAIN data; false
    // (nothing written) when the source lacks cap.
    bool Describe(std::uint16_t cap, std::uint8_t* message) const;
    // TWCC_SUCCESS, or why the value was not taken.
    std::uint16_t Set(std::uint16_t cap, std::uint32_t value);
    std::uint16_t Reset(std::uint16_t cap);

    std::uint16_t PixelType() const;
    std::uint32_t XResolution() const;
    std::uint32_t YResolution() const;
    std::uint16_t PaperSizeCode() const;
    std::uint32_t TransferCount() const;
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
        std::uint32_t defaultValue;
        std::uint32_t count;  // allowed values, or 3 for minimum, maximum, step
        std::uint32_t values[8];
        std::uint32_t current;
    };
    static constexpr unsigned kEntries = 7;

    const Entry* Find(std::uint16_t cap) const;
    Entry* Find(std::uint16_t cap);
    std::uint32_t Current(std::uint16_t cap) const;

    Entry entries_[kEntries];
};

}  // namespace orvan::refproxy
