// Capability containers and DIB lengths of the source-manager layer, with a
// heap-backed allocator in the place of a source manager's, so that they run
// on every target. The layer against a real source manager: tests/dsm/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "proxy/dsm/source_manager.h"
#include "twain/dib_length.h"
#include "twain/twain_caps.h"
#include "twain/twain_records.h"

namespace orvan::dsm {
namespace {

// Blocks handed out and not yet released. Tests expect it back at 0 in TearDown; a leak leaves it
// above 0 and a surplus release takes it below.
int g_live = 0;
TW_HANDLE ORVAN_TWAIN_CALL HeapAllocate(TW_UINT32 n) {
    ++g_live;
    return std::malloc(n);
}
void ORVAN_TWAIN_CALL HeapRelease(TW_HANDLE h) {
    --g_live;
    std::free(h);
}
// The handle is the malloc pointer itself, so locking returns it unchanged and unlocking has
// nothing to undo.
TW_MEMREF ORVAN_TWAIN_CALL HeapLock(TW_HANDLE h) { return h; }
void ORVAN_TWAIN_CALL HeapUnlock(TW_HANDLE) {}

class ContainerTest : public ::testing::Test {
protected:
    // Gives the container memory the four heap functions in an entry point record, the way a
    // source manager supplies its own, and starts the count at 0 for each test.
    void SetUp() override {
        TW_ENTRYPOINT ep{};
        ep.Size = sizeof ep;
        ep.DSM_MemAllocate = HeapAllocate;
        ep.DSM_MemFree = HeapRelease;
        ep.DSM_MemLock = HeapLock;
        ep.DSM_MemUnlock = HeapUnlock;
        memory.Use(&ep);
        g_live = 0;
    }
    // Clears a fault that is still armed, so it cannot fail an allocation in the next test, and
    // then checks that every container was released.
    void TearDown() override {
        platform::FaultReset();
        EXPECT_EQ(g_live, 0) << "a container was not released";
    }
    ContainerMemory memory;
};

// Through the source manager's allocator, as the layer hands containers to
// a source and takes them back (src/twain's ReadContainer and
// WriteContainer, shared with the server end, whose tests hold the broken
// containers).
TEST_F(ContainerTest, EveryKindComesBackAsItWentThroughTheManagersAllocator) {
    // These are 16.16 fixed-point values: 50 << 16 is 3276800 and stands for 50.0.
    const CapItem a = CapItem::Of(50 << 16), b = CapItem::Of(75 << 16), c = CapItem::Of(100 << 16);
    Capability one = Capability::One(ICAP_XRESOLUTION, TWTY_FIX32, a);
    Capability e = one;
    e.conType = TWON_ENUMERATION;
    e.items = {a, b, c};
    e.currentIndex = 2;
    e.defaultIndex = 1;
    Capability arr = Capability::One(CAP_SUPPORTEDCAPS, TWTY_UINT16, CapItem::Of(ICAP_XFERMECH));
    arr.conType = TWON_ARRAY;
    arr.items.push_back(CapItem::Of(CAP_XFERCOUNT));
    // An array with no items is valid and has to survive the round trip, whereas an empty
    // enumeration is refused in the test of bad values below.
    Capability empty = arr;
    empty.items.clear();
    Capability r = one;
    r.conType = TWON_RANGE;
    // A range always has five items, in the order of TWAIN's record: minimum 50, maximum 1200,
    // step 25, default 300, current 150.
    r.items = {CapItem::Of(50 << 16), CapItem::Of(1200 << 16), CapItem::Of(25 << 16), CapItem::Of(300 << 16),
               CapItem::Of(150 << 16)};
    // ICAP_FRAMES
    Capability frame = Capability::One(0x1114, TWTY_FRAME, CapItem::Frame(0, 0, 8 << 16, 11 << 16));
    Capability text = Capability::One(0x8100, TWTY_STR255, CapItem::Text(std::string(200, 'p')));
    for (const Capability& v : {one, e, arr, empty, r, frame, text}) {
        SCOPED_TRACE(std::to_string(v.conType) + "/" + std::to_string(v.itemType));
        TW_CAPABILITY cap{};
        ASSERT_EQ(WriteContainer(v, memory, &cap), RecordError::None);
        Capability back;
        const RecordError read = ReadContainer(cap, memory, &back);
        // The container is freed before the read result is asserted, because a failing ASSERT
        // leaves the test at once and would add a leak to the real failure.
        memory.Free(cap.hContainer);
        ASSERT_EQ(read, RecordError::None);
        EXPECT_EQ(back.conType, v.conType);
        EXPECT_EQ(back.itemType, v.itemType);
        EXPECT_EQ(back.items, v.items);
        EXPECT_EQ(back.currentIndex, v.currentIndex);
        EXPECT_EQ(back.defaultIndex, v.defaultIndex);
    }
}

TEST_F(ContainerTest, SmallItemsSitInTheLowBytesOfTheOneValue) {
    TW_CAPABILITY cap{};
    ASSERT_EQ(WriteContainer(Capability::One(ICAP_PIXELTYPE, TWTY_UINT16, CapItem::Of(TWPT_RGB)), memory, &cap),
              RecordError::None);
    TW_ONEVALUE one;
    std::memcpy(&one, memory.Lock(cap.hContainer), sizeof one);
    memory.Unlock(cap.hContainer);
    const TW_UINT16 type = one.ItemType;
    const TW_UINT32 item = one.Item;  // packed: read by value
    EXPECT_EQ(type, TWTY_UINT16);
    // Comparing all 32 bits also proves that the upper half is zero, which a 16-bit comparison
    // would miss.
    EXPECT_EQ(item, TW_UINT32{TWPT_RGB});
    memory.Free(cap.hContainer);
}

// WriteContainer has to tell a value it cannot express (BadValue) from an allocation that failed
// (NoMemory). In both cases no block may stay behind, which TearDown checks through the count.
TEST_F(ContainerTest, ValuesThatMakeNoContainerAreRefused) {
    Capability two = Capability::One(ICAP_PIXELTYPE, TWTY_UINT16, CapItem::Of(1));
    two.items.push_back(CapItem::Of(2));
    Capability emptyEnum = two;
    emptyEnum.conType = TWON_ENUMERATION;
    emptyEnum.items.clear();
    Capability pastEnd = two;
    pastEnd.conType = TWON_ENUMERATION;
    // With two items the valid indexes are 0 and 1, so 2 is the first one past the end.
    pastEnd.currentIndex = 2;
    Capability strings = Capability::One(0x8100, TWTY_STR32, CapItem::Text("a"));
    strings.conType = TWON_RANGE;
    // Five items is the right count for a range, which leaves the string type as the reason for
    // refusal.
    strings.items.resize(5);
    const struct Case {
        const char* name;
        Capability value;
    } cases[] = {{"two items in one value", two},
                 {"an empty enumeration", emptyEnum},
                 {"a current index past the items", pastEnd},
                 {"an unknown item type", Capability::One(ICAP_PIXELTYPE, 0x55, CapItem::Of(1))},
                 {"a range of strings", strings}};
    for (const Case& c : cases) {
        TW_CAPABILITY cap{};
        EXPECT_EQ(WriteContainer(c.value, memory, &cap), RecordError::BadValue) << c.name;
        const TW_HANDLE container = cap.hContainer;  // a packed field: read it by value
        EXPECT_EQ(container, nullptr) << c.name;
    }
    // The manager's allocator refusing is no memory (TWCC_LOWMEMORY).
    platform::FaultFailNth(platform::Fault::Heap, 1);
    TW_CAPABILITY cap{};
    // The value is a valid one, so only the failed allocation can stop it.
    EXPECT_EQ(WriteContainer(Capability::One(CAP_XFERCOUNT, TWTY_INT16, CapItem::Of(1)), memory, &cap),
              RecordError::NoMemory);
}

// Builds a bare 40-byte BITMAPINFOHEADER: size at offset 0, width at 4, height at 8, planes at 12,
// bits per pixel at 14 and colours used at 32. The rest stays zero, including the image size at
// offset 20, so the length has to be worked out from the dimensions.
std::vector<std::uint8_t> DibHeader(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t colors) {
    std::vector<std::uint8_t> d(40, 0);
    const std::uint32_t size = 40;
    std::memcpy(&d[0], &size, 4);
    std::memcpy(&d[4], &w, 4);
    std::memcpy(&d[8], &h, 4);
    d[12] = 1;
    std::memcpy(&d[14], &bits, 2);
    std::memcpy(&d[32], &colors, 4);
    return d;
}

// The length is header plus palette plus rows, each row padded to a multiple of 4 bytes. An
// available size of 0 sets no limit; otherwise a DIB longer than the block gives 0, as do
// dimensions or palettes that make no sense.
TEST(DibLength, FromTheHeaderAndNoFurtherThanTheBlock) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header;
        std::size_t available;
        std::uint64_t length;
    };
    // Three 24-bit pixels take 9 bytes, padded to 12; five 8-bit pixels pad to 8; 33 one-bit
    // pixels need 5 bytes, padded to 8. Palette entries are 4 bytes each: no stated count at 8
    // bits means 256 entries or 1024 bytes, 16 entries take 64, and black and white takes 8. A
    // negative height means top-down rows and counts by its magnitude.
    const Case cases[] = {
        {"Colour3x2", DibHeader(3, 2, 24, 0), 0, 40 + 12 * 2},
        {"GrayWithPalette", DibHeader(5, 1, 8, 0), 0, 40 + 1024 + 8},
        {"GrayShortPalette", DibHeader(5, 1, 8, 16), 0, 40 + 64 + 8},
        {"BlackAndWhite", DibHeader(33, 2, 1, 0), 0, 40 + 8 + 8 * 2},
        {"TopDown", DibHeader(3, -2, 24, 0), 0, 40 + 12 * 2},
        {"BlockHoldsIt", DibHeader(3, 2, 24, 0), 64, 64},
        {"BlockTooSmall", DibHeader(3, 2, 24, 0), 63, 0},
        {"NoWidth", DibHeader(0, 2, 24, 0), 0, 0},
        {"NoHeight", DibHeader(3, 0, 24, 0), 0, 0},
        {"HugePalette", DibHeader(3, 2, 8, 5000), 0, 0},
        {"Enormous", DibHeader(0x7fffffff, 0x7fffffff, 32, 0), 0, 0},
    };
    // Only the 40 header bytes exist behind the pointer, even where the case claims 64 are
    // available, so DibLength must not read any palette or pixels.
    for (const Case& c : cases) EXPECT_EQ(DibLength(c.header.data(), c.available), c.length) << c.name;
    std::vector<std::uint8_t> small = DibHeader(3, 2, 24, 0);
    small[0] = 12;  // an OS/2 core header is no DIB of TWAIN's
    EXPECT_EQ(DibLength(small.data(), 0), 0u);
}

#if !defined(_WIN32)
// Without a TWAIN source manager the layer opens nothing and lists nothing.
TEST(SourceManagerElsewhere, OpensNothingAndListsNothing) {
    SourceManager dsm;
    EXPECT_FALSE(dsm.Open(nullptr, nullptr));
    EXPECT_FALSE(dsm.IsOpen());
    refproxy::Bytes ids;
    // Starts at a value other than 0 so that the check below proves ListSources wrote the count
    // even though it failed.
    std::uint32_t n = 7;
    Status s = dsm.ListSources(&ids, &n);
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(n, 0u);
    // Opening a source before the manager is open is a call out of order, hence the sequence
    // error.
    EXPECT_EQ(dsm.OpenSource("anything").cc, TWCC_SEQERROR);
}
#endif

}  // namespace
}  // namespace orvan::dsm
