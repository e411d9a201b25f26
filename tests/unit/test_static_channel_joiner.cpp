// The server end's joining of static-channel reads (a CHANNEL_PDU_HEADER and
// a chunk each) into packets: whole packets in one or many reads, and every
// read that does not fit its packet dropped, with the next FIRST chunk
// starting clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/static_channel.h"

namespace {

using orvan::server::CHANNEL_FLAG_FIRST;
using orvan::server::CHANNEL_FLAG_LAST;
using orvan::server::StaticChannelJoiner;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t F = CHANNEL_FLAG_FIRST, L = CHANNEL_FLAG_LAST;

// Total and piece are independent, so a case can announce a length its bytes do not match. Both
// header words go out low byte first: a total of 4000 (0x0FA0) becomes A0 0F 00 00.
Bytes Chunk(std::uint32_t total, std::uint32_t flags, const Bytes& piece) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(total >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    }
    b.insert(b.end(), piece.begin(), piece.end());
    return b;
}

// Values wrap after 255, so from 7 the byte at index 249 is 0. A chunk starting at 1600 begins
// with 71, not 7, which makes a misplaced chunk show in the comparison.
Bytes Counting(std::size_t n, std::uint8_t from) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// The callback holds this object's address, so a Joined must stay where it was built. The packets
// member is declared before the joiner and so outlives it; each packet's bytes are copied during
// the callback.
struct Joined {
    std::vector<Bytes> packets;
    StaticChannelJoiner joiner{[this](const std::uint8_t* p, std::uint32_t n) { packets.emplace_back(p, p + n); }};
    bool Read(const Bytes& b) { return joiner.Read(b.data(), b.size()); }
};

TEST(StaticChannelJoiner, APacketInOneReadOrManyComesBackWhole) {
    const Bytes packet = Counting(4000, 7);
    // The sizes give one read with both flags, three reads of 1600, 1600 and 800 bytes, and 4000
    // reads whose middle ones carry neither flag.
    for (std::size_t chunk : {std::size_t{4000}, std::size_t{1600}, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        Joined j;
        for (std::size_t at = 0; at < packet.size(); at += chunk) {
            const std::size_t n = std::min(chunk, packet.size() - at);
            const std::uint32_t flags = (at == 0 ? F : 0) | (at + n == packet.size() ? L : 0);
            ASSERT_TRUE(j.Read(Chunk(4000, flags, Bytes(packet.begin() + at, packet.begin() + at + n))));
            // Checked after each read, so a packet handed over before its LAST chunk fails here.
            ASSERT_EQ(j.packets.size(), at + n == packet.size() ? 1u : 0u);
        }
        EXPECT_EQ(j.packets.at(0), packet);
        ASSERT_TRUE(j.Read(Chunk(3, F | L, {1, 2, 3})));
        ASSERT_EQ(j.packets.size(), 2u);
        EXPECT_EQ(j.packets[1], (Bytes{1, 2, 3}));
        EXPECT_EQ(j.joiner.dropped(), 0u);
    }
}

struct DropCase {
    const char* name;
    std::vector<Bytes> reads;  // the last one is refused
};

TEST(StaticChannelJoiner, ReadsThatDoNotFitTheirPacketAreDroppedAndTheNextFirstChunkStartsClean) {
    const DropCase cases[] = {
        {"short header", {Bytes{1, 0, 0, 0}}},
        {"no first chunk", {Chunk(4, L, {1, 2, 3, 4})}},
        {"zero length", {Chunk(0, F | L, {})}},
        {"longer than a channel packet", {Chunk(0x10000, F, Counting(10, 0))}},
        {"length changes", {Chunk(8, F, Counting(4, 0)), Chunk(9, L, Counting(4, 0))}},
        {"beyond the length", {Chunk(6, F, Counting(4, 0)), Chunk(6, L, Counting(4, 0))}},
        {"last too early", {Chunk(8, F, Counting(4, 0)), Chunk(8, L, Counting(2, 0))}},
        {"whole, then more", {Chunk(4, F, Counting(4, 0)), Chunk(4, L, {1})}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        Joined j;
        // A case with a single read skips this loop, and its only read goes to the refusal check
        // below.
        for (std::size_t i = 0; i + 1 < c.reads.size(); ++i) ASSERT_TRUE(j.Read(c.reads[i]));
        EXPECT_FALSE(j.Read(c.reads.back()));
        EXPECT_GE(j.joiner.dropped(), 1u);
        // Nothing of the broken packet is left: a continuation is refused
        // and a new first chunk gives its own packet only.
        EXPECT_FALSE(j.Read(Chunk(8, L, Counting(4, 0))));
        ASSERT_TRUE(j.Read(Chunk(2, F | L, {9, 8})));
        // Comparing the whole list also proves that the broken packet was never delivered. In
        // "whole, then more" all 4 bytes had arrived, but without LAST that must not hand them
        // over.
        EXPECT_EQ(j.packets, std::vector<Bytes>{(Bytes{9, 8})});
    }
}

TEST(StaticChannelJoiner, AFirstChunkInThePlaceOfAContinuationStartsANewPacket) {
    Joined j;
    ASSERT_TRUE(j.Read(Chunk(8, F, Counting(4, 0))));
    ASSERT_TRUE(j.Read(Chunk(3, F | L, {5, 6, 7})));
    EXPECT_EQ(j.packets, std::vector<Bytes>{(Bytes{5, 6, 7})});
    // Both reads returned true, so this count also covers an abandoned packet, not just refused
    // reads.
    EXPECT_EQ(j.joiner.dropped(), 1u) << "the packet that never ended counts as dropped";
}

}  // namespace
