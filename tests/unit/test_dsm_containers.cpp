// Capability containers and DIB lengths of the source-manager layer, with a
// heap-backed allocator in the place of a source manager's, so that they run
// on every target. The layer against a real source manager: tests/dsm/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "proxy/dsm/capability_value.h"
#include "twain/dib_length.h"
#include "proxy/dsm/source_manager.h"
#include "twain/twain_caps.h"

namespace orvan::dsm {
namespace {

int g_live = 0;
TW_HANDLE ORVAN_TWAIN_CALL HeapAllocate(TW_UINT32 n) {
    ++g_live;
    return std::malloc(n);
}
void ORVAN_TWAIN_CALL HeapRelease(TW_HANDLE h) {
    --g_live;
    std::free(h);
}
TW_MEMREF ORVAN_TWAIN_CALL HeapLock(TW_HANDLE h) { return h; }
void ORVAN_TWAIN_CALL HeapUnlock(TW_HANDLE) {}

class ContainerTest : public ::testing::Test {
protected:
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
    void TearDown() override {
        platform::FaultReset();
        EXPECT_EQ(g_live, 0) << "a container was not released";
    }
    ContainerMemory memory;
};

Capability Make(TW_UINT16 conType, TW_UINT16 itemType, std::vector<std::uint8_t> items, std::uint32_t count) {
    Capability c;
    c.cap = 0x1234;
    c.conType = conType;
    c.itemType = itemType;
    c.count = count;
    c.items = refproxy::Bytes::Allocate(static_cast<std::uint32_t>(items.size()));
    if (!items.empty()) std::memcpy(c.items.data(), items.data(), items.size());
    return c;
}

struct RoundTrip {
    const char* name;
    TW_UINT16 conType, itemType;
    std::uint32_t count;
    std::uint32_t blockSize;  // what the source reads
};

TEST_F(ContainerTest, EveryKindComesBackAsItWent) {
    const RoundTrip cases[] = {
        {"OneValueUint16", TWON_ONEVALUE, TWTY_UINT16, 1, 6},
        {"OneValueFrame", TWON_ONEVALUE, TWTY_FRAME, 1, 2 + 16},
        {"OneValueStr255", TWON_ONEVALUE, TWTY_STR255, 1, 2 + 256},
        {"EnumerationFix32", TWON_ENUMERATION, TWTY_FIX32, 3, 14 + 12},
        {"ArrayUint16", TWON_ARRAY, TWTY_UINT16, 5, 6 + 10},
        {"EmptyArray", TWON_ARRAY, TWTY_UINT16, 0, 6},
        {"Range", TWON_RANGE, TWTY_FIX32, 0, 22},
    };
    for (const RoundTrip& c : cases) {
        std::vector<std::uint8_t> items(c.count * CapItemSize(c.itemType));
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<std::uint8_t>(i * 13 + 1);
        Capability v = Make(c.conType, c.itemType, items, c.count);
        v.currentIndex = c.count > 1 ? 2 : 0;
        v.defaultIndex = c.count > 1 ? 1 : 0;
        v.minValue = 50, v.maxValue = 1200, v.stepSize = 25, v.defaultValue = 300, v.currentValue = 150;
        TW_UINT16 cc = 0;
        TW_HANDLE h = WriteContainer(v, memory, &cc);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(cc, TWCC_SUCCESS);
        const auto* block = static_cast<const std::uint8_t*>(memory.Lock(h));
        // One byte less than the container holds is refused.
        Capability cut;
        EXPECT_FALSE(ReadContainer(c.conType, block, c.blockSize - 1, &cut)) << c.name;
        Capability again;
        const bool read = ReadContainer(c.conType, block, c.blockSize, &again);
        memory.Free(h);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(again.itemType, c.itemType) << c.name;
        EXPECT_EQ(again.count, c.conType == TWON_RANGE ? 0u : c.count) << c.name;
        if (c.count > 0) {
            ASSERT_GE(again.items.size(), items.size());
            EXPECT_EQ(std::memcmp(again.items.data(), items.data(), items.size()), 0) << c.name;
        }
        if (c.conType == TWON_ENUMERATION) {
            EXPECT_EQ(again.currentIndex, 2u);
            EXPECT_EQ(again.defaultIndex, 1u);
        }
        if (c.conType == TWON_RANGE) {
            EXPECT_EQ(again.minValue, 50u);
            EXPECT_EQ(again.maxValue, 1200u);
            EXPECT_EQ(again.stepSize, 25u);
            EXPECT_EQ(again.defaultValue, 300u);
            EXPECT_EQ(again.currentValue, 150u);
        }
    }
}

TEST_F(ContainerTest, SmallItemsSitInTheLowBytesOfTheOneValue) {
    Capability v = Capability::One(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
    TW_UINT16 cc = 0;
    TW_HANDLE h = WriteContainer(v, memory, &cc);
    ASSERT_NE(h, nullptr);
    TW_ONEVALUE one;
    std::memcpy(&one, memory.Lock(h), sizeof one);
    const TW_UINT16 type = one.ItemType;
    const TW_UINT32 item = one.Item;  // packed: read by value
    EXPECT_EQ(type, TWTY_UINT16);
    EXPECT_EQ(item, TW_UINT32{TWPT_RGB});
    memory.Free(h);
}

// Containers a source might hand back broken.
TEST_F(ContainerTest, BrokenContainersAreRefused) {
    struct Case {
        const char* name;
        TW_UINT16 conType;
        std::vector<std::uint8_t> block;
    };
    const Case cases[] = {
        {"UnknownItemType", TWON_ONEVALUE, {0x77, 0, 1, 0, 0, 0}},
        {"UnknownContainer", 9, {TWTY_UINT16, 0, 1, 0, 0, 0}},
        {"CurrentPastTheEnd", TWON_ENUMERATION, {TWTY_UINT16, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
        {"MoreItemsThanBytes", TWON_ENUMERATION, {TWTY_UINT16, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"HugeArray", TWON_ARRAY, {TWTY_UINT16, 0, 0xff, 0xff, 0xff, 0x7f}},
        {"RangeOfFrames", TWON_RANGE, std::vector<std::uint8_t>(22, 0)},
        {"ShorterThanItsType", TWON_ONEVALUE, {TWTY_UINT32}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block = c.block;
        if (std::string(c.name) == "RangeOfFrames") block[0] = TWTY_FRAME;
        Capability out;
        EXPECT_FALSE(ReadContainer(c.conType, block.data(), block.size(), &out)) << c.name;
    }
}

TEST_F(ContainerTest, ValuesThatMakeNoContainerAreBadValues) {
    struct Case {
        const char* name;
        Capability value;
        TW_UINT16 cc;
    };
    Case cases[] = {
        {"TwoItemsInOneValue", Make(TWON_ONEVALUE, TWTY_UINT16, {1, 0, 2, 0}, 2), TWCC_BADVALUE},
        {"EmptyEnumeration", Make(TWON_ENUMERATION, TWTY_UINT16, {}, 0), TWCC_BADVALUE},
        {"ItemsMissing", Make(TWON_ARRAY, TWTY_UINT32, {1, 0, 0, 0}, 3), TWCC_BADVALUE},
        {"UnknownType", Make(TWON_ONEVALUE, 0x55, {1, 0, 0, 0}, 1), TWCC_BADVALUE},
        {"RangeOfStrings", Make(TWON_RANGE, TWTY_STR32, {}, 0), TWCC_BADVALUE},
    };
    for (Case& c : cases) {
        TW_UINT16 cc = 0;
        EXPECT_EQ(WriteContainer(c.value, memory, &cc), nullptr) << c.name;
        EXPECT_EQ(cc, c.cc) << c.name;
    }
    const Capability one = Capability::One(CAP_XFERCOUNT, TWTY_INT16, 1);
    platform::FaultFailNth(platform::Fault::Heap, 1);
    TW_UINT16 cc = 0;
    EXPECT_EQ(WriteContainer(one, memory, &cc), nullptr);
    EXPECT_EQ(cc, TWCC_LOWMEMORY);
}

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

TEST(DibLength, FromTheHeaderAndNoFurtherThanTheBlock) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header;
        std::size_t available;
        std::uint64_t length;
    };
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
    std::uint32_t n = 7;
    Status s = dsm.ListSources(&ids, &n);
    EXPECT_EQ(s.rc, TWRC_FAILURE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dsm.OpenSource("anything").cc, TWCC_SEQERROR);
}
#endif

}  // namespace
}  // namespace orvan::dsm
