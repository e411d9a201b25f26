// The bind exchange through the arrival hook and DriverPoll of the loaded
// driver.
#include "channel_host.h"

namespace orvan::test {
namespace {

using Negotiation = ChannelHost;

// The expected bytes come from the protocol's own builder; the test below spells out one response
// byte by byte, so the layout is also checked without it.
Bytes Response(std::uint32_t cap1, std::uint16_t level, std::uint8_t cap3, std::uint8_t cap4) {
    Bytes b(BIND_RESPONSE_SIZE);
    BuildBindResponse(b.data(), BindCaps{cap1, level, cap3, cap4});
    return b;
}

TEST_F(Negotiation, BindRequestIsAnsweredWithTheFortyByteResponse) {
    host.Deliver(BindPacket(BIND_REQUEST, {}));
    EXPECT_TRUE(host.TakeWritten().empty()) << "nothing goes out before the poll";
    EXPECT_EQ(host.Poll(), HOST_STATUS_OK);
    const std::vector<host::WrittenPacket> written = host.TakeWritten();
    // A single poll writes the whole response, and the last poll of this test shows that nothing
    // is left over.
    ASSERT_EQ(written.size(), 1u);
    // Eight header bytes and four blocks of eight make the 40 in the first field. The header ends
    // with the blocks' offset, 8, and their count, 4; each block begins with its type and its
    // size.
    const Bytes expected = {40, 0, 4, 0, 8, 0, 4, 0, 1, 0, 8, 0, 3, 0, 0, 0, 2, 0, 8, 0,
                            3,  0, 0, 0, 3, 0, 8, 0, 1, 0, 0, 0, 4, 0, 8, 0, 1, 0, 0, 0};
    EXPECT_EQ(written[0].bytes, expected);
    EXPECT_EQ(written[0].channel, host.config().channel);
    EXPECT_EQ(written[0].more, 0u);
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
}

// Only the compression level follows the request: 2 and 3 come back unchanged, while 4 and 65535
// become 1. Cap1 asked as 9 is still answered with 3. With CapSize 0 the reader never moves on, so
// all 200 reads see the same block and the answer has its level, 3.
TEST_F(Negotiation, RequestCases) {
    struct Case {
        const char* name;
        Bytes packet;
        Bytes answer;  // empty: no answer
    };
    // The block loses its last byte and the size field is lowered from 16 to 15 to match. Without
    // that the packet would declare more than it delivers, which is the Size Error 2 case.
    Bytes oneShort = BindPacket(BIND_REQUEST, {Cap1Block(7)});
    oneShort.pop_back();
    Put16(oneShort, 0, static_cast<std::uint16_t>(oneShort.size()));
    const Case cases[] = {
        {"every type", BindPacket(BIND_REQUEST, {Cap1Block(9), CompressionBlock(2), Cap3Block(4), Cap4Block(0)}),
         Response(3, 2, 1, 1)},
        {"level 3", BindPacket(BIND_REQUEST, {CompressionBlock(3)}), Response(3, 3, 1, 1)},
        {"level 4", BindPacket(BIND_REQUEST, {CompressionBlock(4)}), Response(3, 1, 1, 1)},
        {"level 65535", BindPacket(BIND_REQUEST, {CompressionBlock(65535)}), Response(3, 1, 1, 1)},
        {"CapSize 0 read CapCount times",
         RawBindPacket(24, BIND_REQUEST, 8, 200, CapBlock(CAP_TYPE_COMPRESSION, 0, 3u << 16), 24),
         Response(3, 3, 1, 1)},
        {"unknown type 9", BindPacket(BIND_REQUEST, {CapBlock(9, 8, 0xFFFFFFFF), CompressionBlock(2)}),
         Response(3, 2, 1, 1)},
        {"unknown type with CapSize 12",
         RawBindPacket(
             28, BIND_REQUEST, 8, 2,
             [] {
                 // The unknown block is stretched to the 12 bytes it declares, so the compression
                 // block starts at 8 + 12 = 20 and is reached only by stepping over CapSize. Its
                 // own 8 bytes bring the packet to 28.
                 Bytes b = CapBlock(0x7777, 12, 0);
                 b.resize(12, 0xEE);
                 Bytes c = CompressionBlock(1);
                 b.insert(b.end(), c.begin(), c.end());
                 return b;
             }(),
             28),
         Response(3, 1, 1, 1)},
        {"Size Error 1", RawBindPacket(7, BIND_REQUEST, 8, 0, {}, 7), {}},
        {"Size Error 2", RawBindPacket(12, BIND_REQUEST, 8, 0, {}, 8), {}},
        {"Size Error 3", RawBindPacket(16, BIND_REQUEST, 0xFFF0, 1, {}, 16), {}},
        {"Size Error 4", oneShort, {}},
        {"Size Error 5", RawBindPacket(12, BIND_REQUEST, 8, 1, CapBlock(1, 4, 0), 12), {}},
        {"Size Error 6", RawBindPacket(12, BIND_REQUEST, 8, 1, CapBlock(2, 4, 0), 12), {}},
        {"Size Error 7", RawBindPacket(12, BIND_REQUEST, 8, 1, CapBlock(3, 4, 0), 12), {}},
        {"Size Error 8", RawBindPacket(12, BIND_REQUEST, 8, 1, CapBlock(4, 4, 0), 12), {}},
    };
    // All cases share one open driver, so a valid request must also be answered correctly after
    // the ones before it. PollAll empties the queue each time, which keeps one case's answer out
    // of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.Deliver(c.packet);
        const std::vector<host::WrittenPacket> written = PollAll();
        if (c.answer.empty()) {
            EXPECT_TRUE(written.empty());
        } else {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].bytes, c.answer);
        }
    }
}

TEST_F(Negotiation, CommitsUnknownCommandsAndShortPacketsAreNotAnswered) {
    host.Deliver(BindPacket(BIND_COMMIT, {Cap1Block(3), CompressionBlock(7), Cap3Block(1), Cap4Block(1)}));
    // The first two bytes are the size and the next two the command, so this is a complete header
    // with command 9. The three-byte packet below ends inside its command field.
    host.Deliver(Bytes{4, 0, 9, 0});
    host.Deliver(Bytes{4, 0, 4, 0});  // the driver's own command, not one it takes
    host.Deliver(Bytes{3, 0, 1});
    host.Deliver(nullptr, 0);
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
    EXPECT_TRUE(host.TakeWritten().empty());

    // The channel still works.
    host.Deliver(BindPacket(BIND_REQUEST, {}));
    EXPECT_EQ(PollAll().size(), 1u);
}

TEST_F(Negotiation, EveryRequestIsAnsweredInOrder) {
    // All six requests are delivered before the single poll, which has to write every answer.
    for (std::uint16_t level = 0; level < 6; ++level) host.Deliver(BindPacket(BIND_REQUEST, {CompressionBlock(level)}));
    EXPECT_EQ(host.Poll(), HOST_STATUS_OK);
    const std::vector<host::WrittenPacket> written = host.TakeWritten();
    ASSERT_EQ(written.size(), 6u);
    for (std::uint16_t level = 0; level < 6; ++level) {
        // Levels 0 to 3 come back as asked, and 4 and 5 become 1. The differing levels also show
        // the order of the answers.
        EXPECT_EQ(written[level].bytes, Response(3, level < 4 ? level : 1, 1, 1)) << level;
        // The more flag is 1 while further packets follow in the same poll, so it reads 1, 1, 1,
        // 1, 1, 0 here.
        EXPECT_EQ(written[level].more, level < 5 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace orvan::test
