// TWAIN capability records on the wire between the server side and the
// proxy: one container (one value, enumeration, range or array) of any item
// type, with the checked reader that every received record goes through.
// Header-only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/twain_message.h"
#include "twain_values.h"

namespace orvan::twain {

// Bytes of one item of a type on the wire; 0 for a type TWAIN lacks.
inline std::uint32_t CapItemSize(std::uint16_t type) {
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    case TWTY_FRAME: return 16;
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    default: return 0;
    }
}
inline bool IsStringType(std::uint16_t type) { return type >= TWTY_STR32 && type <= TWTY_STR255; }

// A TW_FIX32 as one number: the value times 65536.
inline std::int32_t FixFromWhole(std::int32_t whole) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole) << 16);
}
inline std::int32_t FixFromRatio(std::int64_t num, std::int64_t den) {
    // Rounded to the nearest 1/65536, halves away from zero.
    std::int64_t scaled = num * 65536;
    std::int64_t q = (scaled + (scaled >= 0 ? den / 2 : -den / 2)) / den;
    return static_cast<std::int32_t>(q);
}
// Rounded to the nearest whole number.
inline std::int32_t FixToWhole(std::int32_t fix) {
    return static_cast<std::int32_t>((std::int64_t{fix} + 0x8000) >> 16);
}
// TW_FIX32 is { TW_INT16 Whole; TW_UINT16 Frac; }: the whole part comes first.
inline void StoreFix32(std::uint8_t* p, std::int32_t fix) {
    const std::uint32_t u = static_cast<std::uint32_t>(fix);
    StoreU16(p, static_cast<std::uint16_t>(u >> 16));
    StoreU16(p + 2, static_cast<std::uint16_t>(u & 0xFFFF));
}
inline std::int32_t LoadFix32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{LoadU16(p)} << 16) | LoadU16(p + 2));
}

// One item. Integers and BOOL in number (signed types sign-extended), FIX32
// as value times 65536, a frame as Left, Top, Right, Bottom in FIX32, strings
// in text (at most the type's length).
struct CapItem {
    std::int32_t number = 0;
    std::int32_t frame[4] = {};
    std::string text;

    static CapItem Of(std::int32_t n) {
        CapItem i;
        i.number = n;
        return i;
    }
    static CapItem Frame(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
        CapItem i;
        i.frame[0] = l;
        i.frame[1] = t;
        i.frame[2] = r;
        i.frame[3] = b;
        return i;
    }
    static CapItem Text(std::string s) {
        CapItem i;
        i.text = std::move(s);
        return i;
    }
    bool operator==(const CapItem& o) const {
        return number == o.number && frame[0] == o.frame[0] && frame[1] == o.frame[1] && frame[2] == o.frame[2] &&
               frame[3] == o.frame[3] && text == o.text;
    }
};

// A capability and its container. Range items are MinValue, MaxValue,
// StepSize, DefaultValue, CurrentValue; an enumeration's current and default
// are indexes into its items; a one-value and an array have no indexes.
struct Capability {
    std::uint16_t cap = 0;
    std::uint16_t conType = TWON_ONEVALUE;
    std::uint16_t itemType = TWTY_UINT16;
    std::uint16_t support = 0;  // TWQC_* in answers, 0 in requests
    std::uint32_t currentIndex = 0;
    std::uint32_t defaultIndex = 0;
    std::vector<CapItem> items;

    static Capability One(std::uint16_t cap, std::uint16_t type, CapItem item) {
        Capability c;
        c.cap = cap;
        c.itemType = type;
        c.items.push_back(std::move(item));
        return c;
    }
};

// The record behind the TWAIN header.
inline constexpr std::size_t OFF_CAP_CAP = TWAIN_HEADER_SIZE + 0;       // u16
inline constexpr std::size_t OFF_CAP_CONTYPE = TWAIN_HEADER_SIZE + 2;   // u16 TWON_*
inline constexpr std::size_t OFF_CAP_ITEMTYPE = TWAIN_HEADER_SIZE + 4;  // u16 TWTY_*
inline constexpr std::size_t OFF_CAP_SUPPORT = TWAIN_HEADER_SIZE + 6;   // u16 TWQC_*
inline constexpr std::size_t OFF_CAP_NUMITEMS = TWAIN_HEADER_SIZE + 8;  // u32
inline constexpr std::size_t OFF_CAP_CURRENT = TWAIN_HEADER_SIZE + 12;  // u32 index
inline constexpr std::size_t OFF_CAP_DEFAULT = TWAIN_HEADER_SIZE + 16;  // u32 index
inline constexpr std::size_t OFF_CAP_ITEMS = TWAIN_HEADER_SIZE + 20;
inline constexpr std::uint32_t CAP_GET_REQUEST_MIN = TWAIN_HEADER_SIZE + 2;
inline constexpr std::uint32_t CAP_RECORD_HEAD = OFF_CAP_ITEMS - TWAIN_HEADER_SIZE;
// More items than any device offers; bounds what a request can make us hold.
inline constexpr std::uint32_t CAP_MAX_ITEMS = 4096;

inline std::uint32_t CapRecordSize(const Capability& c) {
    return CAP_RECORD_HEAD + CapItemSize(c.itemType) * static_cast<std::uint32_t>(c.items.size());
}

inline void StoreCapItem(std::uint8_t* p, std::uint16_t type, const CapItem& item) {
    const std::uint32_t n = static_cast<std::uint32_t>(item.number);
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: p[0] = static_cast<std::uint8_t>(n); break;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: StoreU16(p, static_cast<std::uint16_t>(n)); break;
    case TWTY_INT32:
    case TWTY_UINT32: StoreU32(p, n); break;
    case TWTY_FIX32: StoreFix32(p, item.number); break;
    case TWTY_FRAME:
        for (int i = 0; i < 4; ++i) StoreFix32(p + 4 * i, item.frame[i]);
        break;
    default: {
        // A NUL-padded string, cut to leave room for its NUL.
        const std::uint32_t size = CapItemSize(type);
        std::uint32_t k = 0;
        for (; k < item.text.size() && k + 1 < size; ++k) p[k] = static_cast<std::uint8_t>(item.text[k]);
        for (; k < size; ++k) p[k] = 0;
    }
    }
}

inline CapItem LoadCapItem(const std::uint8_t* p, std::uint16_t type) {
    CapItem i;
    switch (type) {
    case TWTY_INT8: i.number = static_cast<std::int8_t>(p[0]); break;
    case TWTY_UINT8: i.number = p[0]; break;
    case TWTY_INT16: i.number = static_cast<std::int16_t>(LoadU16(p)); break;
    case TWTY_UINT16:
    case TWTY_BOOL: i.number = LoadU16(p); break;
    case TWTY_INT32:
    case TWTY_UINT32: i.number = static_cast<std::int32_t>(LoadU32(p)); break;
    case TWTY_FIX32: i.number = LoadFix32(p); break;
    case TWTY_FRAME:
        for (int k = 0; k < 4; ++k) i.frame[k] = LoadFix32(p + 4 * k);
        break;
    default: {
        const std::uint32_t size = CapItemSize(type);
        std::uint32_t n = 0;
        while (n < size && p[n] != 0) ++n;
        i.text.assign(reinterpret_cast<const char*>(p), n);
    }
    }
    return i;
}

// Writes c at p, which holds CapRecordSize(c) bytes.
inline void WriteCapability(std::uint8_t* p, const Capability& c) {
    StoreU16(p + 0, c.cap);
    StoreU16(p + 2, c.conType);
    StoreU16(p + 4, c.itemType);
    StoreU16(p + 6, c.support);
    StoreU32(p + 8, static_cast<std::uint32_t>(c.items.size()));
    StoreU32(p + 12, c.currentIndex);
    StoreU32(p + 16, c.defaultIndex);
    const std::uint32_t size = CapItemSize(c.itemType);
    for (std::size_t i = 0; i < c.items.size(); ++i)
        StoreCapItem(p + CAP_RECORD_HEAD + i * size, c.itemType, c.items[i]);
}

// Why a received record was not taken.
enum class CapReadError { None, Short, BadType, BadContainer, BadCount };

// Reads the record of length bytes at p (the TWAIN data of a message):
// every field within length, a known item type, a container whose item
// count and indexes fit it.
inline CapReadError ReadCapability(const std::uint8_t* p, std::uint32_t length, Capability* out) {
    if (length < CAP_RECORD_HEAD) return CapReadError::Short;
    Capability c;
    c.cap = LoadU16(p);
    c.conType = LoadU16(p + 2);
    c.itemType = LoadU16(p + 4);
    c.support = LoadU16(p + 6);
    const std::uint32_t count = LoadU32(p + 8);
    c.currentIndex = LoadU32(p + 12);
    c.defaultIndex = LoadU32(p + 16);
    const std::uint32_t size = CapItemSize(c.itemType);
    if (size == 0) return CapReadError::BadType;
    switch (c.conType) {
    case TWON_ONEVALUE:
        if (count != 1) return CapReadError::BadCount;
        break;
    case TWON_RANGE:
        if (count != 5 || size > 4) return CapReadError::BadCount;  // numbers only
        break;
    case TWON_ENUMERATION:
        if (count == 0 || count > CAP_MAX_ITEMS || c.currentIndex >= count || c.defaultIndex >= count)
            return CapReadError::BadCount;
        break;
    case TWON_ARRAY:
        if (count > CAP_MAX_ITEMS) return CapReadError::BadCount;
        break;
    default: return CapReadError::BadContainer;
    }
    if ((length - CAP_RECORD_HEAD) / size < count) return CapReadError::Short;
    c.items.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        c.items.push_back(LoadCapItem(p + CAP_RECORD_HEAD + i * size, c.itemType));
    *out = std::move(c);
    return CapReadError::None;
}

// The value a container stands for now: the one value, the current item of
// an enumeration, the current value of a range; null for an array.
inline const CapItem* CurrentItem(const Capability& c) {
    switch (c.conType) {
    case TWON_ONEVALUE: return c.items.empty() ? nullptr : &c.items[0];
    case TWON_ENUMERATION: return c.currentIndex < c.items.size() ? &c.items[c.currentIndex] : nullptr;
    case TWON_RANGE: return c.items.size() == 5 ? &c.items[4] : nullptr;
    default: return nullptr;
    }
}
inline const CapItem* DefaultItem(const Capability& c) {
    switch (c.conType) {
    case TWON_ONEVALUE: return c.items.empty() ? nullptr : &c.items[0];
    case TWON_ENUMERATION: return c.defaultIndex < c.items.size() ? &c.items[c.defaultIndex] : nullptr;
    case TWON_RANGE: return c.items.size() == 5 ? &c.items[3] : nullptr;
    default: return nullptr;
    }
}

// The container that holds one value, of the same item type.
inline Capability AsOneValue(const Capability& c, const CapItem& item) {
    Capability one = Capability::One(c.cap, c.itemType, item);
    one.support = c.support;
    return one;
}

}  // namespace orvan::twain
