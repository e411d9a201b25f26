// DriverPoll's sending through the host's VirtualWrite, with the loaded
// driver; the packets are the driver's answers to bind requests.
#include "channel_host.h"

namespace orvan::test {
namespace {

using Sending = ChannelHost;

// A request whose answer can be told apart from the others by its level.
Bytes Numbered(std::uint16_t n) { return BindPacket(BIND_REQUEST, {CompressionBlock(n)}); }
// Reads back the level that Numbered put into the request, which the answer carries at byte 22.
// The packet must hold at least 24 bytes, as nothing here checks its size.
std::uint16_t NumberOf(const host::WrittenPacket& w) { return LoadU16(w.bytes.data() + 22); }

TEST_F(Sending, EmptyQueueGives21) {
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
    EXPECT_TRUE(host.TakeWritten().empty());
}

TEST_F(Sending, FifteenPerPollWithTheMoreFlag) {
    for (std::uint16_t i = 0; i < 20; ++i) host.Deliver(Numbered(i % 4));
    EXPECT_EQ(host.Poll(), HOST_STATUS_OK);
    std::vector<host::WrittenPacket> first = host.TakeWritten();
    // One poll stops at fifteen packets and still returns OK; the other five wait for the next
    // poll.
    ASSERT_EQ(first.size(), 15u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // The flag speaks of the current poll, not of the queue: the fifteenth packet has 0
        // although five more are waiting.
        EXPECT_EQ(first[i].more, i < 14 ? 1u : 0u) << i;
        EXPECT_EQ(NumberOf(first[i]), i % 4);
    }
    EXPECT_EQ(host.Poll(), HOST_STATUS_OK);
    std::vector<host::WrittenPacket> second = host.TakeWritten();
    ASSERT_EQ(second.size(), 5u);
    for (std::size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].more, i < 4 ? 1u : 0u) << i;
        // The second poll goes on at packet 15, so the numbers run 3, 0, 1, 2, 3.
        EXPECT_EQ(NumberOf(second[i]), (15 + i) % 4);
    }
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
}

TEST_F(Sending, RefusedWriteIsKeptForTheNextPoll) {
    for (std::uint16_t i = 0; i < 4; ++i) host.Deliver(Numbered(i));
    // Each write uses up one result: packets 0 and 1 go out, packet 2 is refused, and the poll
    // ends without trying packet 3.
    host.ScriptWriteResults({0, 0, HOST_STATUS_WRITE_REFUSED});
    EXPECT_EQ(host.Poll(), HOST_STATUS_WRITE_DEFERRED) << "1016 becomes 30";
    std::vector<host::WrittenPacket> written = host.TakeWritten();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(NumberOf(written[1]), 1);

    host.ScriptWriteResults({5});
    EXPECT_EQ(host.Poll(), 5) << "any other refusal is passed up as it is";
    // A refusal with another code keeps the packet too: 2 and 3 both come out at the next poll.
    EXPECT_TRUE(host.TakeWritten().empty());

    EXPECT_EQ(host.Poll(), HOST_STATUS_OK);
    written = host.TakeWritten();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(NumberOf(written[0]), 2) << "the refused packet goes first";
    EXPECT_EQ(NumberOf(written[1]), 3);
    EXPECT_EQ(written[0].more, 1u);
    EXPECT_EQ(written[1].more, 0u);
}

TEST_F(Sending, ProducersDuringARefusalQueueBehindIt) {
    host.Deliver(Numbered(1));
    host.ScriptWriteResults({HOST_STATUS_WRITE_REFUSED});
    EXPECT_EQ(host.Poll(), HOST_STATUS_WRITE_DEFERRED);
    // The new answer must not overtake the refused one, which still heads the queue.
    host.Deliver(Numbered(2));
    const std::vector<host::WrittenPacket> written = PollAll();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(NumberOf(written[0]), 1);
    EXPECT_EQ(NumberOf(written[1]), 2);
}

// Packets still queued at close are the driver's to release; a new open
// starts with an empty queue.
TEST_F(Sending, CloseReleasesTheQueueAndOpenStartsAfresh) {
    for (std::uint16_t i = 0; i < 3; ++i) host.Deliver(Numbered(i));
    EXPECT_EQ(host.Close(), HOST_STATUS_OK);
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
    ASSERT_EQ(host.Open(), HOST_STATUS_OK);
    // Asked again after the open, since a packet that outlived the close would be sent here.
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED);
    host.Deliver(Numbered(3));
    EXPECT_EQ(PollAll().size(), 1u);
}

}  // namespace
}  // namespace orvan::test
