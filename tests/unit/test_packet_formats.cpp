// Byte layouts of the channel packets and their bounds-checked readers.
#include <gtest/gtest.h>

#include "support/channel_packets.h"

namespace orvan::test {
namespace {

// The leading 40 is the size of the whole packet, 8 bytes of head and four blocks of 8. The
// comparison takes in sizeof p, so a BIND_RESPONSE_SIZE other than 40 fails here too, not only a
// wrong byte.
TEST(BindResponse, IsExactlyTheFortyBytesOfTheOffer) {
    BindCaps offered{0x01020303, 0x0A0B, 0x11, 0x22};
    std::uint8_t p[BIND_RESPONSE_SIZE];
    std::fill(std::begin(p), std::end(p), 0xCC);  // every byte must be written
    BuildBindResponse(p, offered);
    const Bytes expected = {
        40, 0, 4, 0, 8,    0,    4,    0,     // head
        1,  0, 8, 0, 0x03, 0x03, 0x02, 0x01,  // Cap1
        2,  0, 8, 0, 0x03, 0x03, 0x0B, 0x0A,  // low half of Cap1, then the level
        3,  0, 8, 0, 0x11, 0,    0,    0,     // Cap3
        4,  0, 8, 0, 0x22, 0,    0,    0,     // Cap4
    };
    EXPECT_EQ(Bytes(p, p + sizeof p), expected);
}

// Apart from the command, the fields' bytes count up from 0x01 to 0x18 in declaration order, so a
// field at the wrong offset or with its bytes swapped shows in the comparison.
TEST(TwainRequestPacket, FieldsSitAtTheirOffsets) {
    TWAIN_REQUEST_PACKET h{};
    h.Length = 0x0102;
    h.WoxCommand = TWAIN_NOTIFY;
    h.Subchannel = 0x03040506;
    h.SeqNum = 0x0708090A;
    h.PacketCount = 0x0B0C0D0E;
    h.PacketIndex = 0x0F101112;
    h.TotalPayloadSize = 0x13141516;
    h.PacketPayloadSize = 0x1718;
    std::uint8_t p[26];
    WriteTwainRequestPacket(p, h);
    const Bytes expected = {0x02, 0x01, 6,    0,    0x06, 0x05, 0x04, 0x03, 0x0A, 0x09, 0x08, 0x07, 0x0E,
                            0x0D, 0x0C, 0x0B, 0x12, 0x11, 0x10, 0x0F, 0x16, 0x15, 0x14, 0x13, 0x18, 0x17};
    EXPECT_EQ(Bytes(p, p + 26), expected);

    TWAIN_REQUEST_PACKET back{};
    ASSERT_TRUE(ReadTwainRequestPacket(p, 26, &back));
    EXPECT_EQ(back.Length, h.Length);
    EXPECT_EQ(back.Subchannel, h.Subchannel);
    EXPECT_EQ(back.PacketIndex, h.PacketIndex);
    EXPECT_EQ(back.TotalPayloadSize, h.TotalPayloadSize);
    EXPECT_EQ(back.PacketPayloadSize, h.PacketPayloadSize);
    // The fields take 26 bytes in all, so a reported length of 25 must be refused even though the
    // buffer holds more.
    EXPECT_FALSE(ReadTwainRequestPacket(p, 25, &back));
}

TEST(Readers, RefuseWhatTheReportedLengthDoesNotHold) {
    std::uint8_t p[16] = {};
    PacketHeader ph;
    BindPacketHead bh;
    CapBlockHead cb;
    BindCaps caps;
    EXPECT_FALSE(ReadPacketHeader(p, 3, &ph));
    EXPECT_TRUE(ReadPacketHeader(p, 4, &ph));
    EXPECT_FALSE(ReadPacketHeader(nullptr, 4, &ph));
    EXPECT_FALSE(ReadBindPacketHead(p, 7, &bh));
    EXPECT_TRUE(ReadBindPacketHead(p, 8, &bh));

    // head is the expected result of ReadCapBlockHead, which needs 4 bytes from the offset, and
    // value that of ReadCapValue, which needs 8. With length 16, offset 12 leaves room for the
    // head (12 + 4 = 16) but not for the value (12 + 8 = 20).
    struct Case {
        std::uint32_t length, offset;
        bool head, value;
    };
    const Case cases[] = {
        {16, 8, true, true},           {16, 12, true, false},          {16, 13, false, false},
        {16, 16, false, false},        {16, 0xFFFF, false, false},     {16, 0xFFFFFFFE, false, false},
        {0xFFFF, 0xFFFB, true, false}, {0xFFFF, 0xFFFC, false, false}, {0xFFFF, 0xFFF7, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " offset " << c.offset);
        // Only the lengths the check allows are ever touched: a short buffer
        // stands in for the long ones.
        static std::uint8_t big[0x10000];
        const std::uint8_t* base = c.length <= sizeof p ? p : big;
        EXPECT_EQ(ReadCapBlockHead(base, c.length, c.offset, &cb), c.head);
        EXPECT_EQ(ReadCapValue(base, c.length, c.offset, CAP_TYPE_CAP1, &caps), c.value);
    }
    // In 32 bits 0xFFFFFFFE + 4 wraps to 2, which a check that adds first would take as inside.
    // 0xFFFFFFFB + 4 is exactly 0xFFFFFFFF and still fits.
    EXPECT_FALSE(Within(0xFFFFFFFF, 0xFFFFFFFE, 4));
    EXPECT_TRUE(Within(0xFFFFFFFF, 0xFFFFFFFB, 4));
}

TEST(Readers, EachTypeReadsItsOwnValueBytes) {
    const Bytes block = {0, 0, 8, 0, 0x41, 0x42, 0x43, 0x44};
    struct Case {
        std::uint16_t type;
        BindCaps expected;
    };
    // The type comes from the argument, as the block's own type bytes are 0. An unknown type such
    // as 9 is no error: the read succeeds and leaves caps untouched.
    const Case cases[] = {
        {CAP_TYPE_CAP1, {0x44434241, 0, 0, 0}}, {CAP_TYPE_COMPRESSION, {0, 0x4443, 0, 0}},  // the u16 at 6, not at 4
        {CAP_TYPE_CAP3, {0, 0, 0x41, 0}},       {CAP_TYPE_CAP4, {0, 0, 0, 0x41}},          {9, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        BindCaps caps{};
        EXPECT_TRUE(ReadCapValue(block.data(), 8, 0, c.type, &caps));
        EXPECT_TRUE(caps == c.expected) << "type " << c.type;
    }
}

TEST(BindCapsRecord, TravelsAsEightLittleEndianBytes) {
    const BindCaps c{0x04030201, 0x0605, 0x07, 0x08};
    std::uint8_t b[8];
    StoreBindCaps(b, c);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(LoadBindCaps(b) == c);
    // The packed number has the byte order of the record: the 32-bit field sits in the low half
    // and the last byte, 0x08, at the top.
    EXPECT_EQ(PackBindCaps(c), 0x0807060504030201ull);
    EXPECT_TRUE(UnpackBindCaps(PackBindCaps(c)) == c);
}

TEST(Fragmentation, PacketCountRoundsUp) {
    EXPECT_EQ(PacketCountFor(2018, 2018), 1u);
    EXPECT_EQ(PacketCountFor(2019, 2018), 2u);
    // Rounding up by adding 2017 first would wrap to 2016 in 32 bits and give 0 packets. With a
    // size of 1 nothing is left over, and one packet too many would wrap to 0.
    EXPECT_EQ(PacketCountFor(0xFFFFFFFF, 2018), 0xFFFFFFFFu / 2018 + 1);
    EXPECT_EQ(PacketCountFor(0xFFFFFFFF, 1), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace orvan::test
