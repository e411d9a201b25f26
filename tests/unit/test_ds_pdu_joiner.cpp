// The data source's joining of static-channel chunks into packets: whole
// packets in one or many reads, and every read that does not fit dropped
// with the next FIRST chunk starting clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/ds/pdu_joiner.h"

namespace {

using orvan::ds::CHANNEL_FLAG_FIRST;
using orvan::ds::CHANNEL_FLAG_LAST;
using orvan::ds::PduJoiner;
using Bytes = std::vector<std::uint8_t>;
// These short names keep the flag arguments below readable; a chunk may carry both, and F | L
// marks a packet that fits in one read.
constexpr std::uint32_t F = CHANNEL_FLAG_FIRST, L = CHANNEL_FLAG_LAST;

// Builds one read as the channel delivers it: four bytes of total, four of flags, both low byte
// first, then the piece. A total of 4000 (0x0FA0) is stored as A0 0F 00 00. The total is the whole
// packet's length, not the piece's, and nothing here checks the two against each other, so the
// cases below can build headers that contradict their data.
Bytes Chunk(std::uint32_t total, std::uint32_t flags, const Bytes& piece) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(total >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    }
    b.insert(b.end(), piece.begin(), piece.end());
    return b;
}

// The bytes count up from the given start and wrap after 255, so with a start of 7 index 249 holds
// 0. A chunk lost or joined out of order then shows up when the packet is compared, which a
// constant fill would hide.
Bytes Counting(std::size_t n, std::uint8_t from) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

TEST(PduJoiner, APacketInOneReadOrManyComesBackWhole) {
    const Bytes packet = Counting(4000, 7);
    // 4000 gives a single read, 1600 gives reads of 1600, 1600 and 800, and 1 gives 4000 reads of
    // one byte each.
    for (std::size_t chunk : {std::size_t{4000}, std::size_t{1600}, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        PduJoiner j;
        for (std::size_t at = 0; at < packet.size(); at += chunk) {
            const std::size_t n = std::min(chunk, packet.size() - at);
            const std::uint32_t flags = (at == 0 ? F : 0) | (at + n == packet.size() ? L : 0);
            // The chunk is a temporary that is gone once this statement ends, so the joiner has to
            // copy what it needs during Add. The length passed counts the 8 header bytes too.
            const auto r = j.Add(Chunk(4000, flags, Bytes(packet.begin() + at, packet.begin() + at + n)).data(),
                                 static_cast<std::uint32_t>(8 + n));
            ASSERT_EQ(r, at + n == packet.size() ? PduJoiner::Result::Packet : PduJoiner::Result::Partial);
        }
        EXPECT_EQ(j.packet(), packet);
        // The next packet starts clean.
        const Bytes next = Chunk(3, F | L, {1, 2, 3});
        ASSERT_EQ(j.Add(next.data(), 11), PduJoiner::Result::Packet);
        EXPECT_EQ(j.packet(), (Bytes{1, 2, 3}));
    }
}

struct DropCase {
    const char* name;
    std::vector<Bytes> reads;  // the last one is dropped
};

TEST(PduJoiner, ReadsThatDoNotFitTheirPacketAreDroppedAndTheNextFirstChunkStartsClean) {
    // Each case breaks one rule. 0x10000 is one more than 16 bits can hold; 4 + 4 bytes overrun a
    // total of 6; LAST arrives with 4 + 2 of 8 bytes; and 4 of 4 bytes arrive without LAST.
    const DropCase cases[] = {
        {"short header", {Bytes{1, 0, 0, 0}}},
        {"no first chunk", {Chunk(4, L, {1, 2, 3, 4})}},
        {"zero length", {Chunk(0, F | L, {})}},
        {"longer than a channel packet", {Chunk(0x10000, F, Counting(10, 0))}},
        {"length changes", {Chunk(8, F, Counting(4, 0)), Chunk(9, L, Counting(4, 0))}},
        {"beyond the length", {Chunk(6, F, Counting(4, 0)), Chunk(6, L, Counting(4, 0))}},
        {"last too early", {Chunk(8, F, Counting(4, 0)), Chunk(8, L, Counting(2, 0))}},
        {"whole with no last", {Chunk(4, F, Counting(4, 0))}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        PduJoiner j;
        // Every read but the last has to be accepted as Partial, which proves that the drop comes
        // from the final read. A case with a single read skips this loop.
        for (std::size_t i = 0; i + 1 < c.reads.size(); ++i)
            ASSERT_EQ(j.Add(c.reads[i].data(), static_cast<std::uint32_t>(c.reads[i].size())),
                      PduJoiner::Result::Partial);
        const Bytes& bad = c.reads.back();
        EXPECT_EQ(j.Add(bad.data(), static_cast<std::uint32_t>(bad.size())), PduJoiner::Result::Dropped);
        EXPECT_NE(std::string(j.dropReason()), "");
        // Nothing of the broken packet is left over: a continuation is refused
        // and a new first chunk gives its own packet only.
        const Bytes cont = Chunk(8, L, Counting(4, 0));
        EXPECT_EQ(j.Add(cont.data(), 12), PduJoiner::Result::Dropped);
        const Bytes fresh = Chunk(2, F | L, {9, 8});
        ASSERT_EQ(j.Add(fresh.data(), 10), PduJoiner::Result::Packet);
        EXPECT_EQ(j.packet(), (Bytes{9, 8}));
    }
}

// The first packet has 4 of its 8 bytes when a new FIRST chunk arrives. That read is not dropped:
// the gathered bytes are discarded and the result holds only 5, 6, 7.
TEST(PduJoiner, AFirstChunkInThePlaceOfAContinuationStartsANewPacket) {
    PduJoiner j;
    const Bytes a = Chunk(8, F, Counting(4, 0));
    ASSERT_EQ(j.Add(a.data(), 12), PduJoiner::Result::Partial);
    const Bytes b = Chunk(3, F | L, {5, 6, 7});
    ASSERT_EQ(j.Add(b.data(), 11), PduJoiner::Result::Packet);
    EXPECT_EQ(j.packet(), (Bytes{5, 6, 7}));
}

}  // namespace
