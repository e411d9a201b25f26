// A capability's value held in our own memory, and its conversion to and
// from the container a source reads and writes. Items keep TWAIN's in-memory
// form (little-endian, CapItemSize bytes each), so nothing is lost on the way.
#pragma once

#include <cstdint>

#include "container_memory.h"
#include "proxy/bytes.h"
#include "twain_types.h"

namespace orvan::dsm {

struct Capability {
    TW_UINT16 cap = 0;
    TW_UINT16 conType = TWON_ONEVALUE;
    TW_UINT16 itemType = TWTY_UINT16;
    // One value: 1 item. Enumeration and array: count items. Range: none.
    std::uint32_t count = 0;
    refproxy::Bytes items;
    std::uint32_t currentIndex = 0;  // enumeration
    std::uint32_t defaultIndex = 0;  // enumeration
    // Range, each as the container's TW_UINT32 holds it.
    TW_UINT32 minValue = 0, maxValue = 0, stepSize = 0, defaultValue = 0, currentValue = 0;

    // The one-value form of a value of up to four bytes.
    static Capability One(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 value);
    // Item i as an integer (items of up to four bytes; 0 otherwise).
    TW_UINT32 Item(std::uint32_t i) const;
};

// Largest number of items a container may hold for us; more is refused as a
// bad value rather than trusted.
inline constexpr std::uint32_t MAX_CONTAINER_ITEMS = 1u << 16;

// Reads the container of the given type that block holds (available bytes,
// or 0 when the allocator cannot say). False: unknown type or item type, or
// the counts and indexes do not fit.
bool ReadContainer(TW_UINT16 conType, const std::uint8_t* block, std::size_t available, Capability* out);
// A new container holding value, allocated from memory; nullptr on a bad
// value (unknown types, items missing) or when memory is refused.
TW_HANDLE WriteContainer(const Capability& value, const ContainerMemory& memory, TW_UINT16* errorCode);

}  // namespace orvan::dsm
