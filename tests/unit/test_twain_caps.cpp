// The capability record on the wire: every container with every item type
// written and read back, the TW_FIX32 byte order, and records that are short
// or malformed refused by the checked reader without a read past their end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "twain/twain_caps.h"

namespace orvan::twain {
namespace {

// The buffer is exactly CapRecordSize(c) bytes long, so a writer that produced more than the size
// function promised would run past the end of the allocation.
std::vector<std::uint8_t> Written(const Capability& c) {
    std::vector<std::uint8_t> b(CapRecordSize(c));
    WriteCapability(b.data(), c);
    return b;
}

// Items of each type that use the type's whole width.
std::vector<CapItem> ItemsOf(std::uint16_t type) {
    // Callers index these lists: each type gives three items except TWTY_FRAME, which gives two.
    // Index 1 therefore exists for every type, index 2 does not.
    switch (type) {
    case TWTY_INT8: return {CapItem::Of(-5), CapItem::Of(127), CapItem::Of(-128)};
    case TWTY_INT16: return {CapItem::Of(-300), CapItem::Of(32767), CapItem::Of(-1)};
    case TWTY_INT32: return {CapItem::Of(-70000), CapItem::Of(0x7FFFFFFF), CapItem::Of(-1)};
    case TWTY_UINT8: return {CapItem::Of(200), CapItem::Of(0), CapItem::Of(255)};
    case TWTY_UINT16: return {CapItem::Of(60000), CapItem::Of(1), CapItem::Of(2)};
    // The four bytes of -1 are 0xFFFFFFFF, the largest unsigned value. It has to come back equal
    // to the item made from -1.
    case TWTY_UINT32: return {CapItem::Of(-1), CapItem::Of(5), CapItem::Of(0x12345678)};
    case TWTY_BOOL: return {CapItem::Of(1), CapItem::Of(0), CapItem::Of(1)};
    // A fixed-point number is held as its value times 65536: these are 150.5, -1.25 and 1/65536,
    // the smallest step. The negative one checks that the sign survives the split into a whole and
    // a fraction.
    case TWTY_FIX32: return {CapItem::Of(150 * 65536 + 32768), CapItem::Of(-65536 - 16384), CapItem::Of(1)};
    case TWTY_FRAME: return {CapItem::Frame(0, 65536, 8 * 65536 + 32768, 11 * 65536), CapItem::Frame(-1, 2, 3, 4)};
    default: {
        // One byte of the item is kept for the terminator, so the last string is the longest that
        // fits uncut: 33 characters for TWTY_STR32.
        const std::size_t room = CapItemSize(type) - 1;
        return {CapItem::Text("Color"), CapItem::Text(""), CapItem::Text(std::string(room, 'x'))};
    }
    }
}

TEST(TwainCaps, EveryContainerOfEveryTypeReadsBackAsWritten) {
    const std::uint16_t types[] = {TWTY_INT8,  TWTY_INT16, TWTY_INT32, TWTY_UINT8, TWTY_UINT16, TWTY_UINT32, TWTY_BOOL,
                                   TWTY_FIX32, TWTY_FRAME, TWTY_STR32, TWTY_STR64, TWTY_STR128, TWTY_STR255};
    for (std::uint16_t type : types) {
        const std::vector<CapItem> items = ItemsOf(type);
        std::vector<Capability> shapes;
        Capability one = Capability::One(0x1234, type, items[0]);
        shapes.push_back(one);
        Capability e = one;
        e.conType = TWON_ENUMERATION;
        e.items = items;
        // Current is the last item, the highest index the reader accepts. Default is 1 because
        // that is valid even for the two frames.
        e.currentIndex = static_cast<std::uint32_t>(items.size() - 1);
        e.defaultIndex = 1;
        shapes.push_back(e);
        Capability a = e;
        a.conType = TWON_ARRAY;
        // The indexes are cleared because an array has no current or default item, yet they are
        // still written and compared below.
        a.currentIndex = a.defaultIndex = 0;
        shapes.push_back(a);
        // Ranges hold numeric items only. The size test leaves out strings, which the reader
        // refuses in a range, and frames, whose list has no items[2].
        if (CapItemSize(type) <= 4) {
            Capability r = one;
            r.conType = TWON_RANGE;
            // A range is always five items. Their values need not form a sensible range here, as
            // only the round trip is checked.
            r.items = {items[0], items[1], items[2], items[1], items[0]};
            shapes.push_back(r);
        }
        for (const Capability& c : shapes) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " container " << c.conType);
            std::vector<std::uint8_t> b = Written(c);
            // The head takes 20 bytes, so an enumeration of three TWTY_UINT16 items is 20 + 2 * 3
            // = 26 bytes.
            EXPECT_EQ(b.size(), CAP_RECORD_HEAD + CapItemSize(type) * c.items.size());
            Capability back;
            ASSERT_EQ(ReadCapability(b.data(), static_cast<std::uint32_t>(b.size()), &back), CapReadError::None);
            EXPECT_EQ(back.cap, c.cap);
            EXPECT_EQ(back.conType, c.conType);
            EXPECT_EQ(back.itemType, type);
            EXPECT_EQ(back.currentIndex, c.currentIndex);
            EXPECT_EQ(back.defaultIndex, c.defaultIndex);
            // This must stop the test on a mismatch, since the loop below indexes both lists by
            // the length of the written one.
            ASSERT_EQ(back.items.size(), c.items.size());
            for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_TRUE(back.items[i] == c.items[i]) << "item " << i;
        }
    }
}

TEST(TwainCaps, LayoutOfTheRecordAndOfAFix32) {
    // 150.5 is 0x00968000 as one integer. Stored as a plain little-endian 32-bit value it would
    // give 00 80 96 00, but the record needs the 16-bit whole first: 96 00 00 80.
    Capability c = Capability::One(0x1118, TWTY_FIX32, CapItem::Of(150 * 65536 + 32768));
    c.support = TWQC_ALL;
    const std::vector<std::uint8_t> b = Written(c);
    const std::vector<std::uint8_t> want = {
        0x18, 0x11,              // Cap
        5,    0,                 // TWON_ONEVALUE
        7,    0,                 // TWTY_FIX32
        0x1F, 0,                 // TWQC_*
        1,    0,    0,    0,     // one item
        0,    0,    0,    0,     // current index
        0,    0,    0,    0,     // default index
        150,  0,    0x00, 0x80,  // Whole 150, then Frac 0x8000
    };
    EXPECT_EQ(b, want);
    // A fraction of exactly one half rounds up, so 150.5 becomes 151.
    EXPECT_EQ(FixToWhole(150 * 65536 + 32768), 151);
    // 2100 * 65536 / 254 is 541833.07, and the fraction is dropped.
    EXPECT_EQ(FixFromRatio(2100, 254), 541833);  // 8.2677 in
}

TEST(TwainCaps, AStringLongerThanItsTypeIsCutAndStaysTerminated) {
    Capability c = Capability::One(1, TWTY_STR32, CapItem::Text(std::string(40, 'a')));
    std::vector<std::uint8_t> b = Written(c);
    // With a single item, the last byte of the record is the last byte of the string field. 40
    // characters are cut to 33 and the 34th byte stays zero.
    EXPECT_EQ(b.back(), 0);
    Capability back;
    ASSERT_EQ(ReadCapability(b.data(), static_cast<std::uint32_t>(b.size()), &back), CapReadError::None);
    EXPECT_EQ(back.items[0].text, std::string(33, 'a'));
}

TEST(TwainCaps, ShortRecordsAreRefusedAtEveryLength) {
    Capability e;
    e.cap = 0x101;
    e.conType = TWON_ENUMERATION;
    e.itemType = TWTY_UINT16;
    e.items = {CapItem::Of(0), CapItem::Of(1), CapItem::Of(2)};
    const std::vector<std::uint8_t> whole = Written(e);
    // The whole record is 26 bytes. Lengths 0 to 19 end inside the head and 20 to 25 inside the
    // items, and both must give Short; the full length is left out because it is valid.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        // Exactly n bytes: a read past them would be caught by the sanitizers.
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        Capability out;
        EXPECT_EQ(ReadCapability(cut.data(), static_cast<std::uint32_t>(n), &out), CapReadError::Short) << n;
    }
}

TEST(TwainCaps, MalformedRecordsAreRefused) {
    // Each row holds the header fields to store and the one error they must give. Several rows
    // also claim more items than the record holds, such as the range of four, which needs 16
    // bytes, so the count has to be judged before the length.
    struct Case {
        const char* what;
        std::uint16_t conType, itemType;
        std::uint32_t count, current, def;
        CapReadError error;
    } cases[] = {
        {"unknown item type", TWON_ONEVALUE, 13, 1, 0, 0, CapReadError::BadType},
        {"unknown container", 7, TWTY_UINT16, 1, 0, 0, CapReadError::BadContainer},
        {"one value of two items", TWON_ONEVALUE, TWTY_UINT16, 2, 0, 0, CapReadError::BadCount},
        {"empty enumeration", TWON_ENUMERATION, TWTY_UINT16, 0, 0, 0, CapReadError::BadCount},
        {"current index past the items", TWON_ENUMERATION, TWTY_UINT16, 2, 2, 0, CapReadError::BadCount},
        {"default index past the items", TWON_ENUMERATION, TWTY_UINT16, 2, 0, 5, CapReadError::BadCount},
        {"range of four", TWON_RANGE, TWTY_UINT32, 4, 0, 0, CapReadError::BadCount},
        {"range of strings", TWON_RANGE, TWTY_STR32, 5, 0, 0, CapReadError::BadCount},
        {"array beyond any device", TWON_ARRAY, TWTY_UINT16, CAP_MAX_ITEMS + 1, 0, 0, CapReadError::BadCount},
        {"count larger than the record", TWON_ARRAY, TWTY_UINT32, 0xFFFFFFFF, 0, 0, CapReadError::BadCount},
        {"items missing", TWON_ARRAY, TWTY_UINT32, 3, 0, 0, CapReadError::Short},
    };
    for (const Case& c : cases) {
        // Three 4-byte items need 12 bytes and so end in Short. A count of 0xFFFFFFFF must be
        // refused before any 32-bit size is worked out: times 4 plus 20 it wraps to 16, which
        // would seem to fit in these 28 bytes.
        std::vector<std::uint8_t> b(CAP_RECORD_HEAD + 8, 0);  // room for two 4-byte items
        StoreU16(&b[2], c.conType);
        StoreU16(&b[4], c.itemType);
        StoreU32(&b[8], c.count);
        StoreU32(&b[12], c.current);
        StoreU32(&b[16], c.def);
        Capability out;
        EXPECT_EQ(ReadCapability(b.data(), static_cast<std::uint32_t>(b.size()), &out), c.error) << c.what;
    }
}

TEST(TwainCaps, CurrentAndDefaultOfEachContainer) {
    Capability r;
    r.conType = TWON_RANGE;
    r.itemType = TWTY_INT32;
    // The order is minimum, maximum, step, default, current. A range takes its default from
    // items[3] and its current value from items[4], not from the index fields.
    r.items = {CapItem::Of(1), CapItem::Of(9), CapItem::Of(1), CapItem::Of(4), CapItem::Of(7)};
    EXPECT_EQ(CurrentItem(r)->number, 7);
    EXPECT_EQ(DefaultItem(r)->number, 4);
    Capability e = r;
    // The same five items now go by index: current is items[1], which is 9, and default is
    // items[3], which is 4.
    e.conType = TWON_ENUMERATION;
    e.currentIndex = 1;
    e.defaultIndex = 3;
    EXPECT_EQ(CurrentItem(e)->number, 9);
    EXPECT_EQ(DefaultItem(e)->number, 4);
    e.conType = TWON_ARRAY;
    // An array yields a null pointer even though currentIndex is still 1, so callers must test the
    // result before using it.
    EXPECT_EQ(CurrentItem(e), nullptr);
}

}  // namespace
}  // namespace orvan::twain
