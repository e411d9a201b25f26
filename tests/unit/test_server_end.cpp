// The server end's library against a hostile client: every kind of bad
// packet dropped with its reason and nothing of it kept, answers taken only
// when owed, the blocking call's bounds, static-channel chunks, and the
// TWAIN records read from the wire into TWAIN's memory form.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "server/channel_end.h"
#include "server/join_buffers.h"
#include "server/server_end.h"
#include "server/static_channel.h"
#include "server/transfer_restore.h"
#include "support/channel_packets.h"
#include "support/heap_handles.h"
#include "twain/twain_records.h"
#include "twain/twain_values.h"

namespace orvan::server {
namespace {

using twain::PA_NOTIFY;

// Stands in for the channel's write side. A packet is recorded before the answer is given, so one
// that is refused still shows up in Take().
class Recorder : public PacketWriter {
public:
    bool WritePacket(const std::uint8_t* p, std::uint32_t n) override {
        // In the session tests the thread inside Call writes here while a Client's thread polls
        // Take(), so the list is touched under the lock.
        std::lock_guard<std::mutex> lock(m);
        packets.emplace_back(p, p + n);
        return !refuse;
    }
    // Swapping empties the list, so a caller sees just the packets written since the last Take().
    // Several tests call it and ignore the result to clear away the bind traffic.
    std::vector<Bytes> Take() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<Bytes> out;
        out.swap(packets);
        return out;
    }
    std::mutex m;
    std::vector<Bytes> packets;
    // Makes WritePacket report failure. It is set without the lock, so set it while no other
    // thread is writing.
    bool refuse = false;
};

// A bind response is 40 bytes: 8 of header, then four capability blocks of 8 bytes, the block of
// type t starting at byte 8 * t. The level is the client's compression offer, which the bind test
// expects to find again in the commit.
Bytes DriverBindResponse(std::uint16_t level = 1) {
    Bytes r(BIND_RESPONSE_SIZE);
    BindCaps offered;
    offered.Cap1 = 3;
    offered.CompressionLevel = level;
    offered.Cap3 = 1;
    offered.Cap4 = 1;
    BuildBindResponse(r.data(), offered);
    return r;
}

// A message of the client (answer or notification) and its packets.
Bytes Message(std::uint32_t sub, std::uint32_t seq, std::uint32_t type, std::uint32_t dg, std::uint32_t dat,
              std::uint32_t msg, const Bytes& data = {}) {
    // BuildRequest lays out the message as a request, so the message type is overwritten
    // afterwards to make it an answer or a notification. The message type inside the payload and
    // the packet command are separate fields, and Pieces sets the latter.
    Bytes m = BuildRequest(sub, seq, dg, dat, msg, data);
    SetPayloadMessageType(m.data(), type);
    return m;
}
// Cuts a message the way the server cuts its requests, then overwrites the command at bytes 2 and
// 3 of each packet. The rest of the header stays as CutIntoPackets made it, so these packets are
// well formed whenever the message is.
std::vector<Bytes> Pieces(const Bytes& message, std::uint16_t command, std::uint32_t piece = 2000) {
    std::vector<Bytes> out = CutIntoPackets(message, piece);
    for (Bytes& p : out) StoreU16(p.data() + 2, command);
    return out;
}

// One piece by hand: any header values.
Bytes Piece(std::uint16_t command, std::uint32_t sub, std::uint32_t seq, std::uint32_t count, std::uint32_t index,
            std::uint32_t total, const Bytes& bytes) {
    // Length and PacketPayloadSize are no parameters here. A case that needs one of them wrong
    // patches the finished packet, at byte 0 or byte 24.
    TWAIN_REQUEST_PACKET h = test::PacketFields(sub, seq, count, index, total);
    h.WoxCommand = command;
    return test::TwainPacket(h, bytes);
}

// A channel end that is already bound, with its drop reasons collected in order. The end keeps a
// reference to the writer, which is therefore declared first, and the drop handler captures this,
// so a Bound must stay where it was made and not be copied or moved.
struct Bound {
    Recorder writer;
    ChannelEnd end{writer, Limits()};
    std::vector<DropReason> drops;
    // The hostile table counts on these numbers. With four partial messages allowed, the fifth one
    // begun is refused. With 1048576 bytes allowed, one claim of 600000 passes, but a second
    // brings the sum to 1200000 and is refused.
    static ChannelLimits Limits() {
        ChannelLimits l;
        l.maxMessage = 1u << 20;
        l.maxPartials = 4;
        return l;
    }
    // The order matters: the drop handler goes in first so that a drop during the bind would be
    // seen too, and StartBind must come before the response, because a response nobody asked for
    // is counted as malformed and leaves the end unbound.
    Bound() {
        end.OnDrop([this](DropReason r, std::uint32_t, std::uint32_t) { drops.push_back(r); });
        end.StartBind(Capabilities{});
        const Bytes r = DriverBindResponse();
        end.Receive(r.data(), static_cast<std::uint32_t>(r.size()));
    }
    // Receive is handed one whole packet per call; nothing here joins or splits packets on the way
    // in.
    void Feed(const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) end.Receive(p.data(), static_cast<std::uint32_t>(p.size()));
    }
};

// The test follows the level through the three steps of the bind: 3 is asked for, the client
// offers 2, and both the commit packet and committed() must say 2.
TEST(ServerChannelEnd, BindsWithTheSettingsLevelAndCommitsWhatTheClientOffered) {
    Recorder writer;
    ChannelEnd end(writer);
    Capabilities ask;
    ask.compressionLevel = 3;
    ASSERT_TRUE(end.StartBind(ask));
    std::vector<Bytes> sent = writer.Take();
    ASSERT_EQ(sent.size(), 1u);
    BindCaps asked;
    // The four blocks are read at bytes 8, 16, 24 and 32. The compression block is the one at 16,
    // which is where the commit is read further down.
    for (std::uint16_t type = CAP_TYPE_CAP1; type <= CAP_TYPE_CAP4; ++type)
        ASSERT_TRUE(ReadCapValue(sent[0].data(), 40, 8 * type, type, &asked));
    EXPECT_EQ(LoadU16(sent[0].data() + 2), BIND_REQUEST);
    EXPECT_EQ(asked.CompressionLevel, 3);
    // An offer that differs from the 3 asked for, so that a commit which merely repeated the
    // request would fail the test.
    const Bytes r = DriverBindResponse(2);
    end.Receive(r.data(), 40);
    EXPECT_EQ(end.bindState(), BindState::Committed);
    sent = writer.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(LoadU16(sent[0].data() + 2), BIND_COMMIT);
    BindCaps commit;
    ASSERT_TRUE(ReadCapValue(sent[0].data(), 40, 16, CAP_TYPE_COMPRESSION, &commit));
    EXPECT_EQ(commit.CompressionLevel, 2);
    EXPECT_EQ(end.committed().compressionLevel, 2);
}

// Starts from a good response and spoils one thing per case, so that a refusal can have no other
// cause. A refused response must leave the end uncommitted, write nothing and be reported exactly
// once.
TEST(ServerChannelEnd, RefusesEveryBindResponseButTheDriversOwn) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    // The two cases that change the size also correct the Length at byte 0, to 39 or 41. Otherwise
    // the packet would contradict itself and be dropped for that, and the check of the response's
    // fixed size would go untested.
    const Case cases[] = {
        {"one byte short", [](Bytes& b) { b.pop_back(); StoreU16(b.data(), 39); }},
        {"a byte more", [](Bytes& b) { b.push_back(0); StoreU16(b.data(), 41); }},
        {"blocks elsewhere", [](Bytes& b) { StoreU16(b.data() + 4, 12); }},
        {"three blocks", [](Bytes& b) { b[6] = 3; }},
        {"a block out of order", [](Bytes& b) { StoreU16(b.data() + 8, 2); }},
        {"a block of another size", [](Bytes& b) { b[18] = 9; }},
    };
    for (const Case& c : cases) {
        Recorder writer;
        ChannelEnd end(writer);
        std::vector<DropReason> drops;
        end.OnDrop([&](DropReason r, std::uint32_t, std::uint32_t) { drops.push_back(r); });
        end.StartBind(Capabilities{});
        // Throws away the bind request, so that the check for an empty writer below speaks of the
        // commit alone.
        writer.Take();
        Bytes r = DriverBindResponse();
        c.spoil(r);
        end.Receive(r.data(), static_cast<std::uint32_t>(r.size()));
        EXPECT_NE(end.bindState(), BindState::Committed) << c.name;
        EXPECT_TRUE(writer.Take().empty()) << c.name << ": nothing is committed";
        ASSERT_EQ(drops.size(), 1u) << c.name;
    }
    // And one nobody asked for.
    Recorder writer;
    // No StartBind here: the same 40 bytes that commit a waiting end must leave this one in state
    // None.
    ChannelEnd end(writer);
    const Bytes r = DriverBindResponse();
    end.Receive(r.data(), 40);
    EXPECT_EQ(end.bindState(), BindState::None);
    EXPECT_EQ(end.stats().malformed, 1u);
}

// Sends one large request with different piece limits and puts it together again from the packets.
// The 70001 bytes of data are more than a 16-bit length can state, so even the largest piece needs
// several packets.
TEST(ServerChannelEnd, CutsRequestsNoLongerThanTheChannelAllows) {
    // The sizes run from one byte per packet up to 100000, which is more than a packet can carry
    // and has to be brought down to MAX_PACKET_PIECE.
    for (std::uint32_t piece : {1u, 7u, 2000u, 2018u, MAX_PACKET_PIECE, 100000u}) {
        Recorder writer;
        ChannelLimits l;
        l.requestPiece = piece;
        ChannelEnd end(writer, l);
        const Bytes data(70001, 0x5A);
        const Bytes request = BuildRequest(9, 4, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, data);
        // SendPayload works on an end that was never bound; the bind is checked for incoming data
        // and, higher up, in ServerEnd::Call.
        ASSERT_TRUE(end.SendPayload(request));
        const std::vector<Bytes> packets = writer.Take();
        const std::uint32_t most = std::min(piece, MAX_PACKET_PIECE);
        ASSERT_EQ(packets.size(), PacketCountFor(static_cast<std::uint32_t>(request.size()), most)) << piece;
        Bytes joined;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            TWAIN_REQUEST_PACKET h;
            ASSERT_TRUE(ReadTwainRequestPacket(packets[i].data(), static_cast<std::uint32_t>(packets[i].size()), &h));
            // The + makes a temporary of the field's value. The EXPECT macros take their arguments
            // by reference, and this way no reference is bound to the header's field itself.
            EXPECT_EQ(+h.Length, packets[i].size());
            EXPECT_LE(+h.PacketPayloadSize, most);
            EXPECT_EQ(+h.WoxCommand, TWAIN_REQUEST);
            EXPECT_EQ(+h.Subchannel, 9u);
            EXPECT_EQ(+h.SeqNum, 4u);
            // PacketIndex counts from 1, so the first packet carries 1 and the last one the packet
            // count.
            EXPECT_EQ(+h.PacketIndex, i + 1);
            EXPECT_EQ(+h.TotalPayloadSize, request.size());
            joined.insert(joined.end(), packets[i].begin() + TWAIN_PACKET_HEADER_SIZE, packets[i].end());
        }
        EXPECT_EQ(joined, request) << piece;
    }
}

// The table of hostile packets. Each case feeds its packets to a bound
// channel; nothing of them may come out as a message, and the reasons are
// the ones given. A good message sent afterwards still arrives whole.
TEST(ServerChannelEnd, DropsHostilePacketsWithTheirReasons) {
    // A good answer on Subchannel 5 with SeqNum 1, which most cases spoil in one place. The cut at
    // byte 30 falls inside the TWAIN header, so neither half could pass for a message of its own.
    const Bytes small = Message(5, 1, PA_RESPONSE, DG_CONTROL, DAT_STATUS, MSG_GET, Bytes(4, 1));
    const std::uint32_t total = static_cast<std::uint32_t>(small.size());
    const Bytes half1(small.begin(), small.begin() + 30), half2(small.begin() + 30, small.end());
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<DropReason> reasons;
    };
    // Patches the packet's Length to one less than the bytes handed over, while the piece inside
    // remains consistent.
    Bytes lengthLies = Piece(TWAIN_RESPONSE, 5, 1, 1, 1, total, small);
    StoreU16(lengthLies.data(), static_cast<std::uint16_t>(lengthLies.size() - 1));
    // Patches PacketPayloadSize at byte 24. Length still matches the packet, so the check of the
    // whole packet passes and the check of the piece has to catch this.
    Bytes sizeLies = Piece(TWAIN_RESPONSE, 5, 1, 1, 1, total, small);
    StoreU16(sizeLies.data() + 24, static_cast<std::uint16_t>(small.size() - 1));
    // The next two spoil the message rather than its packets. The first four bytes of a message
    // are its own length and the next four its Subchannel, and both can be compared with the
    // packet headers only once the message is joined.
    Bytes headLies = small;
    StoreU32(headLies.data(), total + 1);
    Bytes otherSub = small;
    StoreU32(otherSub.data() + 4, 6);
    // Five messages on five Subchannels, each with the first of two pieces. None can complete, so
    // four stay open and the fifth goes over maxPartials; that is why one reason is expected and
    // not five.
    std::vector<Bytes> tooMany;
    for (std::uint32_t s = 1; s <= 5; ++s) tooMany.push_back(Piece(TWAIN_NOTIFY, s, 1, 2, 1, total, half1));
    // Two messages that claim more than the limit between them.
    const std::vector<Bytes> tooBig = {Piece(TWAIN_NOTIFY, 1, 1, 20, 1, 600000, half1),
                                       Piece(TWAIN_NOTIFY, 2, 1, 20, 1, 600000, half1)};
    // Some cases also fix the order of the checks. A total of 0xFFFFFFFF in one piece could not be
    // carried by that piece either, yet TooLarge is expected, so the limit is looked at before the
    // count. The total of 200000 is within the limit, but two pieces with 16-bit sizes carry at
    // most 131070 bytes, hence BadPiece.
    const Case cases[] = {
        {"three bytes", {Bytes{4, 0, 5}}, {DropReason::Short}},
        {"a header alone of another length", {Bytes{9, 0, 5, 0}}, {DropReason::LengthMismatch}},
        {"Length one short of the bytes", {lengthLies}, {DropReason::LengthMismatch}},
        {"an unknown command", {Bytes{4, 0, 9, 0}}, {DropReason::UnknownCommand}},
        {"a TWAIN_REQUEST from the client", {Piece(TWAIN_REQUEST, 5, 1, 1, 1, total, small)}, {DropReason::UnknownCommand}},
        {"a piece header cut short", {Bytes{20, 0, 5, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}, {DropReason::Short}},
        {"PacketPayloadSize not the bytes", {sizeLies}, {DropReason::BadPiece}},
        {"PacketCount 0", {Piece(TWAIN_RESPONSE, 5, 1, 0, 1, total, small)}, {DropReason::BadPiece}},
        {"a total beyond the limit", {Piece(TWAIN_RESPONSE, 5, 1, 40000, 1, (1u << 20) + 1, half1)}, {DropReason::TooLarge}},
        {"a total of 4 GiB", {Piece(TWAIN_RESPONSE, 5, 1, 1, 1, 0xFFFFFFFF, small)}, {DropReason::TooLarge}},
        {"more pieces than bytes", {Piece(TWAIN_RESPONSE, 5, 1, 1000, 1, total, half1)}, {DropReason::BadPiece}},
        {"a count that cannot carry the total", {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, 200000, half1)}, {DropReason::BadPiece}},
        {"a piece longer than the total", {Piece(TWAIN_RESPONSE, 5, 1, 1, 1, 10, small)}, {DropReason::BadPiece}},
        {"the second piece first", {Piece(TWAIN_RESPONSE, 5, 1, 2, 2, total, half2)}, {DropReason::OutOfOrder}},
        {"a piece skipped",
         {Piece(TWAIN_RESPONSE, 5, 1, 3, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 3, 3, total, half2)},
         {DropReason::OutOfOrder}},
        {"a piece twice",
         {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1)},
         {DropReason::OutOfOrder}},
        {"the count changes",
         {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 3, 2, total, half2)},
         {DropReason::OutOfOrder}},
        {"the total changes",
         {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 2, 2, total + 1, half2)},
         {DropReason::OutOfOrder}},
        {"the last piece ends short",
         {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 2, 2, total, Bytes(half2.begin(), half2.end() - 1))},
         {DropReason::BadPiece}},
        {"the pieces run past the total",
         {Piece(TWAIN_RESPONSE, 5, 1, 2, 1, total, half1), Piece(TWAIN_RESPONSE, 5, 1, 2, 2, total, Bytes(half2.size() + 1, 0))},
         {DropReason::BadPiece}},
        {"the message's own length lies", Pieces(headLies, TWAIN_RESPONSE), {DropReason::BadMessage}},
        {"the message names another Subchannel", {Piece(TWAIN_RESPONSE, 5, 1, 1, 1, total, otherSub)}, {DropReason::BadMessage}},
        {"too many messages at once", tooMany, {DropReason::TooManyMessages}},
        {"too many bytes at once", tooBig, {DropReason::TooManyMessages}},
        {"a bind response after the bind", {DriverBindResponse()}, {DropReason::UnexpectedBind}},
    };
    for (const Case& c : cases) {
        // A new channel for each case, so no half-joined message or drop reason is carried over
        // from the case before.
        Bound b;
        b.Feed(c.packets);
        EXPECT_FALSE(b.end.HasMessage()) << c.name;
        // The whole list is compared, so a packet that is reported twice, or a good first piece
        // reported as bad, fails the case as well.
        EXPECT_EQ(b.drops, c.reasons) << c.name;
        // What was half joined is gone: the same message again arrives whole.
        b.Feed(Pieces(small, TWAIN_RESPONSE, 30));
        // The repeat uses the Subchannel and SeqNum of most spoilt messages. Had a piece of those
        // been kept, the first piece here would count as a repeat and be dropped as out of order.
        ASSERT_TRUE(b.end.HasMessage()) << c.name;
        EXPECT_EQ(b.end.TakeMessage().payload, small) << c.name;
    }
}

// Checks two things: data before the bind is dropped packet by packet, and pieces of different
// messages may be mixed as long as the pieces of each one stay in order.
TEST(ServerChannelEnd, JoinsInterleavedMessagesAndTakesNoDataBeforeTheBind) {
    Recorder writer;
    ChannelEnd unbound(writer);
    std::vector<DropReason> drops;
    unbound.OnDrop([&](DropReason r, std::uint32_t, std::uint32_t) { drops.push_back(r); });
    // 3000 bytes of data and the header make two packets at the usual 2000 bytes, which is why two
    // NotBound drops are expected below.
    const Bytes a = Message(1, 7, PA_RESPONSE, DG_CONTROL, DAT_STATUS, MSG_GET, Bytes(3000, 0xA1));
    const Bytes n = Message(2, 0, PA_NOTIFY, DG_CONTROL, DAT_NULL, MSG_XFERREADY, Bytes(8, 0));
    for (const Bytes& p : Pieces(a, TWAIN_RESPONSE)) unbound.Receive(p.data(), static_cast<std::uint32_t>(p.size()));
    EXPECT_FALSE(unbound.HasMessage());
    EXPECT_EQ(drops, std::vector<DropReason>(2, DropReason::NotBound));

    Bound b;
    const std::vector<Bytes> pa = Pieces(a, TWAIN_RESPONSE, 1000), pn = Pieces(n, TWAIN_NOTIFY, 20);
    // One piece of the answer, then the whole notification, then the rest of the answer. The
    // notification completes first and so must be taken first: messages come out in the order they
    // complete, not in the order they begin.
    b.end.Receive(pa[0].data(), static_cast<std::uint32_t>(pa[0].size()));
    for (const Bytes& p : pn) b.end.Receive(p.data(), static_cast<std::uint32_t>(p.size()));
    for (std::size_t i = 1; i < pa.size(); ++i) b.end.Receive(pa[i].data(), static_cast<std::uint32_t>(pa[i].size()));
    ASSERT_TRUE(b.end.HasMessage());
    ReceivedMessage first = b.end.TakeMessage();
    EXPECT_EQ(first.command, TWAIN_NOTIFY);
    EXPECT_EQ(first.payload, n);
    ASSERT_TRUE(b.end.HasMessage());
    EXPECT_EQ(b.end.TakeMessage().payload, a);
    EXPECT_TRUE(b.drops.empty());
}

// Waits, within a bound, until the makers have made want buffers.
bool ReadyWithin(JoinBuffers& buffers, std::size_t want) {
    // The loop ends early once enough buffers are ready and gives up after 2000 sleeps of a
    // millisecond. The final comparison is for equality, so more buffers than wanted also fails.
    // With want 0 the loop does not run and the count is checked at once.
    for (int i = 0; i < 2000 && buffers.Ready() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return buffers.Ready() == want;
}

// Take never waits: it hands over a buffer that is ready or an empty one with capacity 0, which
// tells the caller to reserve its own. What is made ahead follows the sizes asked for, so the test
// alternates between asking and waiting for the refill.
TEST(JoinBuffers, MakeTheSizeAskedForAheadAndKeepNoMoreThanTheirDepth) {
    // Depth 3, for sizes from 64 KiB to 1 MiB. The 1000 bytes below lie under that range and the
    // request after it is one byte over.
    JoinBuffers buffers(3, 2, 64u << 10, 1u << 20);
    // Out of range: the caller reserves its own, and nothing is made for it.
    EXPECT_EQ(buffers.Take(1000).capacity(), 0u);
    EXPECT_EQ(buffers.Take((1u << 20) + 1).capacity(), 0u);
    EXPECT_TRUE(ReadyWithin(buffers, 0));
    // The first message of a kind finds none; the makers then fill up to the depth.
    EXPECT_EQ(buffers.Take(100000).capacity(), 0u);
    // The first request within the range sets the size: 100000 is rounded up to 131072, two steps
    // of 64 KiB, and three buffers of that size are made.
    ASSERT_TRUE(ReadyWithin(buffers, 3));
    // 90000 is less than what was asked for before, so a ready buffer of 128 KiB serves it. Its
    // size is 0 since only the capacity is prepared.
    Bytes b = buffers.Take(90000);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 128u << 10);  // 100000 rounded up to 64 KiB
    ASSERT_TRUE(ReadyWithin(buffers, 3));
    // A larger kind: what is ready is too small, and is made again.
    EXPECT_EQ(buffers.Take(300000).capacity(), 0u);
    // 300000 rounds up to 327680, five steps of 64 KiB. The 128 KiB buffers cannot hold that, so
    // this request goes away empty and the following one is served.
    ASSERT_TRUE(ReadyWithin(buffers, 3));
    EXPECT_EQ(buffers.Take(300000).capacity(), 320u << 10);
    EXPECT_TRUE(ReadyWithin(buffers, 3));
}

// The end keeps a pointer to the buffers, so they are declared before it and destroyed after it.
// Large and small messages take turns because the small ones, under 64 KiB, do not come from the
// buffers but must still arrive intact.
TEST(JoinBuffers, MessagesJoinedIntoThemAreTheMessagesSent) {
    JoinBuffers buffers(2, 1, 64u << 10, 1u << 20);
    Bound b;
    b.end.JoinLargeMessagesInto(&buffers);
    Bytes data(300000);
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that up. Byte 0 is 0 while byte 256 is
    // 1, so a piece joined at the wrong multiple of 256 would show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const Bytes large = Message(1, 1, PA_RESPONSE, DG_CONTROL, DAT_STATUS, MSG_GET, data);
    const Bytes small = Message(1, 2, PA_RESPONSE, DG_CONTROL, DAT_STATUS, MSG_GET, Bytes(3000, 0xA1));
    // Round 0 finds no buffer ready and starts the makers. Later rounds must find one, which the
    // wait at the end of each round makes sure of.
    for (int round = 0; round < 3; ++round) {
        b.Feed(Pieces(large, TWAIN_RESPONSE));
        b.Feed(Pieces(small, TWAIN_RESPONSE));
        ASSERT_TRUE(b.end.HasMessage());
        const ReceivedMessage m = b.end.TakeMessage();
        EXPECT_EQ(m.payload, large);
        // From the second round on the message lies in a buffer made ahead.
        if (round > 0) {
            // 300000 bytes and the TWAIN header still fit in five steps of 64 KiB. This exact
            // capacity shows that the joined message was handed out in the prepared buffer and not
            // copied into another.
            EXPECT_EQ(m.payload.capacity(), 320u << 10);
        }
        ASSERT_TRUE(b.end.HasMessage());
        EXPECT_EQ(b.end.TakeMessage().payload, small);
        ASSERT_TRUE(ReadyWithin(buffers, 2));
    }
    EXPECT_TRUE(b.drops.empty());
}

// ---------------------------------------------------------------- sessions

// The server end with a client played on another thread: it answers each
// request the way the case says.
struct Session {
    // Declared before the end, which holds a reference to it.
    Recorder writer;
    ServerEnd end{writer, Limits()};
    std::vector<DropReason> drops;
    // Packets are fed from a Client's thread, so drops are reported there while the test's own
    // thread reads the list.
    std::mutex dropLock;
    // The 4 MiB are also the bound for restored image data, which the compressed 16 MiB case below
    // relies on.
    static ServerLimits Limits() {
        ServerLimits l;
        l.channel.maxMessage = 4u << 20;
        return l;
    }
    // Binds on the constructing thread, before any Client exists: the response is fed directly, so
    // the wait finds the bind already done.
    Session() {
        end.OnDrop([this](DropReason r, std::uint32_t, std::uint32_t) {
            std::lock_guard<std::mutex> lock(dropLock);
            drops.push_back(r);
        });
        end.StartBind(Capabilities{});
        Feed(DriverBindResponse());
        EXPECT_TRUE(end.WaitBound(1000));
        // Clears the bind request and the commit. If they stayed, the first Client would take them
        // for the request it has to answer.
        writer.Take();
    }
    void Feed(const Bytes& packet) { end.Receive(packet.data(), static_cast<std::uint32_t>(packet.size())); }
    void FeedAll(const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) Feed(p);
    }
    // The whole request last written.
    Bytes LastRequest() {
        // Joins whatever was written since the last Take, with the packet headers cut off, and is
        // empty when nothing was. A poll between two packets of one request would return just a
        // part, so it suits the short requests of these tests, which fit in one packet.
        Bytes joined;
        for (const Bytes& p : writer.Take()) joined.insert(joined.end(), p.begin() + TWAIN_PACKET_HEADER_SIZE, p.end());
        return joined;
    }
    std::vector<DropReason> Drops() {
        // Returns a copy, so the caller can compare it without holding the lock.
        std::lock_guard<std::mutex> lock(dropLock);
        return drops;
    }
};

// Answers the next request with reply(request) from a thread of its own.
class Client {
public:
    // The reply function is copied into the thread, but what it captured by reference is not, so
    // those variables must outlive the Client. Declare them, and the Session, before it.
    Client(Session& s, std::function<std::vector<Bytes>(const Bytes&)> reply) : s_(s) {
        thread_ = std::thread([this, reply] {
            // Polls at one millisecond steps, at least about five seconds in all, which matches
            // the 5000 ms the calls wait. It returns after one request, so each further call needs
            // a Client of its own.
            for (int i = 0; i < 5000 && !stop_; ++i) {
                Bytes r = s_.LastRequest();
                if (!r.empty()) {
                    s_.FeedAll(reply(r));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Client() {
        // Ends the polling early when no request ever came. The join has to follow, because
        // destroying a std::thread that is still joinable ends the program, and because the thread
        // uses the Session.
        stop_ = true;
        thread_.join();
    }

private:
    Session& s_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The answer the server accepts: it repeats the request's Subchannel, SeqNum, DG, DAT and MSG,
// since an answer that differs in one of them is dropped. Tests that need a wrong answer spoil
// this one.
Bytes AnswerTo(const Bytes& request, const Bytes& data = {}, std::uint16_t rc = TWRC_SUCCESS) {
    Bytes m = Message(PayloadSubchannel(request.data()), PayloadSeqNum(request.data()), PA_RESPONSE,
                      PayloadDG(request.data()), PayloadDAT(request.data()), PayloadMSG(request.data()), data);
    SetPayloadReturnCode(m.data(), rc);
    return m;
}

// The default limit is 64 open Subchannels, and 0 is the value for none, so the 65th request gives
// 0 and none of the first 64 may be 0.
TEST(ServerEndSessions, SubchannelsAreUniqueAndSeqNumsNew) {
    Session s;
    std::vector<std::uint32_t> subs;
    for (int i = 0; i < 64; ++i) subs.push_back(s.end.OpenSubchannel());
    EXPECT_EQ(s.end.OpenSubchannel(), 0u) << "no more than the limit";
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(std::adjacent_find(subs.begin(), subs.end()), subs.end());
    EXPECT_EQ(std::count(subs.begin(), subs.end(), 0u), 0);
    // A number that came straight back would let a late packet for the closed source reach the new
    // one, so the next number must differ from all 64 handed out before.
    s.end.CloseSubchannel(subs[3]);
    const std::uint32_t again = s.end.OpenSubchannel();
    EXPECT_EQ(std::count(subs.begin(), subs.end(), again), 0) << "a closed Subchannel is not handed out again at once";

    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < 3; ++i) {
        // A new Client per call, joined at the end of the loop's body. The SeqNum is read from the
        // answer, into which AnswerTo copied it from the request.
        Client c(s, [](const Bytes& r) { return Pieces(AnswerTo(r), TWAIN_RESPONSE); });
        Bytes answer;
        ASSERT_EQ(s.end.Call(again, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 5000, &answer), CallResult::Answered);
        seqs.push_back(PayloadSeqNum(answer.data()));
    }
    EXPECT_LT(seqs[0], seqs[1]);
    EXPECT_LT(seqs[1], seqs[2]);
}

// A process numbers its sources in a range of its own: every Subchannel it
// hands out lies in it, the range is used in turn, and a Subchannel that
// another process left can be opened by its number to be cleared.
TEST(ServerEndSessions, SubchannelsStayInTheirRangeAndOneCanBeOpenedByNumber) {
    // No bind takes place in this test: Subchannels are handed out from the end's own table and
    // need no channel.
    Recorder writer;
    ServerLimits limits;
    // The range is 128001 to 128128. The check below leaves out the upper end, since first + count
    // is the first number past it.
    limits.firstSubchannel = 1000 * 128 + 1;
    limits.subchannelCount = 128;
    ServerEnd end(writer, limits);
    const auto inRange = [&](std::uint32_t sub) {
        return sub >= limits.firstSubchannel && sub < limits.firstSubchannel + limits.subchannelCount;
    };
    std::vector<std::uint32_t> seen;
    // 300 rounds are twice the range and 44 more, so the numbering has to wrap round. Each number
    // is closed at once, so the limit on open ones is never reached.
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t sub = end.OpenSubchannel();
        ASSERT_TRUE(inRange(sub)) << sub;
        seen.push_back(sub);
        end.CloseSubchannel(sub);
    }
    // std::unique removes only neighbours that are equal, so the list is sorted before the
    // distinct numbers are counted.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 128) << "the whole range, in turn";

    // This one stays open through the second loop of 300, in which the numbering passes it at
    // least twice and must skip it each time.
    const std::uint32_t held = end.OpenSubchannel();
    EXPECT_FALSE(end.OpenSubchannelAt(held)) << "open already";
    EXPECT_FALSE(end.OpenSubchannelAt(0));
    // 77 * 128 + 5 is 9861, outside this end's range. OpenSubchannelAt accepts it, and the loop
    // below shows that doing so does not draw later numbers out of the range.
    EXPECT_TRUE(end.OpenSubchannelAt(77 * 128 + 5)) << "another process's";
    EXPECT_FALSE(end.OpenSubchannelAt(77 * 128 + 5));
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t sub = end.OpenSubchannel();
        ASSERT_TRUE(inRange(sub) && sub != held) << sub;
        end.CloseSubchannel(sub);
    }
}

TEST(ServerEndSessions, ARequestCarriesTheReturnCodeItIsGiven) {
    for (const std::uint16_t code : {std::uint16_t{0}, std::uint16_t{0xC1EA}}) {
        Session s;
        const std::uint32_t sub = s.end.OpenSubchannel();
        // Starts at -1, which no 16-bit code can equal, so a reply that never ran is not mistaken
        // for the code 0. It is atomic because the Client's thread writes it, and declared before
        // the Client because the reply refers to it.
        std::atomic<int> sent{-1};
        Client c(s, [&](const Bytes& r) {
            sent = PayloadReturnCode(r.data());
            // As the driver answers a MSG_CLOSEDSM that no proxy serves: the request, its code kept.
            Bytes m = r;
            SetPayloadMessageType(m.data(), PA_RESPONSE);
            return Pieces(m, TWAIN_RESPONSE);
        });
        Bytes answer;
        // The return code is the last argument, behind the optional pointer for the reason, which
        // is left null here.
        ASSERT_EQ(s.end.Call(sub, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, 5000, &answer, nullptr, code),
                  CallResult::Answered);
        EXPECT_EQ(sent.load(), code);
        EXPECT_EQ(PayloadReturnCode(answer.data()), code);
    }
}

// The client sends a spoilt answer and then the right one. The call must neither take the first
// nor give up because of it, and the drop must be reported with its own reason.
TEST(ServerEndSessions, TakesOnlyTheAnswerARequestIsOwed) {
    struct Case {
        const char* name;
        std::function<Bytes(Bytes answer)> spoil;
        DropReason reason;
    };
    // The reasons follow the steps of the check. A message too short for the TWAIN header is
    // refused first as BadMessage. One whose Subchannel and SeqNum match no waiting call is
    // NotOwed. One that finds its call but differs in DAT, MSG or message type is BadAnswer. The
    // short case also sets its own length to 40, so that only the missing header is wrong.
    const Case cases[] = {
        {"another SeqNum", [](Bytes a) { StoreU32(a.data() + OFF_SEQNUM, PayloadSeqNum(a.data()) + 1); return a; }, DropReason::NotOwed},
        {"another Subchannel", [](Bytes a) { StoreU32(a.data() + OFF_SUBCHANNEL, 999); return a; }, DropReason::NotOwed},
        {"another DAT", [](Bytes a) { StoreU32(a.data() + OFF_DAT, DAT_IDENTITY); return a; }, DropReason::BadAnswer},
        {"another MSG", [](Bytes a) { StoreU32(a.data() + OFF_MSG, MSG_SET); return a; }, DropReason::BadAnswer},
        {"a request echoed", [](Bytes a) { SetPayloadMessageType(a.data(), PA_REQUEST); return a; }, DropReason::BadAnswer},
        {"shorter than a TWAIN header", [](Bytes a) { a.resize(40); StoreU32(a.data(), 40); return a; }, DropReason::BadMessage},
    };
    for (const Case& c : cases) {
        Session s;
        const std::uint32_t sub = s.end.OpenSubchannel();
        Client client(s, [&](const Bytes& r) {
            // The spoilt answer first, then the good one: only it is taken.
            std::vector<Bytes> out = Pieces(c.spoil(AnswerTo(r, Bytes(6, 0x33))), TWAIN_RESPONSE);
            for (Bytes& p : Pieces(AnswerTo(r, Bytes(6, 0x44)), TWAIN_RESPONSE)) out.push_back(p);
            return out;
        });
        Bytes answer;
        ASSERT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 5000, &answer), CallResult::Answered) << c.name;
        // The spoilt answer is filled with 0x33 and the good one with 0x44, so the first byte
        // behind the header tells which was taken.
        EXPECT_EQ(answer[TWAIN_HEADER_SIZE], 0x44) << c.name;
        EXPECT_EQ(s.Drops(), std::vector<DropReason>{c.reason}) << c.name;
    }
}

// No Client runs during the first call, so it must end by its bound of 50 ms. The request is still
// in the recorder afterwards, and the late answer is built from it with the right Subchannel and
// SeqNum.
TEST(ServerEndSessions, AnAnswerThatNeverComesEndsAtTheBoundAndIsNotTakenLate) {
    Session s;
    const std::uint32_t sub = s.end.OpenSubchannel();
    Bytes answer;
    EXPECT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 50, &answer), CallResult::TimedOut);
    const Bytes late = AnswerTo(s.LastRequest());
    s.FeedAll(Pieces(late, TWAIN_RESPONSE));
    // The answer is correct in itself; it is dropped because the call that owned its SeqNum has
    // ended.
    EXPECT_EQ(s.Drops(), std::vector<DropReason>{DropReason::NotOwed});
    // The source can still be used.
    Client c(s, [](const Bytes& r) { return Pieces(AnswerTo(r), TWAIN_RESPONSE); });
    EXPECT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 5000, &answer), CallResult::Answered);
}

TEST(ServerEndSessions, AClosedChannelEndsTheWaitingCallAndNeedsANewBind) {
    Session s;
    const std::uint32_t sub = s.end.OpenSubchannel();
    std::thread closer([&] {
        while (s.writer.Take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.end.ChannelClosed();
    });
    Bytes answer;
    // The bound is a minute, far longer than the close takes, so Closed shows that the close
    // itself ended the wait.
    EXPECT_EQ(s.end.Call(sub, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {}, 60000, &answer), CallResult::Closed);
    closer.join();
    EXPECT_FALSE(s.end.Bound());
    EXPECT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 10, &answer), CallResult::NotBound);
    s.end.StartBind(Capabilities{});
    s.Feed(DriverBindResponse());
    // A wait of 0 is enough, since the response was handled inside Feed.
    EXPECT_TRUE(s.end.WaitBound(0));
    // Subchannels do not survive the close. The number from before is unknown after the new bind,
    // so sources have to be opened again.
    EXPECT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 10, &answer), CallResult::NoSubchannel);
}

TEST(ServerEndSessions, RefusesWhatItCannotCarry) {
    Session s;
    Bytes answer;
    EXPECT_EQ(s.end.Call(77, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 10, &answer), CallResult::NoSubchannel);
    const std::uint32_t sub = s.end.OpenSubchannel();
    // From here on the writer reports failure, and the call must return SendFailed instead of
    // waiting for an answer to a request that was not sent.
    s.writer.refuse = true;
    EXPECT_EQ(s.end.Call(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, 10, &answer), CallResult::SendFailed);
}

TEST(ServerEndSessions, NotificationsOnlyForOpenSources) {
    Session s;
    const std::uint32_t sub = s.end.OpenSubchannel();
    // The second four bytes of the data are read back as the pending count, 2, further down.
    const Bytes ready = Message(sub, 0, PA_NOTIFY, DG_CONTROL, DAT_NULL, MSG_XFERREADY, Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    const Bytes stray = Message(sub + 100, 0, PA_NOTIFY, DG_CONTROL, DAT_NULL, MSG_XFERREADY, Bytes(8, 0));
    // The stray one goes first, so the good one also shows that a drop does not disturb the
    // notifications after it.
    s.FeedAll(Pieces(stray, TWAIN_NOTIFY));
    s.FeedAll(Pieces(ready, TWAIN_NOTIFY));
    Bytes got;
    ASSERT_TRUE(s.end.WaitNotification(sub, 1000, &got));
    EXPECT_EQ(got, ready);
    // Empty for two reasons: the notification can be taken only once, and the stray one was never
    // queued.
    EXPECT_FALSE(s.end.TakeNotification(sub, &got));
    EXPECT_EQ(s.Drops(), std::vector<DropReason>{DropReason::UnknownSubchannel});
    twain::Notification n;
    ASSERT_EQ(twain::ReadNotification(ready.data(), ready.size(), &n), twain::RecordError::None);
    EXPECT_EQ(n.message, MSG_XFERREADY);
    EXPECT_EQ(n.pending, 2u);
    twain::TW_EVENT event{};
    twain::EventFromNotification(n, &event);
    EXPECT_EQ(std::uint32_t{event.TWMessage}, MSG_XFERREADY);
    // A handler takes them instead of the queue.
    std::vector<std::uint32_t> handed;
    // The handler runs within Receive, on the thread that feeds the packets, so the list can be
    // checked right after FeedAll. What it has been given does not enter the queue as well.
    s.end.OnNotify([&](std::uint32_t from, Bytes&&) { handed.push_back(from); });
    s.FeedAll(Pieces(ready, TWAIN_NOTIFY));
    EXPECT_EQ(handed, std::vector<std::uint32_t>{sub});
    EXPECT_FALSE(s.end.TakeNotification(sub, &got));
}

// A native transfer answer whose DIB travels compressed as one piece.
Bytes CompressedNative(const Bytes& dib, std::uint32_t claimed, bool spoil) {
    // compressBound gives the largest size the result can have. compress2 then sets size to the
    // real one, and the buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(dib.size()));
    Bytes z(size);
    EXPECT_EQ(compress2(z.data(), &size, dib.data(), static_cast<uLong>(dib.size()), 6), Z_OK);
    z.resize(size);
    // Changing one byte in the middle breaks either the compressed stream or the checksum that
    // zlib keeps at its end.
    if (spoil) z[z.size() / 2] ^= 0xFF;
    // The offsets count from the start of the message, but this buffer starts behind the TWAIN
    // header, so the header's size is taken off each of them.
    Bytes data(twain::XFER_ANSWER_HEAD_SIZE - TWAIN_HEADER_SIZE, 0);
    StoreU32(data.data() + (twain::OFF_XFER_DIB_SIZE - TWAIN_HEADER_SIZE), claimed);
    StoreU16(data.data() + (twain::OFF_XFER_ENCODING - TWAIN_HEADER_SIZE), twain::XFER_ENCODED);
    // Behind the transfer's head come the fixed record, one piece head and the compressed bytes.
    // The encoded size counts the piece head and the bytes but not the record.
    Bytes record(twain::ENC_RECORD_SIZE + twain::ENC_PIECE_HEAD_SIZE, 0);
    StoreU32(record.data() + twain::ENC_ORIGINAL, claimed);
    StoreU32(record.data() + twain::ENC_ENCODED, static_cast<std::uint32_t>(twain::ENC_PIECE_HEAD_SIZE + z.size()));
    StoreU16(record.data() + twain::ENC_METHOD, twain::ENC_METHOD_ZLIB);
    StoreU16(record.data() + twain::ENC_LEVEL, 1);
    StoreU32(record.data() + twain::ENC_PIECES, 1);
    // The same claimed size goes into the transfer's head, the record and the piece head. They
    // agree with each other, so an oversized claim is refused for its size and not for a
    // contradiction.
    StoreU32(record.data() + twain::ENC_RECORD_SIZE + twain::ENC_PIECE_ORIGINAL, claimed);
    StoreU32(record.data() + twain::ENC_RECORD_SIZE + twain::ENC_PIECE_STORED, static_cast<std::uint32_t>(z.size()));
    data.insert(data.end(), record.begin(), record.end());
    data.insert(data.end(), z.begin(), z.end());
    return data;
}

// Eight pixels of 24 bits take 24 bytes a row, already a multiple of four, so the two rows hold 48
// bytes without padding.
Bytes SmallDib() {
    Bytes dib(twain::DibHeadSize(24) + twain::DibStride(8, 24) * 2);
    twain::WriteDibHead(dib.data(), 8, 2, 24, 300, 300);
    for (std::size_t i = twain::BIH_BYTES; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7);
    return dib;
}

TEST(ServerEndSessions, RestoresCompressedImageDataAndRefusesABomb) {
    const Bytes dib = SmallDib();
    struct Case {
        const char* name;
        std::uint32_t claimed;
        bool spoil;
        CallResult result;
    };
    // A few hundred compressed bytes that claim 16 MiB: above the bound of
    // this end (4 MiB), refused before anything that large is held.
    const Case cases[] = {
        {"whole", static_cast<std::uint32_t>(dib.size()), false, CallResult::Answered},
        {"a bomb", 16u << 20, false, CallResult::BadAnswer},
        {"broken zlib", static_cast<std::uint32_t>(dib.size()), true, CallResult::BadAnswer},
    };
    for (const Case& c : cases) {
        Session s;
        const std::uint32_t sub = s.end.OpenSubchannel();
        Client client(s, [&](const Bytes& r) {
            // Pieces of 100 bytes, so the compressed data also has to be joined from several
            // packets before it is restored.
            return Pieces(AnswerTo(r, CompressedNative(dib, c.claimed, c.spoil), TWRC_XFERDONE), TWAIN_RESPONSE, 100);
        });
        Bytes answer;
        std::string why;
        ASSERT_EQ(s.end.Call(sub, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {}, 5000, &answer, &why), c.result) << c.name;
        if (c.result != CallResult::Answered) {
            // A refused answer must come with a reason, and there is no image to look at after it.
            EXPECT_FALSE(why.empty()) << c.name;
            continue;
        }
        // After restoring, the answer looks like one that was never compressed: the encoding field
        // is 0 and the DIB starts at its usual place, so the caller needs no second path.
        EXPECT_EQ(LoadU16(answer.data() + twain::OFF_XFER_ENCODING), 0);
        EXPECT_EQ(Bytes(answer.begin() + twain::OFF_XFER_DIB, answer.end()), dib);
    }
}

// ---------------------------------------------------------------- static channel

TEST(StaticChannel, JoinsChunksAndDropsWhatDoesNotFit) {
    std::vector<Bytes> got;
    // The joiner calls this from within Read once a packet is complete. The bytes are copied, as
    // the pointer is used only during the call.
    StaticChannelJoiner j([&](const std::uint8_t* p, std::uint32_t n) { got.emplace_back(p, p + n); });
    // A chunk is the packet's total length, the flags, four bytes each, and then the data. The
    // total is that of the whole packet and is repeated in each of its chunks.
    auto chunk = [](std::uint32_t total, std::uint32_t flags, const Bytes& bytes) {
        Bytes c(8);
        StoreU32(c.data(), total);
        StoreU32(c.data() + 4, flags);
        c.insert(c.end(), bytes.begin(), bytes.end());
        return c;
    };
    auto read = [&](const Bytes& c) { return j.Read(c.data(), c.size()); };
    const Bytes a(3000, 0xAA);
    // 1600 and 1400 bytes make the 3000 announced. Both reads succeed, but the packet is handed on
    // just once, with the last chunk.
    EXPECT_TRUE(read(chunk(3000, CHANNEL_FLAG_FIRST, Bytes(a.begin(), a.begin() + 1600))));
    EXPECT_TRUE(read(chunk(3000, CHANNEL_FLAG_LAST, Bytes(a.begin() + 1600, a.end()))));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], a);
    EXPECT_TRUE(read(chunk(4, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, Bytes{4, 0, 6, 0})));
    EXPECT_EQ(got.size(), 2u);

    struct Case {
        const char* name;
        std::vector<Bytes> reads;
    };
    // The sums are off by one where they can be: 5 + 6 against a total of 10, 5 + 4 against 10,
    // and 65536 where 65535 is the most 16 bits hold.
    const Case cases[] = {
        {"a header cut short", {Bytes{1, 2, 3}}},
        {"a middle chunk first", {chunk(10, 0, Bytes(5, 1))}},
        {"a last chunk first", {chunk(10, CHANNEL_FLAG_LAST, Bytes(10, 1))}},
        {"the total changes", {chunk(10, CHANNEL_FLAG_FIRST, Bytes(5, 1)), chunk(11, CHANNEL_FLAG_LAST, Bytes(5, 1))}},
        {"more than the total", {chunk(10, CHANNEL_FLAG_FIRST, Bytes(5, 1)), chunk(10, 0, Bytes(6, 1))}},
        {"less than the total at the end", {chunk(10, CHANNEL_FLAG_FIRST, Bytes(5, 1)), chunk(10, CHANNEL_FLAG_LAST, Bytes(4, 1))}},
        {"a packet longer than 16 bits", {chunk(0x10000, CHANNEL_FLAG_FIRST, Bytes(5, 1))}},
        {"an empty packet", {chunk(0, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, {})}},
    };
    for (const Case& c : cases) {
        got.clear();
        j.Reset();
        // The count is compared with its value before the case, so the test does not depend on
        // whether Reset clears it.
        const std::uint64_t before = j.dropped();
        bool all = true;
        // read(r) stands before all, so the chunks after a refused one are still read. The other
        // way round, && would skip them.
        for (const Bytes& r : c.reads) all = read(r) && all;
        EXPECT_FALSE(all) << c.name;
        EXPECT_GT(j.dropped(), before) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
        // The next packet is joined as if nothing had happened.
        EXPECT_TRUE(read(chunk(4, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, Bytes{4, 0, 6, 0}))) << c.name;
        // There is no Reset before this packet, so it shows that the joiner recovers by itself
        // from what it dropped.
        EXPECT_EQ(got.size(), 1u) << c.name;
    }
}

// ---------------------------------------------------------------- records

// Every handle a test makes must be freed by it.
class HeapMemory : public test::HeapHandles {
public:
    // The check runs when the test's scope ends. A test that a failed ASSERT leaves early can
    // therefore report unfreed handles as well, as a consequence of the first failure.
    ~HeapMemory() { EXPECT_TRUE(blocks.empty()) << "a handle was not freed"; }
};

// Builds values of each item type in each container that can hold it, then sends them two ways,
// through a handle and through the wire form, and expects the same items from both.
TEST(TwainRecords, ContainersRoundTripThroughHandlesForEveryTypeAndContainer) {
    using twain::CapItem;
    using twain::Capability;
    std::vector<Capability> values;
    // Relies on the type numbers from TWTY_INT8 to TWTY_STR255 having no gap.
    for (std::uint16_t type = twain::TWTY_INT8; type <= twain::TWTY_STR255; ++type) {
        // Frame edges are 16.16 fixed point, so 1 << 16 is one whole unit. The -3 for the two
        // small signed types checks that the sign survives being widened again.
        CapItem a = type == twain::TWTY_FRAME ? CapItem::Frame(1 << 16, 2 << 16, 8 << 16, 11 << 16)
                    : twain::IsStringType(type) ? CapItem::Text("A4 paper")
                                                : CapItem::Of(type == twain::TWTY_INT8 || type == twain::TWTY_INT16 ? -3 : 77);
        // 300 characters are more than a string type here can hold, so this item must be cut, and
        // cut alike on both ways.
        CapItem b = twain::IsStringType(type) ? CapItem::Text(std::string(300, 'x')) : CapItem::Of(5);
        if (type == twain::TWTY_FRAME) b = CapItem::Frame(0, 0, 1, 1);
        Capability one = Capability::One(0x1234, type, a);
        values.push_back(one);
        Capability e = one;
        e.conType = twain::TWON_ENUMERATION;
        e.items = {a, b, a};
        // Different current and default indices, so that mixing them up would show.
        e.currentIndex = 1;
        e.defaultIndex = 2;
        values.push_back(e);
        Capability arr = e;
        arr.conType = twain::TWON_ARRAY;
        // An array has neither a current nor a default item, so the indices copied from the
        // enumeration are set back to 0.
        arr.currentIndex = arr.defaultIndex = 0;
        values.push_back(arr);
        // Ranges are made just for items of at most four bytes. That leaves out strings and
        // frames, which the next test expects to be refused in a range.
        if (twain::CapItemSize(type) <= 4) {
            Capability r = one;
            r.conType = twain::TWON_RANGE;
            // The five values of TWAIN's range record, all different so that two in the wrong
            // places would be noticed.
            r.items = {CapItem::Of(1), CapItem::Of(9), CapItem::Of(2), CapItem::Of(3), CapItem::Of(5)};
            values.push_back(r);
        }
    }
    HeapMemory memory;
    for (const Capability& c : values) {
        twain::TW_CAPABILITY cap{};
        ASSERT_EQ(twain::WriteContainer(c, memory, &cap), twain::RecordError::None) << c.itemType << "/" << c.conType;
        // Through the wire and back, then from the handle.
        const twain::Data wire = twain::CapabilityData(c);
        Bytes answer = BuildRequest(1, 1, DG_CONTROL, DAT_CAPABILITY, MSG_GET, wire);
        Capability fromWire, fromHandle;
        ASSERT_EQ(twain::ReadCapabilityAnswer(answer.data(), answer.size(), &fromWire), twain::RecordError::None);
        ASSERT_EQ(twain::ReadContainer(cap, memory, &fromHandle), twain::RecordError::None);
        // Compared with each other and not with c, because the long strings come back shorter than
        // they went in.
        EXPECT_EQ(fromHandle.items, fromWire.items) << c.itemType << "/" << c.conType;
        EXPECT_EQ(fromHandle.currentIndex, c.currentIndex);
        EXPECT_EQ(fromHandle.defaultIndex, c.defaultIndex);
        EXPECT_EQ(std::uint16_t{cap.ConType}, c.conType);
        memory.Free(cap.hContainer);
    }
    // Strings longer than their type are cut with room for the NUL.
    Capability s = Capability::One(1, twain::TWTY_STR32, CapItem::Text(std::string(40, 'q')));
    twain::TW_CAPABILITY cap{};
    ASSERT_EQ(twain::WriteContainer(s, memory, &cap), twain::RecordError::None);
    Capability back;
    ASSERT_EQ(twain::ReadContainer(cap, memory, &back), twain::RecordError::None);
    // A TWTY_STR32 item takes 34 bytes, so 33 of the 40 characters stay and the last byte is the
    // NUL.
    EXPECT_EQ(back.items[0].text, std::string(33, 'q'));
    memory.Free(cap.hContainer);
}

TEST(TwainRecords, ContainersThatLieAboutTheirSizeAreRefused) {
    HeapMemory memory;
    struct Case {
        const char* name;
        std::uint16_t conType;
        Bytes block;
        twain::RecordError error;
    };
    // Lays out a container by hand: the item type in two bytes, the given words in four bytes
    // each, then zeros as room for items.
    auto block = [](std::initializer_list<std::uint32_t> words, std::uint16_t itemType, std::size_t pad) {
        Bytes b(2);
        StoreU16(b.data(), itemType);
        for (std::uint32_t w : words) {
            b.resize(b.size() + 4);
            StoreU32(b.data() + b.size() - 4, w);
        }
        b.resize(b.size() + pad, 0);
        return b;
    };
    // Short means the block ends before the items its count asks for: ten items of two bytes need
    // 20 but 8 are there. BadValue means no length would help. The million is refused by its count
    // before the length is looked at. The range of frames has 20 + 60 = 80 bytes, enough for five
    // frames of 16, so its type alone is at fault.
    const Case cases[] = {
        {"an enumeration of a million", twain::TWON_ENUMERATION, block({1000000, 0, 0}, twain::TWTY_UINT16, 8), twain::RecordError::BadValue},
        {"an enumeration longer than its block", twain::TWON_ENUMERATION, block({10, 0, 0}, twain::TWTY_UINT16, 8), twain::RecordError::Short},
        {"a current index past the items", twain::TWON_ENUMERATION, block({2, 2, 0}, twain::TWTY_UINT16, 4), twain::RecordError::BadValue},
        {"an array longer than its block", twain::TWON_ARRAY, block({3}, twain::TWTY_UINT32, 8), twain::RecordError::Short},
        {"an unknown item type", twain::TWON_ONEVALUE, block({1}, 99, 0), twain::RecordError::BadValue},
        {"a range of strings", twain::TWON_RANGE, block({0, 0, 0, 0, 0}, twain::TWTY_STR32, 0), twain::RecordError::BadValue},
        {"a range of frames", twain::TWON_RANGE, block({0, 0, 0, 0, 0}, twain::TWTY_FRAME, 60), twain::RecordError::BadValue},
        {"an array of two thousand million", twain::TWON_ARRAY, block({0x7fffffff}, twain::TWTY_UINT16, 8), twain::RecordError::BadValue},
        {"an unknown container", 9, block({1}, twain::TWTY_UINT16, 0), twain::RecordError::BadValue},
        {"a one value cut short", twain::TWON_ONEVALUE, Bytes{4, 0, 1}, twain::RecordError::Short},
    };
    for (const Case& c : cases) {
        twain::TW_CAPABILITY cap{};
        cap.ConType = c.conType;
        // The handle is exactly as large as the block, so its size is the true limit that the
        // reader has to respect.
        cap.hContainer = memory.Allocate(static_cast<std::uint32_t>(c.block.size()));
        std::memcpy(cap.hContainer, c.block.data(), c.block.size());
        twain::Capability out;
        // A marker that ReadContainer would overwrite if it filled in the result before its checks
        // were done.
        out.cap = 0xBEEF;
        EXPECT_EQ(twain::ReadContainer(cap, memory, &out), c.error) << c.name;
        EXPECT_EQ(out.cap, 0xBEEF) << c.name << ": the output stays as it was";
        memory.Free(cap.hContainer);
    }
}

TEST(TwainRecords, IdentityAndSmallRecordsThroughTheWire) {
    // Zeroed, as is the copy read back, because memcmp further down compares the unused ends of
    // the text fields too.
    twain::TW_IDENTITY id{};
    id.Id = 42;
    id.Version.MajorNum = 2;
    id.Version.MinorNum = 5;
    id.Version.Language = twain::TWLG_ENGLISH;
    id.Version.Country = twain::TWCY_USA;
    std::strcpy(id.Version.Info, "2.5 test");
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 4;
    id.SupportedGroups = DG_IMAGE | DG_CONTROL;
    std::strcpy(id.Manufacturer, "Maker");
    std::strcpy(id.ProductFamily, "Family");
    std::strcpy(id.ProductName, "Scanner on your computer");
    const Bytes answer = BuildRequest(1, 1, DG_CONTROL, DAT_IDENTITY, MSG_GET, twain::IdentityData(id, 0x10001));
    EXPECT_EQ(LoadU32(answer.data() + OFF_USERSELECT_WINDOW), 0x10001u) << "the window where the driver rewrites it";
    twain::TW_IDENTITY back{};
    ASSERT_EQ(twain::ReadIdentity(answer.data(), answer.size(), &back), twain::RecordError::None);
    EXPECT_EQ(std::memcmp(&back, &id, sizeof id), 0);
    // A request that ends behind the window carries no text beyond the name.
    twain::TW_IDENTITY shortId{};
    ASSERT_EQ(twain::ReadIdentity(answer.data(), twain::IDENTITY_MESSAGE_SIZE, &shortId), twain::RecordError::None);
    EXPECT_STREQ(shortId.ProductName, id.ProductName);
    EXPECT_STREQ(shortId.Manufacturer, "");
    EXPECT_EQ(twain::ReadIdentity(answer.data(), twain::OFF_ID_WINDOW - 1, &shortId), twain::RecordError::Short);

    twain::TW_PENDINGXFERS pending{};
    // The wire count has 32 bits and TWAIN's has 16. Up to 0x7FFF it is passed on, and above that
    // it becomes 0xFFFF, TWAIN's -1 for a number not known; 0x8000 is the first value to change.
    for (std::uint32_t wire : {0u, 3u, 0x7FFFu, 0x8000u, 0xFFFFFFFFu}) {
        Bytes m = BuildRequest(1, 1, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Bytes(8, 0));
        StoreU32(m.data() + twain::OFF_PENDING_COUNT, wire);
        ASSERT_EQ(twain::ReadPendingXfers(m.data(), m.size(), &pending), twain::RecordError::None);
        EXPECT_EQ(std::uint32_t{pending.Count}, wire > 0x7FFF ? 0xFFFFu : wire) << wire;
    }
    // Image info: whole dpi into FIX32, one sample size for every sample,
    // and a length the device cannot tell yet as TWAIN's -1.
    struct InfoCase {
        std::uint32_t length;
        twain::RecordError error;
    };
    // 0xFFFFFFFF is accepted as -1, but 0x80000000, also negative as a signed number, is refused.
    for (const InfoCase& c : {InfoCase{1754, twain::RecordError::None}, InfoCase{0xFFFFFFFF, twain::RecordError::None},
                              InfoCase{0x80000000, twain::RecordError::BadValue}}) {
        Bytes data(twain::IMAGEINFO_ANSWER_SIZE - TWAIN_HEADER_SIZE, 0);
        // Takes offsets that count from the start of the message and finds their place in the
        // data, which begins behind the TWAIN header.
        auto at = [&](std::size_t off) { return data.data() + (off - TWAIN_HEADER_SIZE); };
        StoreU32(at(twain::OFF_INFO_XRES), 150);
        StoreU32(at(twain::OFF_INFO_YRES), 300);
        StoreU32(at(twain::OFF_INFO_WIDTH), 1240);
        StoreU32(at(twain::OFF_INFO_LENGTH), c.length);
        StoreU16(at(twain::OFF_INFO_SAMPLES), 3);
        StoreU16(at(twain::OFF_INFO_BITS_PER_SAMPLE), 8);
        StoreU16(at(twain::OFF_INFO_BITS_PER_PIXEL), 24);
        StoreU16(at(twain::OFF_INFO_PIXELTYPE), twain::TWPT_RGB);
        const Bytes m = BuildRequest(1, 1, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, data);
        twain::TW_IMAGEINFO info{};
        ASSERT_EQ(twain::ReadImageInfo(m.data(), m.size(), &info), c.error) << c.length;
        if (c.error != twain::RecordError::None) continue;
        EXPECT_EQ(int{info.XResolution.Whole}, 150);
        EXPECT_EQ(int{info.YResolution.Whole}, 300);
        EXPECT_EQ(std::int32_t{info.ImageLength}, static_cast<std::int32_t>(c.length));
        EXPECT_EQ(int{info.BitsPerSample[2]}, 8);
        // Three samples are announced, so the fourth entry must stay 0 rather than repeat the 8.
        EXPECT_EQ(int{info.BitsPerSample[3]}, 0);
        EXPECT_EQ(twain::ReadImageInfo(m.data(), m.size() - 20, &info), twain::RecordError::Short);
    }

    twain::TW_SETUPMEMXFER setup{};
    // The three values are minimum, maximum and preferred size. Here 100 is above 50, so the
    // record is refused although its length is right.
    Bytes sm = BuildRequest(1, 1, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, twain::SetupMemXferData({100, 50, 70}));
    EXPECT_EQ(twain::ReadSetupMemXfer(sm.data(), sm.size(), &setup), twain::RecordError::BadValue) << "min above max";
    sm = BuildRequest(1, 1, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, twain::SetupMemXferData({16, 65536, 4096}));
    ASSERT_EQ(twain::ReadSetupMemXfer(sm.data(), sm.size(), &setup), twain::RecordError::None);
    EXPECT_EQ(std::uint32_t{setup.Preferred}, 4096u);
    twain::TW_IMAGELAYOUT layout{};
    // 17/2 is 8.5, which has a fraction as well as a whole part, so both halves of the fixed-point
    // number are checked.
    layout.Frame.Right = twain::FixRecord(twain::FixFromRatio(17, 2));
    layout.PageNumber = 3;
    const Bytes lm = BuildRequest(1, 1, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, twain::ImageLayoutData(layout));
    twain::TW_IMAGELAYOUT lb{};
    ASSERT_EQ(twain::ReadImageLayout(lm.data(), lm.size(), &lb), twain::RecordError::None);
    EXPECT_EQ(std::memcmp(&lb, &layout, sizeof layout), 0);
    EXPECT_EQ(twain::ReadImageLayout(lm.data(), lm.size() - 1, &lb), twain::RecordError::Short);
}

TEST(TwainRecords, StripsIntoTheApplicationsBufferAndDibsIntoAHandle) {
    HeapMemory memory;
    // Three rows of 12 bytes, four columns of three bytes each: 36 bytes, the number the head
    // gives as written.
    Bytes rows(3 * 12);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i);
    Bytes head(twain::MEM_ANSWER_HEAD_SIZE - TWAIN_HEADER_SIZE, 0);
    StoreU32(head.data() + (twain::OFF_MEM_BYTESPERROW - TWAIN_HEADER_SIZE), 12);
    StoreU32(head.data() + (twain::OFF_MEM_COLUMNS - TWAIN_HEADER_SIZE), 4);
    StoreU32(head.data() + (twain::OFF_MEM_ROWS - TWAIN_HEADER_SIZE), 3);
    StoreU32(head.data() + (twain::OFF_MEM_YOFFSET - TWAIN_HEADER_SIZE), 9);
    StoreU32(head.data() + (twain::OFF_MEM_BYTESWRITTEN - TWAIN_HEADER_SIZE), 36);
    head.insert(head.end(), rows.begin(), rows.end());
    const Bytes strip = BuildRequest(1, 1, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, head);

    std::uint8_t buffer[64] = {};
    twain::TW_IMAGEMEMXFER app{};
    app.Memory.Flags = twain::TWMF_APPOWNS | twain::TWMF_POINTER;
    app.Memory.Length = sizeof buffer;
    app.Memory.TheMem = buffer;
    ASSERT_EQ(twain::ReadMemoryStrip(strip.data(), strip.size(), memory, &app), twain::RecordError::None);
    EXPECT_EQ(std::uint32_t{app.BytesWritten}, 36u);
    EXPECT_EQ(std::uint32_t{app.YOffset}, 9u);
    EXPECT_EQ(Bytes(buffer, buffer + 36), rows);
    // One byte less than the strip needs. The application's buffer must be refused before anything
    // is copied past its end.
    app.Memory.Length = 35;
    EXPECT_EQ(twain::ReadMemoryStrip(strip.data(), strip.size(), memory, &app), twain::RecordError::BufferTooSmall);
    EXPECT_EQ(twain::ReadMemoryStrip(strip.data(), strip.size() - 1, memory, &app), twain::RecordError::Short);
    // Without the flags of an application buffer the memory is allocated through the handle
    // functions, and the caller has to free it.
    twain::TW_IMAGEMEMXFER owned{};
    ASSERT_EQ(twain::ReadMemoryStrip(strip.data(), strip.size(), memory, &owned), twain::RecordError::None);
    ASSERT_TRUE(owned.Memory.TheMem != nullptr);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(owned.Memory.TheMem), static_cast<std::uint8_t*>(owned.Memory.TheMem) + 36), rows);
    memory.Free(owned.Memory.TheMem);

    const Bytes dib = SmallDib();
    Bytes native(twain::XFER_ANSWER_HEAD_SIZE - TWAIN_HEADER_SIZE, 0);
    // The DIB's size is the first field behind the TWAIN header. The encoding field stays 0, so
    // the DIB follows as it is.
    StoreU32(native.data(), static_cast<std::uint32_t>(dib.size()));
    native.insert(native.end(), dib.begin(), dib.end());
    const Bytes xfer = BuildRequest(1, 1, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, native);
    twain::TW_HANDLE h = nullptr;
    ASSERT_EQ(twain::ReadNativeTransfer(xfer.data(), xfer.size(), memory, &h), twain::RecordError::None);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(h), static_cast<std::uint8_t*>(h) + dib.size()), dib);
    memory.Free(h);
    // A DibSize the header does not give, and a DIB past the answer's end.
    Bytes lies = xfer;
    StoreU32(lies.data() + twain::OFF_XFER_DIB_SIZE, static_cast<std::uint32_t>(dib.size() - 4));
    // The refused reads from here on are followed by no Free, so the check in HeapMemory's
    // destructor also shows that they leave no handle behind.
    EXPECT_EQ(twain::ReadNativeTransfer(lies.data(), lies.size(), memory, &h), twain::RecordError::BadValue);
    EXPECT_EQ(twain::ReadNativeTransfer(xfer.data(), xfer.size() - 1, memory, &h), twain::RecordError::Short);
    // Set last, because from here on this memory gives out no more handles.
    memory.refuse = true;
    EXPECT_EQ(twain::ReadNativeTransfer(xfer.data(), xfer.size(), memory, &h), twain::RecordError::NoMemory);
}

}  // namespace
}  // namespace orvan::server
