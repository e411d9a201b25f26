/*
 * Keeps seven settable values in a fixed table and works out three read-only ones (physical width,
 * physical height, bit depth) from them on request. Set and Reset change an entry's current value
 * and nothing else. The getters and Describe read the table anew on each call, so a new paper size
 * or pixel type shows in the derived values at once.
 */
#include "capabilities.h"

#include "pages/page_generator.h"
#include "protocol/twain_data.h"

namespace orvan::refproxy {

using namespace twain;

namespace {
// These have no table entry, so Find fails for them as it does for an unknown cap; this test lets
// Set and Reset tell the two apart. The list has to match the derived cases in Describe.
bool IsDerived(std::uint16_t cap) {
    return cap == ICAP_PHYSICALWIDTH || cap == ICAP_PHYSICALHEIGHT || cap == ICAP_BITDEPTH;
}
}  // namespace

// Each row gives cap, item type, container type, default, count, values and current. The last is a
// placeholder until the body copies the default over it, so defaultSeed reaches Seed() that way.
Capabilities::Capabilities(std::uint32_t defaultSeed)
    : entries_{
          {CAP_XFERCOUNT, TWTY_UINT32, TWON_RANGE, 1, 3, {1, 100, 1}, 0},
          {ICAP_PIXELTYPE, TWTY_UINT16, TWON_ENUMERATION, TWPT_RGB, 2, {TWPT_GRAY, TWPT_RGB}, 0},
          {ICAP_XFERMECH, TWTY_UINT16, TWON_ENUMERATION, TWSX_NATIVE, 1, {TWSX_NATIVE}, 0},
          {ICAP_XRESOLUTION, TWTY_UINT32, TWON_ENUMERATION, 300, 6, {75, 100, 150, 200, 300, 600}, 0},
          {ICAP_YRESOLUTION, TWTY_UINT32, TWON_ENUMERATION, 300, 6, {75, 100, 150, 200, 300, 600}, 0},
          {ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWON_ENUMERATION, TWSS_A4, 3, {TWSS_A4, TWSS_USLETTER, TWSS_A5}, 0},
          {CAP_PAGESEED, TWTY_UINT32, TWON_RANGE, defaultSeed, 3, {0, 0xFFFFFFFFu, 1}, 0},
      } {
    for (Entry& e : entries_) e.current = e.defaultValue;
}

const Capabilities::Entry* Capabilities::Find(std::uint16_t cap) const {
    for (const Entry& e : entries_)
        if (e.cap == cap) return &e;
    return nullptr;
}

Capabilities::Entry* Capabilities::Find(std::uint16_t cap) {
    // Casting const away is sound because this overload runs only on a non-const object.
    return const_cast<Entry*>(static_cast<const Capabilities*>(this)->Find(cap));
}

std::uint32_t Capabilities::Current(std::uint16_t cap) const {
    const Entry* e = Find(cap);
    return e ? e->current : 0;
}

std::uint16_t Capabilities::PixelType() const { return static_cast<std::uint16_t>(Current(ICAP_PIXELTYPE)); }
std::uint32_t Capabilities::XResolution() const { return Current(ICAP_XRESOLUTION); }
std::uint32_t Capabilities::YResolution() const { return Current(ICAP_YRESOLUTION); }
std::uint16_t Capabilities::PaperSizeCode() const { return static_cast<std::uint16_t>(Current(ICAP_SUPPORTEDSIZES)); }
std::uint32_t Capabilities::TransferCount() const { return Current(CAP_XFERCOUNT); }
std::uint32_t Capabilities::Seed() const { return Current(CAP_PAGESEED); }
std::uint16_t Capabilities::BitsPerPixel() const { return PixelType() == TWPT_GRAY ? 8 : 24; }

std::uint32_t Capabilities::PhysicalWidth() const {
    std::uint32_t w = 0, h = 0;
    PaperSize(PaperSizeCode(), &w, &h);
    return w;
}

std::uint32_t Capabilities::PhysicalHeight() const {
    std::uint32_t w = 0, h = 0;
    PaperSize(PaperSizeCode(), &w, &h);
    return h;
}

bool Capabilities::Describe(std::uint16_t cap, std::uint8_t* m) const {
    // Read-only values that follow from the others.
    std::uint32_t derived = 0, derivedDefault = 0;
    std::uint16_t derivedType = TWTY_UINT32;
    switch (cap) {
    case ICAP_PHYSICALWIDTH:
        derived = PhysicalWidth();
        // 2100 by 2970 is A4 in tenths of a millimetre, and 24 is the depth of TWPT_RGB. These
        // follow the table's defaults by hand, so a changed default there needs a change here too.
        derivedDefault = 2100;
        break;
    case ICAP_PHYSICALHEIGHT:
        derived = PhysicalHeight();
        derivedDefault = 2970;
        break;
    case ICAP_BITDEPTH:
        derived = BitsPerPixel();
        derivedDefault = 24;
        derivedType = TWTY_UINT16;
        break;
    default: {
        const Entry* e = Find(cap);
        if (!e) return false;
        StoreU16(m + OFF_CAP_CAP, cap);
        StoreU16(m + OFF_CAP_ITEMTYPE, e->itemType);
        StoreU16(m + OFF_CAP_CONTYPE, e->conType);
        StoreU16(m + OFF_CAP_SETTABLE, 1);
        StoreU32(m + OFF_CAP_CURRENT, e->current);
        StoreU32(m + OFF_CAP_DEFAULT, e->defaultValue);
        StoreU32(m + OFF_CAP_COUNT, e->count);
        // Every slot is written, with zeros past count, so the record carries no leftover bytes of
        // the message buffer.
        for (std::uint32_t i = 0; i < CAP_MAX_VALUES; ++i)
            StoreU32(m + OFF_CAP_VALUES + 4 * i, i < e->count ? e->values[i] : 0);
        return true;
    }
    }
    StoreU16(m + OFF_CAP_CAP, cap);
    StoreU16(m + OFF_CAP_ITEMTYPE, derivedType);
    StoreU16(m + OFF_CAP_CONTYPE, TWON_ONEVALUE);
    StoreU16(m + OFF_CAP_SETTABLE, 0);
    StoreU32(m + OFF_CAP_CURRENT, derived);
    StoreU32(m + OFF_CAP_DEFAULT, derivedDefault);
    StoreU32(m + OFF_CAP_COUNT, 1);
    // A derived value is its own single allowed value, so the first slot repeats current.
    StoreU32(m + OFF_CAP_VALUES, derived);
    for (std::uint32_t i = 1; i < CAP_MAX_VALUES; ++i) StoreU32(m + OFF_CAP_VALUES + 4 * i, 0);
    return true;
}

std::uint16_t Capabilities::Set(std::uint16_t cap, std::uint32_t value) {
    Entry* e = Find(cap);
    if (!e) return IsDerived(cap) ? TWCC_CAPBADOPERATION : TWCC_CAPUNSUPPORTED;
    bool allowed = false;
    if (e->conType == TWON_RANGE) {
        std::uint32_t lo = e->values[0], hi = e->values[1], step = e->values[2];
        // The test against lo comes first because the subtraction is unsigned: a transfer count of
        // 0 would otherwise give 0 - 1 = 0xFFFFFFFF, which step 1 divides evenly. A step of 0 in
        // the table would divide by zero.
        allowed = value >= lo && value <= hi && (value - lo) % step == 0;
    } else {
        for (std::uint32_t i = 0; i < e->count; ++i) allowed = allowed || e->values[i] == value;
    }
    // A refused value leaves the current one in force.
    if (!allowed) return TWCC_BADVALUE;
    e->current = value;
    return TWCC_SUCCESS;
}

std::uint16_t Capabilities::Reset(std::uint16_t cap) {
    Entry* e = Find(cap);
    if (!e) return IsDerived(cap) ? TWCC_CAPBADOPERATION : TWCC_CAPUNSUPPORTED;
    e->current = e->defaultValue;
    return TWCC_SUCCESS;
}

}  // namespace orvan::refproxy
