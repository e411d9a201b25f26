#include "capability_value.h"

#include <cstring>

#include "twain/twain_caps.h"

namespace orvan::dsm {

namespace {

// Offsets inside the packed containers.
constexpr std::size_t ONE_ITEM = 2;
// A two-byte item type comes first and four-byte fields follow without padding: 2, 6, 10, then the
// items at 14.
constexpr std::size_t ENUM_COUNT = 2, ENUM_CURRENT = 6, ENUM_DEFAULT = 10, ENUM_ITEMS = 14;
constexpr std::size_t RANGE_SIZE = 22;
constexpr std::size_t ARRAY_COUNT = 2, ARRAY_ITEMS = 6;
// A change of struct packing breaks the build here instead of silently shifting the fields.
static_assert(offsetof(TW_ONEVALUE, Item) == ONE_ITEM);
static_assert(offsetof(TW_ENUMERATION, ItemList) == ENUM_ITEMS);
static_assert(offsetof(TW_ARRAY, ItemList) == ARRAY_ITEMS);
static_assert(sizeof(TW_RANGE) == RANGE_SIZE);

// The four-byte fields start at offset 2, so a direct load through a cast pointer could be
// misaligned.
TW_UINT16 U16(const std::uint8_t* p) {
    TW_UINT16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
TW_UINT32 U32(const std::uint8_t* p) {
    TW_UINT32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Put16(std::uint8_t* p, TW_UINT16 v) { std::memcpy(p, &v, sizeof v); }
void Put32(std::uint8_t* p, TW_UINT32 v) { std::memcpy(p, &v, sizeof v); }

// A one-value container holds its item in place of a TW_UINT32, which is
// wider than the small types and narrower than frames and strings.
std::uint32_t OneValueSize(std::uint32_t itemSize) { return ONE_ITEM + (itemSize > 4 ? itemSize : 4); }

// An available of 0 means the size is unknown: the check then passes, and MAX_CONTAINER_ITEMS is
// what still bounds a list.
bool Fits(std::size_t available, std::size_t need) { return available == 0 || need <= available; }

bool CopyItems(const std::uint8_t* from, std::uint32_t count, std::uint32_t itemSize, Capability* out) {
    out->count = count;
    // An empty list still gets one byte, because Bytes::empty() is how a refused allocation is
    // recognised. count stays 0.
    out->items = refproxy::Bytes::Allocate(count * itemSize == 0 ? 1 : count * itemSize);
    if (out->items.empty()) return false;
    if (count > 0) std::memcpy(out->items.data(), from, count * itemSize);
    return true;
}

}  // namespace

Capability Capability::One(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 value) {
    Capability c;
    c.cap = cap;
    c.conType = TWON_ONEVALUE;
    c.itemType = itemType;
    c.count = 1;
    c.items = refproxy::Bytes::Allocate(4);
    // All four bytes are stored whatever the item type. Being little-endian, 300 is kept as 2C 01
    // 00 00, and Item reads the first two bytes back as 300 for a two-byte type. If the allocation
    // was refused, count is 1 with no items, which WriteContainer rejects.
    if (!c.items.empty()) Put32(c.items.data(), value);
    return c;
}

TW_UINT32 Capability::Item(std::uint32_t i) const {
    const std::uint32_t size = CapItemSize(itemType);
    if (size == 0 || size > 4 || i >= count || items.empty() || (i + 1) * size > items.size()) return 0;
    const std::uint8_t* p = items.data() + i * size;
    switch (size) {
    case 1: return p[0];
    case 2: return U16(p);
    default: return U32(p);
    }
}

bool ReadContainer(TW_UINT16 conType, const std::uint8_t* block, std::size_t available, Capability* out) {
    if (!Fits(available, 2)) return false;
    const TW_UINT16 itemType = U16(block);
    const std::uint32_t size = CapItemSize(itemType);
    if (size == 0) return false;
    out->conType = conType;
    out->itemType = itemType;
    switch (conType) {
    case TWON_ONEVALUE:
        if (!Fits(available, OneValueSize(size))) return false;
        return CopyItems(block + ONE_ITEM, 1, size, out);
    case TWON_ENUMERATION: {
        if (!Fits(available, ENUM_ITEMS)) return false;
        const std::uint32_t n = U32(block + ENUM_COUNT);
        if (n > MAX_CONTAINER_ITEMS || !Fits(available, ENUM_ITEMS + std::size_t{n} * size)) return false;
        out->currentIndex = U32(block + ENUM_CURRENT);
        out->defaultIndex = U32(block + ENUM_DEFAULT);
        if (n > 0 && (out->currentIndex >= n || out->defaultIndex >= n)) return false;
        return CopyItems(block + ENUM_ITEMS, n, size, out);
    }
    case TWON_RANGE:
        if (size > 4 || !Fits(available, RANGE_SIZE)) return false;
        out->count = 0;
        out->minValue = U32(block + 2);
        out->maxValue = U32(block + 6);
        out->stepSize = U32(block + 10);
        out->defaultValue = U32(block + 14);
        out->currentValue = U32(block + 18);
        return true;
    case TWON_ARRAY: {
        if (!Fits(available, ARRAY_ITEMS)) return false;
        const std::uint32_t n = U32(block + ARRAY_COUNT);
        if (n > MAX_CONTAINER_ITEMS || !Fits(available, ARRAY_ITEMS + std::size_t{n} * size)) return false;
        return CopyItems(block + ARRAY_ITEMS, n, size, out);
    }
    default: return false;
    }
}

TW_HANDLE WriteContainer(const Capability& v, const ContainerMemory& memory, TW_UINT16* errorCode) {
    *errorCode = TWCC_BADVALUE;
    const std::uint32_t size = CapItemSize(v.itemType);
    if (size == 0 || v.count > MAX_CONTAINER_ITEMS) return nullptr;
    const std::uint32_t itemBytes = v.count * size;
    if (v.conType != TWON_RANGE && (v.items.empty() || v.items.size() < itemBytes)) return nullptr;
    std::uint32_t total = 0;
    switch (v.conType) {
    case TWON_ONEVALUE:
        if (v.count != 1) return nullptr;
        total = OneValueSize(size);
        break;
    case TWON_ENUMERATION:
        if (v.count == 0 || v.currentIndex >= v.count || v.defaultIndex >= v.count) return nullptr;
        total = ENUM_ITEMS + itemBytes;
        break;
    case TWON_RANGE:
        if (size > 4) return nullptr;
        total = RANGE_SIZE;
        break;
    case TWON_ARRAY: total = ARRAY_ITEMS + itemBytes; break;
    default: return nullptr;
    }
    *errorCode = TWCC_LOWMEMORY;
    TW_HANDLE h = memory.Allocate(total);
    auto* p = static_cast<std::uint8_t*>(memory.Lock(h));
    if (!p) {
        memory.Free(h);
        return nullptr;
    }
    Put16(p, v.itemType);
    switch (v.conType) {
    case TWON_ONEVALUE: std::memcpy(p + ONE_ITEM, v.items.data(), size); break;
    case TWON_ENUMERATION:
        Put32(p + ENUM_COUNT, v.count);
        Put32(p + ENUM_CURRENT, v.currentIndex);
        Put32(p + ENUM_DEFAULT, v.defaultIndex);
        std::memcpy(p + ENUM_ITEMS, v.items.data(), itemBytes);
        break;
    case TWON_RANGE:
        Put32(p + 2, v.minValue);
        Put32(p + 6, v.maxValue);
        Put32(p + 10, v.stepSize);
        Put32(p + 14, v.defaultValue);
        Put32(p + 18, v.currentValue);
        break;
    default:
        Put32(p + ARRAY_COUNT, v.count);
        if (itemBytes > 0) std::memcpy(p + ARRAY_ITEMS, v.items.data(), itemBytes);
        break;
    }
    memory.Unlock(h);
    *errorCode = TWCC_SUCCESS;
    return h;
}

}  // namespace orvan::dsm
