/*
 * Keeps the negotiable settings of the virtual scanner in a table of entries, each with its
 * allowed values, default and current value. Set and Reset change only an entry's current value,
 * after looking the entry up with Find. The typed getters read those current values, and the
 * physical size and bit depth are worked out from them at each call, so they cannot go stale.
 * Describe turns either kind into a full capability record.
 */
#include "virtual_caps.h"

#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"

namespace orvan::refproxy {

using namespace twain;

namespace {
// Tells a capability that exists but cannot be written from an unknown one, so that Set and Reset
// answer TWCC_CAPBADOPERATION instead of TWCC_CAPUNSUPPORTED. The same three are named in
// Supported and in Describe's switch; keep them in step.
bool IsDerived(std::uint16_t cap) {
    return cap == ICAP_PHYSICALWIDTH || cap == ICAP_PHYSICALHEIGHT || cap == ICAP_BITDEPTH;
}
// FIX32 as one integer, with the whole part in the upper 16 bits: 300 becomes 19660800. A whole
// part above 32767 would overflow.
constexpr std::int32_t Dpi(std::int32_t whole) { return whole * 65536; }
}  // namespace

// The resolution entries start empty and are filled below by position, so they must stay second
// and third in the table. The seed's values are minimum, maximum and step; its maximum of -1 is
// 4294967295 once read as unsigned.
VirtualCaps::VirtualCaps(std::uint32_t defaultSeed, const VirtualResolutions& resolutions)
    : entries_{
          {ICAP_PIXELTYPE, TWTY_UINT16, TWON_ENUMERATION, TWPT_RGB, 2, {TWPT_GRAY, TWPT_RGB}, 0},
          {ICAP_XRESOLUTION, TWTY_FIX32, TWON_ENUMERATION, 0, 0, {}, 0},
          {ICAP_YRESOLUTION, TWTY_FIX32, TWON_ENUMERATION, 0, 0, {}, 0},
          {ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWON_ENUMERATION, TWSS_A4, 3, {TWSS_A4, TWSS_USLETTER, TWSS_A5}, 0},
          {CAP_PAGESEED, TWTY_UINT32, TWON_RANGE, static_cast<std::int32_t>(defaultSeed), 3, {0, -1, 1}, 0},
      } {
    VirtualResolutions r = resolutions;
    // The count is checked first because the loop indexes dpi with it.
    bool usable = r.count > 0 && r.count <= VirtualResolutions::kMax;
    bool listed = false;
    for (std::uint32_t i = 0; usable && i < r.count; ++i) {
        usable = r.dpi[i] > 0 && r.dpi[i] <= 0x7FFF;  // the whole part of a FIX32
        listed = listed || r.dpi[i] == r.byDefault;
    }
    // One bad value, or a default that is not in the list, discards the whole list: 200 and 300
    // with a default of 600 falls back to the built-in resolutions.
    if (!usable || !listed) r = VirtualResolutions{};
    for (Entry* e : {&entries_[1], &entries_[2]}) {
        e->defaultValue = Dpi(static_cast<std::int32_t>(r.byDefault));
        e->count = r.count;
        for (std::uint32_t i = 0; i < r.count; ++i) e->values[i] = Dpi(static_cast<std::int32_t>(r.dpi[i]));
    }
    // Must come after the loop above, which sets the resolutions' defaults.
    for (Entry& e : entries_) e.current = e.defaultValue;
}

std::vector<std::uint16_t> VirtualCaps::Supported() const {
    std::vector<std::uint16_t> caps;
    for (const Entry& e : entries_) caps.push_back(e.cap);
    caps.insert(caps.end(), {ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_BITDEPTH});
    return caps;
}

const VirtualCaps::Entry* VirtualCaps::Find(std::uint16_t cap) const {
    for (const Entry& e : entries_)
        if (e.cap == cap) return &e;
    return nullptr;
}

VirtualCaps::Entry* VirtualCaps::Find(std::uint16_t cap) {
    return const_cast<Entry*>(static_cast<const VirtualCaps*>(this)->Find(cap));
}

std::int32_t VirtualCaps::Current(std::uint16_t cap) const {
    const Entry* e = Find(cap);
    return e ? e->current : 0;
}

std::uint16_t VirtualCaps::PixelType() const { return static_cast<std::uint16_t>(Current(ICAP_PIXELTYPE)); }
std::uint32_t VirtualCaps::XResolution() const {
    return static_cast<std::uint32_t>(FixToWhole(Current(ICAP_XRESOLUTION)));
}
std::uint32_t VirtualCaps::YResolution() const {
    return static_cast<std::uint32_t>(FixToWhole(Current(ICAP_YRESOLUTION)));
}
std::uint16_t VirtualCaps::PaperSizeCode() const { return static_cast<std::uint16_t>(Current(ICAP_SUPPORTEDSIZES)); }
std::uint32_t VirtualCaps::Seed() const { return static_cast<std::uint32_t>(Current(CAP_PAGESEED)); }
std::uint16_t VirtualCaps::BitsPerPixel() const { return PixelType() == TWPT_GRAY ? 8 : 24; }

std::uint32_t VirtualCaps::PhysicalWidth() const {
    std::uint32_t w = 0, h = 0;
    PaperSize(PaperSizeCode(), &w, &h);
    return w;
}

std::uint32_t VirtualCaps::PhysicalHeight() const {
    std::uint32_t w = 0, h = 0;
    PaperSize(PaperSizeCode(), &w, &h);
    return h;
}

// Derived values leave the switch for the shared read-only ending, while table entries return from
// inside it. An unknown capability leaves *out untouched.
std::uint16_t VirtualCaps::Describe(std::uint16_t cap, Capability* out) const {
    // Read-only values that follow from the others.
    std::int32_t derived = 0;
    std::uint16_t derivedType = TWTY_UINT32;
    switch (cap) {
    case ICAP_PHYSICALWIDTH: derived = static_cast<std::int32_t>(PhysicalWidth()); break;
    case ICAP_PHYSICALHEIGHT: derived = static_cast<std::int32_t>(PhysicalHeight()); break;
    case ICAP_BITDEPTH:
        derived = BitsPerPixel();
        derivedType = TWTY_UINT16;
        break;
    default: {
        const Entry* e = Find(cap);
        if (!e) return TWCC_CAPUNSUPPORTED;
        Capability c;
        c.cap = cap;
        c.itemType = e->itemType;
        c.conType = e->conType;
        c.support = TWQC_ALL;
        // A range's items go out in a fixed order: minimum, maximum, step, default, current.
        if (e->conType == TWON_RANGE) {
            for (int i = 0; i < 3; ++i) c.items.push_back(CapItem::Of(e->values[i]));
            c.items.push_back(CapItem::Of(e->defaultValue));
            c.items.push_back(CapItem::Of(e->current));
        } else {
            for (std::uint32_t i = 0; i < e->count; ++i) {
                c.items.push_back(CapItem::Of(e->values[i]));
                // Indexes, not values, mark the current and default items: with A5 chosen from the
                // three sizes, currentIndex is 2 and defaultIndex 0.
                if (e->values[i] == e->current) c.currentIndex = i;
                if (e->values[i] == e->defaultValue) c.defaultIndex = i;
            }
        }
        *out = std::move(c);
        return TWCC_SUCCESS;
    }
    }
    *out = Capability::One(cap, derivedType, CapItem::Of(derived));
    out->support = TWQC_READ_ONLY;
    return TWCC_SUCCESS;
}

// Takes the raw 32-bit item, so a resolution must arrive as FIX32. Nothing is rounded: a value
// outside the allowed ones gets TWCC_BADVALUE and the current one stays.
std::uint16_t VirtualCaps::Set(std::uint16_t cap, std::int32_t value) {
    Entry* e = Find(cap);
    if (!e) return IsDerived(cap) ? TWCC_CAPBADOPERATION : TWCC_CAPUNSUPPORTED;
    bool allowed = false;
    if (e->conType == TWON_RANGE) {
        // The seed's range is the whole unsigned 32-bit one.
        const std::uint32_t v = static_cast<std::uint32_t>(value), lo = static_cast<std::uint32_t>(e->values[0]),
                            hi = static_cast<std::uint32_t>(e->values[1]),
                            step = static_cast<std::uint32_t>(e->values[2]);
        // Testing v >= lo first keeps the unsigned subtraction from wrapping.
        allowed = v >= lo && v <= hi && (v - lo) % step == 0;
    } else {
        for (std::uint32_t i = 0; i < e->count; ++i) allowed = allowed || e->values[i] == value;
    }
    if (!allowed) return TWCC_BADVALUE;
    e->current = value;
    return TWCC_SUCCESS;
}

std::uint16_t VirtualCaps::Reset(std::uint16_t cap) {
    Entry* e = Find(cap);
    if (!e) return IsDerived(cap) ? TWCC_CAPBADOPERATION : TWCC_CAPUNSUPPORTED;
    e->current = e->defaultValue;
    return TWCC_SUCCESS;
}

}  // namespace orvan::refproxy
