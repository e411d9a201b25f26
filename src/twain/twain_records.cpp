/*
 * Converts between TWAIN's in-memory structures and the little-endian data carried in messages.
 * Readers take a whole message with its header and check field bounds through WireReader, while
 * writers return only the data that follows the header. Both sides use the same message offsets,
 * which the writers shift down by DATA. Records that carry memory go through a HandleMemory, where
 * each successful Lock is paired with an Unlock and a new block is freed if it cannot be locked. A
 * result other than None means the caller's structure was not filled in.
 */
#include "twain_records.h"

#include <cstring>

#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "wire_reader.h"

namespace orvan::twain {

namespace {

// TWAIN's in-memory records are little-endian on every platform TWAIN runs
// on; the containers' bytes are read and written through these.
void Put16(std::uint8_t* p, std::uint16_t v) { StoreU16(p, v); }
void Put32(std::uint8_t* p, std::uint32_t v) { StoreU32(p, v); }

// Offsets inside the packed containers.
constexpr std::size_t ONE_ITEM = 2;
// With 2-byte packing the 4-byte fields follow the 2-byte item type without a gap: count at 2,
// current at 6, default at 10, items at 14.
constexpr std::size_t ENUM_COUNT = 2, ENUM_CURRENT = 6, ENUM_DEFAULT = 10, ENUM_ITEMS = 14;
// The item type and five 4-byte members: 2 + 5 * 4 = 22.
constexpr std::size_t RANGE_SIZE = 22;
constexpr std::size_t ARRAY_COUNT = 2, ARRAY_ITEMS = 6;
// The code below addresses containers by these offsets instead of through the structures, so a
// change of packing has to stop the build here.
static_assert(offsetof(TW_ONEVALUE, Item) == ONE_ITEM);
static_assert(offsetof(TW_ENUMERATION, ItemList) == ENUM_ITEMS);
static_assert(offsetof(TW_ARRAY, ItemList) == ARRAY_ITEMS);
static_assert(sizeof(TW_RANGE) == RANGE_SIZE);

// A one-value container holds its item in place of a TW_UINT32, which is
// wider than the small types and narrower than frames and strings.
std::uint32_t OneValueSize(std::uint32_t itemSize) { return ONE_ITEM + (itemSize > 4 ? itemSize : 4); }

// Takes the size of the whole message but holds only what follows its header, so messageSize must
// be at least DATA. Fields that a writer does not set stay zero.
Data Zeroed(std::uint32_t messageSize) { return Data(messageSize - DATA, 0); }
// Turns a message offset into a place in such a buffer: offset DATA is byte 0. The offset must not
// be below DATA, and the field must end within the size given to Zeroed.
std::uint8_t* At(Data& d, std::size_t messageOffset) { return d.data() + (messageOffset - DATA); }

// Stops at a NUL, at the end of the source or one byte before capacity, so the source needs no
// terminator and the result has one: a 34-byte field takes at most 33 characters. The rest is
// zeroed, so no old bytes travel with the text.
void CopyText(char* to, std::size_t capacity, const char* from, std::size_t fromSize) {
    std::size_t n = 0;
    while (n < fromSize && n + 1 < capacity && from[n] != 0) {
        to[n] = from[n];
        ++n;
    }
    for (std::size_t k = n; k < capacity; ++k) to[k] = 0;
}
void StoreText(std::uint8_t* to, std::size_t size, const char* from, std::size_t fromSize) {
    CopyText(reinterpret_cast<char*>(to), size, from, fromSize);
}

}  // namespace

const char* RecordErrorText(RecordError e) {
    switch (e) {
    case RecordError::None: return "read";
    case RecordError::Short: return "message ends inside the record";
    case RecordError::BadValue: return "a count, index, size or type out of range";
    case RecordError::TooLarge: return "larger than a receiver holds";
    case RecordError::NoMemory: return "no memory for the handle";
    case RecordError::BufferTooSmall: return "the application's buffer is too small";
    }
    // Reached only by a number that is no enumerator; the switch has no default, which lets a
    // compiler warn when a new error lacks its text.
    return "?";
}

// Whole passes through an unsigned 16-bit type first, so its sign does not spread over the upper
// bits before the shift. -0.5 is Whole -1 and Frac 0x8000, which gives 0xFFFF8000, or -32768.
std::int32_t FixNumber(const TW_FIX32& f) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.Whole)) << 16) | f.Frac);
}
// The inverse of FixNumber. Frac counts upwards from Whole even for negative values, so -32768
// becomes Whole -1 and Frac 32768, not Whole 0 with a negative part.
TW_FIX32 FixRecord(std::int32_t n) {
    const auto u = static_cast<std::uint32_t>(n);
    return TW_FIX32{static_cast<TW_INT16>(u >> 16), static_cast<TW_UINT16>(u & 0xFFFF)};
}

// ---------------------------------------------------------------- DAT_IDENTITY

Data IdentityData(const TW_IDENTITY& id, std::uint32_t window) {
    // The long form is used every time, so ReadIdentity finds the manufacturer, family, version
    // text, language and country in it.
    Data d = Zeroed(IDENTITY_ANSWER_SIZE);
    Put32(At(d, OFF_ID_ID), id.Id);
    Put16(At(d, OFF_ID_VERSION_MAJOR), id.Version.MajorNum);
    Put16(At(d, OFF_ID_VERSION_MINOR), id.Version.MinorNum);
    Put16(At(d, OFF_ID_PROTOCOL_MAJOR), id.ProtocolMajor);
    Put16(At(d, OFF_ID_PROTOCOL_MINOR), id.ProtocolMinor);
    Put32(At(d, OFF_ID_GROUPS), id.SupportedGroups);
    // The wire field has its own size, so a longer product name is cut to IDENTITY_NAME_SIZE - 1
    // characters.
    StoreText(At(d, OFF_ID_NAME), IDENTITY_NAME_SIZE, id.ProductName, sizeof id.ProductName);
    Put32(At(d, OFF_ID_WINDOW), window);
    StoreText(At(d, OFF_ID_MANUFACTURER), IDENTITY_STR32, id.Manufacturer, sizeof id.Manufacturer);
    StoreText(At(d, OFF_ID_FAMILY), IDENTITY_STR32, id.ProductFamily, sizeof id.ProductFamily);
    StoreText(At(d, OFF_ID_VERSION_INFO), IDENTITY_STR32, id.Version.Info, sizeof id.Version.Info);
    Put16(At(d, OFF_ID_LANGUAGE), id.Version.Language);
    Put16(At(d, OFF_ID_COUNTRY), id.Version.Country);
    return d;
}

// Accepts the short form of a request and the long form of an answer. Fields collect in a zeroed
// local identity that is copied out at the end, so a Short result leaves *out as it was.
RecordError ReadIdentity(const std::uint8_t* m, std::size_t length, TW_IDENTITY* out) {
    const WireReader r(m, length);
    TW_IDENTITY id{};
    std::uint32_t idNumber = 0, groups = 0;
    // Four-byte fields of TWAIN's 2-byte-packed records are read into locals:
    // a pointer to one need not be aligned.
    if (!r.U32(OFF_ID_ID, &idNumber) || !r.U16(OFF_ID_VERSION_MAJOR, &id.Version.MajorNum) ||
        !r.U16(OFF_ID_VERSION_MINOR, &id.Version.MinorNum) || !r.U16(OFF_ID_PROTOCOL_MAJOR, &id.ProtocolMajor) ||
        !r.U16(OFF_ID_PROTOCOL_MINOR, &id.ProtocolMinor) || !r.U32(OFF_ID_GROUPS, &groups) ||
        !r.Text(OFF_ID_NAME, IDENTITY_NAME_SIZE, id.ProductName, sizeof id.ProductName))
        return RecordError::Short;
    id.Id = idNumber;
    id.SupportedGroups = groups;
    // The rest of the identity is in answers; a request may end before it.
    if (r.Has(OFF_ID_MANUFACTURER, IDENTITY_ANSWER_SIZE - OFF_ID_MANUFACTURER)) {
        // The results need no check because Has covered the whole span up to IDENTITY_ANSWER_SIZE.
        // A record cut inside this part leaves all five fields empty rather than some of them.
        r.Text(OFF_ID_MANUFACTURER, IDENTITY_STR32, id.Manufacturer, sizeof id.Manufacturer);
        r.Text(OFF_ID_FAMILY, IDENTITY_STR32, id.ProductFamily, sizeof id.ProductFamily);
        r.Text(OFF_ID_VERSION_INFO, IDENTITY_STR32, id.Version.Info, sizeof id.Version.Info);
        r.U16(OFF_ID_LANGUAGE, &id.Version.Language);
        r.U16(OFF_ID_COUNTRY, &id.Version.Country);
    }
    *out = id;
    return RecordError::None;
}

// ---------------------------------------------------------------- DAT_USERINTERFACE

Data UserInterfaceData(const TW_USERINTERFACE& ui, std::uint32_t destination, std::uint32_t window) {
    // The parent window handle in ui is not sent: a handle's width depends on the process, so the
    // window travels as the separate 32-bit argument.
    Data d = Zeroed(UI_MESSAGE_SIZE);
    Put32(At(d, OFF_UI_DESTINATION), destination);
    Put16(At(d, OFF_UI_SHOWUI), ui.ShowUI);
    Put16(At(d, OFF_UI_MODALUI), ui.ModalUI);
    Put32(At(d, OFF_UI_WINDOW), window);
    return d;
}

// destination and window may be null when the caller does not want them. The structure's parent
// handle comes out null, and the window number is reported only through the pointer.
RecordError ReadUserInterface(const std::uint8_t* m, std::size_t length, TW_USERINTERFACE* out,
                              std::uint32_t* destination, std::uint32_t* window) {
    const WireReader r(m, length);
    TW_USERINTERFACE ui{};
    std::uint32_t dest = 0, win = 0;
    if (!r.U32(OFF_UI_DESTINATION, &dest) || !r.U16(OFF_UI_SHOWUI, &ui.ShowUI) || !r.U16(OFF_UI_MODALUI, &ui.ModalUI) ||
        !r.U32(OFF_UI_WINDOW, &win))
        return RecordError::Short;
    *out = ui;
    if (destination) *destination = dest;
    if (window) *window = win;
    return RecordError::None;
}

// ---------------------------------------------------------------- DAT_CAPABILITY

Data CapabilityData(const Capability& c) {
    // WriteCapability relies on the buffer having exactly this size: a single TWTY_UINT16 takes 20
    // + 2 = 22 bytes.
    Data d(CapRecordSize(c), 0);
    WriteCapability(d.data(), c);
    return d;
}

Data CapabilityIdData(std::uint16_t cap) {
    // The default container has no items, so only the 20-byte head is written, with a count of 0.
    // ReadCapability refuses that as a one-value record, so this form serves only as a request
    // that names a capability.
    Capability c;
    c.cap = cap;
    Data d(CAP_RECORD_HEAD, 0);
    WriteCapability(d.data(), c);
    return d;
}

RecordError ReadCapabilityAnswer(const std::uint8_t* m, std::size_t length, Capability* out) {
    if (!m || length < DATA) return RecordError::Short;
    const std::size_t rest = length - DATA;
    // ReadCapability takes a 32-bit length; without this check the cast would drop the upper bits
    // of a larger one.
    if (rest > 0xFFFFFFFFu) return RecordError::TooLarge;
    switch (ReadCapability(m + DATA, static_cast<std::uint32_t>(rest), out)) {
    case CapReadError::None: return RecordError::None;
    case CapReadError::Short: return RecordError::Short;
    // Covers an unknown item type, an unknown container and a count or index out of range, which
    // callers see as one error.
    default: return RecordError::BadValue;
    }
}

CapItem ItemFromMemory(std::uint16_t type, const std::uint8_t* p) {
    // TWAIN's memory form is the wire's: little-endian, FIX32 whole first,
    // strings NUL-padded to their type's size.
    return LoadCapItem(p, type);
}

// p needs room for CapItemSize(type) bytes; strings are cut and padded to fill exactly that.
void ItemToMemory(std::uint16_t type, const CapItem& item, std::uint8_t* p) { StoreCapItem(p, type, item); }

namespace {

// A range member as its container's TW_UINT32 holds it: the item in the
// low bytes.
CapItem RangeItem(std::uint16_t type, std::uint32_t v) {
    // Only types of at most 4 bytes fit this buffer, which both callers ensure before converting a
    // range. For TWTY_INT16 the value 0x0000FFFF is stored as FF FF 00 00 and reads back as -1.
    std::uint8_t b[4];
    Put32(b, v);
    return ItemFromMemory(type, b);
}
// The reverse of RangeItem; bytes above a narrow item stay zero. A TWTY_FIX32 of 300 is stored
// whole part first as 2C 01 00 00, so its value here is 0x0000012C and not 0x012C0000.
std::uint32_t RangeValue(std::uint16_t type, const CapItem& item) {
    std::uint8_t b[4] = {};
    ItemToMemory(type, item, b);
    return LoadU32(b);
}

}  // namespace

// Validates the capability and sizes its container, then allocates and fills it. On success the
// handle passes to the caller through out and has to be freed there; on an error out is untouched
// and no block remains allocated.
RecordError WriteContainer(const Capability& c, HandleMemory& memory, TW_CAPABILITY* out) {
    const std::uint32_t size = CapItemSize(c.itemType);
    // The item limit also keeps the sizes below within 32 bits: 4096 items of 256 bytes and the
    // 14-byte head make 1048590.
    if (size == 0 || c.items.size() > CAP_MAX_ITEMS) return RecordError::BadValue;
    const std::uint32_t count = static_cast<std::uint32_t>(c.items.size());
    std::uint32_t total = 0;
    switch (c.conType) {
    case TWON_ONEVALUE:
        if (count != 1) return RecordError::BadValue;
        // A TWTY_BOOL still takes 2 + 4 = 6 bytes, while a TWTY_FRAME takes 2 + 16 = 18.
        total = OneValueSize(size);
        break;
    case TWON_ENUMERATION:
        if (count == 0 || c.currentIndex >= count || c.defaultIndex >= count) return RecordError::BadValue;
        total = ENUM_ITEMS + count * size;
        break;
    case TWON_RANGE:
        // Each range member sits in a 4-byte slot, so frames and strings cannot form a range.
        if (count != 5 || size > 4) return RecordError::BadValue;
        total = RANGE_SIZE;
        break;
    case TWON_ARRAY: total = ARRAY_ITEMS + count * size; break;
    default: return RecordError::BadValue;
    }
    TW_HANDLE h = memory.Allocate(total);
    auto* p = h ? static_cast<std::uint8_t*>(memory.Lock(h)) : nullptr;
    if (!p) {
        // A block that was allocated but cannot be locked would otherwise leak, since its handle
        // never reaches the caller.
        if (h) memory.Free(h);
        return RecordError::NoMemory;
    }
    // Clears the bytes that no store below reaches, such as the last two of a one-value
    // TWTY_UINT16.
    std::memset(p, 0, total);
    Put16(p, c.itemType);
    switch (c.conType) {
    case TWON_ONEVALUE: ItemToMemory(c.itemType, c.items[0], p + ONE_ITEM); break;
    case TWON_ENUMERATION:
        Put32(p + ENUM_COUNT, count);
        Put32(p + ENUM_CURRENT, c.currentIndex);
        Put32(p + ENUM_DEFAULT, c.defaultIndex);
        for (std::uint32_t i = 0; i < count; ++i) ItemToMemory(c.itemType, c.items[i], p + ENUM_ITEMS + i * size);
        break;
    case TWON_RANGE:
        for (std::uint32_t i = 0; i < 5; ++i) Put32(p + 2 + 4 * i, RangeValue(c.itemType, c.items[i]));
        break;
    // Only an array gets here, as unknown containers returned before the allocation.
    default:
        Put32(p + ARRAY_COUNT, count);
        for (std::uint32_t i = 0; i < count; ++i) ItemToMemory(c.itemType, c.items[i], p + ARRAY_ITEMS + i * size);
        break;
    }
    // The block is unlocked before its handle is published, so the receiver starts with a lock of
    // its own.
    memory.Unlock(h);
    out->Cap = c.cap;
    out->ConType = c.conType;
    out->hContainer = h;
    return RecordError::None;
}

// Copies a container into a Capability. The handle stays the caller's: it is locked and unlocked
// here but not freed, and out changes only on success.
RecordError ReadContainer(const TW_CAPABILITY& in, HandleMemory& memory, Capability* out) {
    if (!in.hContainer) return RecordError::Short;
    const std::size_t available = memory.Size(in.hContainer);
    const auto* p = static_cast<const std::uint8_t*>(memory.Lock(in.hContainer));
    if (!p) return RecordError::NoMemory;
    // An allocator that cannot say the block's size is taken at its word.
    auto fits = [&](std::size_t need) { return available == 0 || need <= available; };
    RecordError result = RecordError::None;
    Capability c;
    c.cap = in.Cap;
    c.conType = in.ConType;
    // The item type in the first two bytes must be readable before anything else, because it
    // decides the size of each item.
    if (!fits(2)) {
        result = RecordError::Short;
    } else {
        c.itemType = LoadU16(p);
        const std::uint32_t size = CapItemSize(c.itemType);
        if (size == 0) result = RecordError::BadValue;
        std::uint32_t count = 0;
        std::size_t itemsAt = 0;
        if (result == RecordError::None) {
            switch (in.ConType) {
            case TWON_ONEVALUE:
                // Even a one-byte item needs the 6-byte minimum, since the container reserves a
                // full TW_UINT32 for it.
                if (!fits(OneValueSize(size))) result = RecordError::Short;
                count = 1;
                itemsAt = ONE_ITEM;
                break;
            case TWON_ENUMERATION:
                if (!fits(ENUM_ITEMS)) {
                    result = RecordError::Short;
                    break;
                }
                count = LoadU32(p + ENUM_COUNT);
                c.currentIndex = LoadU32(p + ENUM_CURRENT);
                c.defaultIndex = LoadU32(p + ENUM_DEFAULT);
                itemsAt = ENUM_ITEMS;
                // The count is bounded before it is multiplied, and both indexes must point at an
                // existing item: with 3 items, index 3 is refused. An empty enumeration has no
                // current item and is refused too.
                if (count == 0 || count > CAP_MAX_ITEMS || c.currentIndex >= count || c.defaultIndex >= count)
                    result = RecordError::BadValue;
                else if (!fits(ENUM_ITEMS + std::size_t{count} * size))
                    result = RecordError::Short;
                break;
            case TWON_RANGE:
                if (size > 4) {
                    result = RecordError::BadValue;
                } else if (!fits(RANGE_SIZE)) {
                    result = RecordError::Short;
                } else {
                    // Range members are converted here because they sit in 4-byte slots whatever
                    // their type, while the shared loop below steps by the item's own size.
                    for (std::uint32_t i = 0; i < 5; ++i) c.items.push_back(RangeItem(c.itemType, LoadU32(p + 2 + 4 * i)));
                }
                break;
            case TWON_ARRAY:
                if (!fits(ARRAY_ITEMS)) {
                    result = RecordError::Short;
                    break;
                }
                count = LoadU32(p + ARRAY_COUNT);
                itemsAt = ARRAY_ITEMS;
                // Unlike an enumeration, an array may be empty; a count of 0 passes and yields no
                // items.
                if (count > CAP_MAX_ITEMS)
                    result = RecordError::BadValue;
                else if (!fits(ARRAY_ITEMS + std::size_t{count} * size))
                    result = RecordError::Short;
                break;
            default: result = RecordError::BadValue;
            }
        }
        // itemsAt and count are set and checked by now, so each item read lies within the block
        // when its size is known.
        if (result == RecordError::None && in.ConType != TWON_RANGE) {
            c.items.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) c.items.push_back(ItemFromMemory(c.itemType, p + itemsAt + i * size));
        }
    }
    // Every path after the successful lock comes through here, which is why the checks above
    // record an error instead of returning.
    memory.Unlock(in.hContainer);
    if (result == RecordError::None) *out = std::move(c);
    return result;
}

// ---------------------------------------------------------------- DAT_IMAGEINFO

RecordError ReadImageInfo(const std::uint8_t* m, std::size_t length, TW_IMAGEINFO* out) {
    // Reads into locals first, so that the ranges can be checked before the values are narrowed to
    // TWAIN's signed fields.
    const WireReader r(m, length);
    std::uint32_t xres = 0, yres = 0, width = 0, height = 0;
    std::uint16_t samples = 0, bits = 0, bpp = 0, type = 0, planar = 0, compression = 0;
    if (!r.U32(OFF_INFO_XRES, &xres) || !r.U32(OFF_INFO_YRES, &yres) || !r.U32(OFF_INFO_WIDTH, &width) ||
        !r.U32(OFF_INFO_LENGTH, &height) || !r.U16(OFF_INFO_SAMPLES, &samples) ||
        !r.U16(OFF_INFO_BITS_PER_SAMPLE, &bits) || !r.U16(OFF_INFO_BITS_PER_PIXEL, &bpp) ||
        !r.U16(OFF_INFO_PIXELTYPE, &type) || !r.U16(OFF_INFO_PLANAR, &planar) ||
        !r.U16(OFF_INFO_COMPRESSION, &compression))
        return RecordError::Short;
    // A length of 0xFFFFFFFF is TWAIN's -1: the device cannot tell yet.
    if (samples > 8 || xres > 0x7FFF || yres > 0x7FFF || width > 0x7FFFFFFF ||
        (height > 0x7FFFFFFF && height != 0xFFFFFFFF))
        return RecordError::BadValue;
    TW_IMAGEINFO info{};
    // The message carries whole units only. 300 becomes 19660800 and then Whole 300, Frac 0; the
    // limit of 0x7FFF above keeps Whole from turning negative.
    info.XResolution = FixRecord(FixFromWhole(static_cast<std::int32_t>(xres)));
    info.YResolution = FixRecord(FixFromWhole(static_cast<std::int32_t>(yres)));
    info.ImageWidth = static_cast<TW_INT32>(width);
    // The unknown length 0xFFFFFFFF turns into -1 here.
    info.ImageLength = static_cast<TW_INT32>(height);
    info.SamplesPerPixel = static_cast<TW_INT16>(samples);
    // The message has one depth for all samples, so it is repeated: 3 samples of 8 bits give 8, 8,
    // 8 and zeros after them. The limit of 8 samples above is the size of this array.
    for (std::uint16_t i = 0; i < samples; ++i) info.BitsPerSample[i] = static_cast<TW_INT16>(bits);
    info.BitsPerPixel = static_cast<TW_INT16>(bpp);
    info.Planar = planar;
    info.PixelType = static_cast<TW_INT16>(type);
    info.Compression = compression;
    *out = info;
    return RecordError::None;
}

// Fractions of a resolution are rounded to the nearest whole, 299.6 to 300, and only the first
// sample's depth is sent, so neither survives a round trip. The page and seed have no place in
// TW_IMAGEINFO, and ReadImageInfo does not return them.
Data ImageInfoData(const TW_IMAGEINFO& info, std::uint32_t page, std::uint32_t seed) {
    Data d = Zeroed(IMAGEINFO_ANSWER_SIZE);
    Put32(At(d, OFF_INFO_XRES), static_cast<std::uint32_t>(FixToWhole(FixNumber(info.XResolution))));
    Put32(At(d, OFF_INFO_YRES), static_cast<std::uint32_t>(FixToWhole(FixNumber(info.YResolution))));
    Put32(At(d, OFF_INFO_WIDTH), static_cast<std::uint32_t>(info.ImageWidth));
    Put32(At(d, OFF_INFO_LENGTH), static_cast<std::uint32_t>(info.ImageLength));
    Put16(At(d, OFF_INFO_SAMPLES), static_cast<std::uint16_t>(info.SamplesPerPixel));
    Put16(At(d, OFF_INFO_BITS_PER_SAMPLE), static_cast<std::uint16_t>(info.BitsPerSample[0]));
    Put16(At(d, OFF_INFO_BITS_PER_PIXEL), static_cast<std::uint16_t>(info.BitsPerPixel));
    Put16(At(d, OFF_INFO_PIXELTYPE), static_cast<std::uint16_t>(info.PixelType));
    Put16(At(d, OFF_INFO_PLANAR), info.Planar);
    Put16(At(d, OFF_INFO_COMPRESSION), info.Compression);
    Put32(At(d, OFF_INFO_PAGE), page);
    Put32(At(d, OFF_INFO_SEED), seed);
    return d;
}

// ---------------------------------------------------------------- DAT_IMAGELAYOUT

Data ImageLayoutData(const TW_IMAGELAYOUT& layout) {
    Data d = Zeroed(LAYOUT_MESSAGE_SIZE);
    const TW_FIX32 frame[4] = {layout.Frame.Left, layout.Frame.Top, layout.Frame.Right, layout.Frame.Bottom};
    // Each edge takes 4 bytes, in the order Left, Top, Right, Bottom that ReadImageLayout relies
    // on. The whole part comes first, so Put32 would store its halves the wrong way round.
    for (int i = 0; i < 4; ++i) StoreFix32(At(d, OFF_LAYOUT_FRAME + 4 * i), FixNumber(frame[i]));
    Put32(At(d, OFF_LAYOUT_DOCUMENT), layout.DocumentNumber);
    Put32(At(d, OFF_LAYOUT_PAGE), layout.PageNumber);
    Put32(At(d, OFF_LAYOUT_FRAMENO), layout.FrameNumber);
    return d;
}

RecordError ReadImageLayout(const std::uint8_t* m, std::size_t length, TW_IMAGELAYOUT* out) {
    const WireReader r(m, length);
    const std::uint8_t* frame = nullptr;
    std::uint32_t document = 0, page = 0, frameNumber = 0;
    // The frame is checked as one 16-byte span, which lets the four loads below go without checks
    // of their own.
    if (!r.Span(OFF_LAYOUT_FRAME, 16, &frame) || !r.U32(OFF_LAYOUT_DOCUMENT, &document) ||
        !r.U32(OFF_LAYOUT_PAGE, &page) || !r.U32(OFF_LAYOUT_FRAMENO, &frameNumber))
        return RecordError::Short;
    TW_IMAGELAYOUT l{};
    l.DocumentNumber = document;
    l.PageNumber = page;
    l.FrameNumber = frameNumber;
    l.Frame.Left = FixRecord(LoadFix32(frame));
    l.Frame.Top = FixRecord(LoadFix32(frame + 4));
    l.Frame.Right = FixRecord(LoadFix32(frame + 8));
    l.Frame.Bottom = FixRecord(LoadFix32(frame + 12));
    *out = l;
    return RecordError::None;
}

// ---------------------------------------------------------------- DAT_PENDINGXFERS

RecordError ReadPendingXfers(const std::uint8_t* m, std::size_t length, TW_PENDINGXFERS* out) {
    const WireReader r(m, length);
    std::uint32_t count = 0, eoj = 0;
    if (!r.U32(OFF_PENDING_COUNT, &count) || !r.U32(OFF_PENDING_EOJ, &eoj)) return RecordError::Short;
    // TW_PENDINGXFERS has a 16-bit count in which 0xFFFF means that more pages follow but their
    // number is unknown. Anything above 0x7FFF becomes that: 40000 and 0xFFFFFFFF both give
    // 0xFFFF, while 3 stays 3.
    out->Count = count > 0x7FFF ? static_cast<TW_UINT16>(0xFFFF) : static_cast<TW_UINT16>(count);
    out->EOJ = eoj;
    return RecordError::None;
}

Data PendingXfersData(const TW_PENDINGXFERS& pending) {
    Data d = Zeroed(PENDING_ANSWER_SIZE);
    // Widens the unknown count to 32 bits, so it is not taken for 65535 real pages.
    Put32(At(d, OFF_PENDING_COUNT), pending.Count == 0xFFFF ? 0xFFFFFFFFu : pending.Count);
    Put32(At(d, OFF_PENDING_EOJ), pending.EOJ);
    return d;
}

// ---------------------------------------------------------------- DAT_SETUPMEMXFER

RecordError ReadSetupMemXfer(const std::uint8_t* m, std::size_t length, TW_SETUPMEMXFER* out) {
    const WireReader r(m, length);
    std::uint32_t least = 0, most = 0, preferred = 0;
    if (!r.U32(OFF_SETUPMEM_MIN, &least) || !r.U32(OFF_SETUPMEM_MAX, &most) ||
        !r.U32(OFF_SETUPMEM_PREFERRED, &preferred))
        return RecordError::Short;
    // Holds least <= preferred <= most, so a caller may use the preferred size without checking it
    // against the limits again.
    if (least > most || preferred < least || preferred > most) return RecordError::BadValue;
    out->MinBufSize = least;
    out->MaxBufSize = most;
    out->Preferred = preferred;
    return RecordError::None;
}

Data SetupMemXferData(const TW_SETUPMEMXFER& s) {
    Data d = Zeroed(SETUPMEM_ANSWER_SIZE);
    Put32(At(d, OFF_SETUPMEM_MIN), s.MinBufSize);
    Put32(At(d, OFF_SETUPMEM_MAX), s.MaxBufSize);
    Put32(At(d, OFF_SETUPMEM_PREFERRED), s.Preferred);
    return d;
}

// ---------------------------------------------------------------- DAT_IMAGEMEMXFER

Data MemoryTransferData(std::uint32_t maxBytes) {
    // This request is just the 4-byte limit, so it is built without Zeroed and message offsets.
    Data d(4);
    Put32(d.data(), maxBytes);
    return d;
}

// Copies one strip into the memory that out->Memory describes, so its Flags, Length and TheMem
// must be set before the call. The application's buffer is used in place, a source-owned handle
// from an earlier strip is used again, and with neither a new block is allocated. The strip's
// fields are filled in only after the copy has succeeded.
RecordError ReadMemoryStrip(const std::uint8_t* m, std::size_t length, HandleMemory& memory, TW_IMAGEMEMXFER* out) {
    const WireReader r(m, length);
    std::uint16_t compression = 0;
    std::uint32_t bytesPerRow = 0, columns = 0, rows = 0, xOffset = 0, yOffset = 0, written = 0;
    if (!r.U16(OFF_MEM_COMPRESSION, &compression) || !r.U32(OFF_MEM_BYTESPERROW, &bytesPerRow) ||
        !r.U32(OFF_MEM_COLUMNS, &columns) || !r.U32(OFF_MEM_ROWS, &rows) || !r.U32(OFF_MEM_XOFFSET, &xOffset) ||
        !r.U32(OFF_MEM_YOFFSET, &yOffset) || !r.U32(OFF_MEM_BYTESWRITTEN, &written))
        return RecordError::Short;
    const std::uint8_t* strip = nullptr;
    // written comes from the message, so the span has to lie inside it before the count is used
    // for a copy or an allocation.
    if (!r.Span(OFF_MEM_DATA, written, &strip)) return RecordError::Short;
    // Whole rows only, and only the plain form reaches an application.
    if (compression != TWCP_NONE || std::uint64_t{bytesPerRow} * rows != written) return RecordError::BadValue;
    TW_MEMORY& mem = out->Memory;
    const bool appOwns = (mem.Flags & TWMF_APPOWNS) != 0;
    const bool handle = (mem.Flags & TWMF_HANDLE) != 0;
    if (appOwns && written > mem.Length) return RecordError::BufferTooSmall;
    void* target = nullptr;
    TW_HANDLE allocated = nullptr;
    if (appOwns) {
        if (!mem.TheMem && written > 0) return RecordError::BufferTooSmall;
        // With TWMF_HANDLE set TheMem is a handle and must be locked to get an address; otherwise
        // it is the address itself.
        target = handle ? memory.Lock(mem.TheMem) : mem.TheMem;
        if (!target && written > 0) return RecordError::NoMemory;
    } else if (mem.TheMem) {
        // A source-owned buffer from an earlier strip of this page.
        if (written > mem.Length) return RecordError::BufferTooSmall;
        // TheMem is a handle here, as the branch below created it. Length stays that of the first
        // strip, so a shorter last strip fits and a longer one was refused just above.
        target = memory.Lock(mem.TheMem);
        if (!target && written > 0) return RecordError::NoMemory;
    } else {
        allocated = memory.Allocate(written);
        target = allocated ? memory.Lock(allocated) : nullptr;
        if (!target) {
            // The handle is not in out yet, so nobody else could free it.
            if (allocated) memory.Free(allocated);
            return RecordError::NoMemory;
        }
    }
    // target may be null for an empty strip, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (written > 0) std::memcpy(target, strip, written);
    if (allocated) {
        memory.Unlock(allocated);
        // The block outlives this call. Without TWMF_APPOWNS in the new flags, the next strip
        // finds TheMem set and uses the block again; whoever ends the transfer has to free it.
        mem.TheMem = allocated;
        mem.Length = written;
        mem.Flags = TWMF_DSOWNS | TWMF_HANDLE;
    } else if (target && (handle || !appOwns)) {
        // Undoes the locks taken above; an application's plain pointer was never locked and is
        // left out.
        memory.Unlock(mem.TheMem);
    }
    out->Compression = compression;
    out->BytesPerRow = bytesPerRow;
    out->Columns = columns;
    out->Rows = rows;
    out->XOffset = xOffset;
    out->YOffset = yOffset;
    out->BytesWritten = written;
    return RecordError::None;
}

// ---------------------------------------------------------------- DAT_IMAGENATIVEXFER

RecordError ReadNativeTransfer(const std::uint8_t* m, std::size_t length, HandleMemory& memory, TW_HANDLE* dib) {
    // The order of checks matters: the size must lie within the message before DibLength reads the
    // header there. On success the new handle belongs to the caller.
    const WireReader r(m, length);
    std::uint32_t dibSize = 0;
    std::uint16_t encoding = 0;
    if (!r.U32(OFF_XFER_DIB_SIZE, &dibSize) || !r.U16(OFF_XFER_ENCODING, &encoding)) return RecordError::Short;
    if (encoding != 0) return RecordError::BadValue;
    const std::uint8_t* bytes = nullptr;
    if (!r.Span(OFF_XFER_DIB, dibSize, &bytes)) return RecordError::Short;
    // The size sent must equal the one the header implies: 100 by 50 pixels of 24 bits without a
    // colour table need 40 + 300 * 50 = 15040 bytes. The minimum comes first because DibLength
    // takes an available size of 0 as unknown and would read a header that is not there.
    if (dibSize < DIB_HEADER_MIN || DibLength(bytes, dibSize) != dibSize) return RecordError::BadValue;
    TW_HANDLE h = memory.Allocate(dibSize);
    void* p = h ? memory.Lock(h) : nullptr;
    if (!p) {
        if (h) memory.Free(h);
        return RecordError::NoMemory;
    }
    std::memcpy(p, bytes, dibSize);
    memory.Unlock(h);
    *dib = h;
    return RecordError::None;
}

// ---------------------------------------------------------------- DAT_STATUS

RecordError ReadStatus(const std::uint8_t* m, std::size_t length, TW_STATUS* out) {
    const WireReader r(m, length);
    TW_STATUS s{};
    // Both fields are required, and they are read into a local so that a short message does not
    // leave half a status in *out.
    if (!r.U16(OFF_STATUS_CONDITION, &s.ConditionCode) || !r.U16(OFF_STATUS_DATA, &s.Data)) return RecordError::Short;
    *out = s;
    return RecordError::None;
}

Data StatusData(const TW_STATUS& status) {
    Data d = Zeroed(STATUS_ANSWER_SIZE);
    Put16(At(d, OFF_STATUS_CONDITION), status.ConditionCode);
    Put16(At(d, OFF_STATUS_DATA), status.Data);
    return d;
}

// ---------------------------------------------------------------- notifications

RecordError ReadNotification(const std::uint8_t* m, std::size_t length, Notification* out) {
    const WireReader r(m, length);
    std::uint32_t type = 0, dg = 0, dat = 0, msg = 0, source = 0, pending = 0;
    if (!r.U32(OFF_MESSAGE_TYPE, &type) || !r.U32(OFF_DG, &dg) || !r.U32(OFF_DAT, &dat) || !r.U32(OFF_MSG, &msg))
        return RecordError::Short;
    // Only a notification in the control group without a data argument is taken, so an ordinary
    // answer passed here by mistake is refused.
    if (type != PA_NOTIFY || dg != DG_CONTROL || dat != DAT_NULL) return RecordError::BadValue;
    switch (msg) {
    case MSG_XFERREADY:
    case MSG_CLOSEDSREQ:
    case MSG_CLOSEDSOK:
    case MSG_DEVICEEVENT: break;
    default: return RecordError::BadValue;
    }
    // The source and the pages ready follow the header when the proxy sends
    // them; a notification without them still says what happened.
    r.U32(OFF_NOTIFY_SOURCE, &source);
    r.U32(OFF_NOTIFY_PENDING, &pending);
    // The switch has let only four known messages through, so the cast to 16 bits loses nothing.
    out->message = static_cast<TW_UINT16>(msg);
    out->source = source;
    out->pending = pending;
    return RecordError::None;
}

// Only TWMessage is set; the event's pointer to the window message stays as the application gave
// it.
void EventFromNotification(const Notification& n, TW_EVENT* event) { event->TWMessage = n.message; }

}  // namespace orvan::twain
