// Dispatch of arriving packets and the bind exchange, driven directly.
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "channel_test_support.h"
#include "driver/channel/negotiation.h"

namespace orvan::test {
namespace {

// Feeds hand-built packets to the driver's packet entry point and checks what comes of them: the
// texts logged, the answers queued, and the requested, offered and committed capability sets.
// SetUp empties the three sets, Arrive delivers a packet, and Drain takes out what was queued. Two
// tables cover requests and commits with each size error. The other tests cover binds at the wrong
// moment, failed allocations, random packets, and sets read from a second thread.
class NegotiationTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        DriverBindSets().RequestedCaps.Store({});
        DriverBindSets().OfferedCaps.Store({});
        DriverBindSets().CommittedCaps.Store({});
    }

    // Hands the packet over in a block of exactly its size, so that a read
    // past its end is caught.
    static void Arrive(const Bytes& packet) {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[packet.size() ? packet.size() : 1]);
        std::copy(packet.begin(), packet.end(), exact.get());
        // The block is freed as soon as this method returns, so whatever the driver keeps of a
        // packet has to be a copy.
        ProcessIncomingVCPacket(exact.get(), static_cast<std::uint16_t>(packet.size()));
    }
};

// What the driver offers when a request names no compression level: Cap1 = 3, level 0, Cap3 = 1,
// Cap4 = 1. In these tests just the level follows the request: 2 and 3 are offered back as they
// are, and anything above 3 becomes 1.
constexpr BindCaps kDefaultOffer{3, 0, 1, 1};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Uses the driver's own builder, so a comparison with it checks which set was answered, not the
// byte layout of the response.
Bytes Expected(const BindCaps& offered) {
    Bytes b(BIND_RESPONSE_SIZE);
    BuildBindResponse(b.data(), offered);
    return b;
}

struct BindCase {
    const char* name;
    Bytes packet;
    const char* text;  // the text that tells the outcome
    bool answered;
    BindCaps requested;
    // Size Errors 1 and 2 come before anything is stored and leave this empty. The later stops
    // still leave the default offer stored, although no answer goes out.
    BindCaps offered;
};

std::vector<BindCase> BindRequestCases() {
    const Bytes all =
        BindPacket(BIND_REQUEST, {Cap1Block(0x11223344), CompressionBlock(3), Cap3Block(5), Cap4Block(6)});
    Bytes shortByOne = BindPacket(BIND_REQUEST, {Cap1Block(7)});
    shortByOne.pop_back();
    // Length is corrected to the shorter size; otherwise Size Error 2 would stop the packet before
    // the cut block is looked at.
    Put16(shortByOne, 0, static_cast<std::uint16_t>(shortByOne.size()));
    // An 8-byte head and a 4-byte block whose CapSize of 4 is honest, 12 bytes in all. The block
    // passes the size checks, but its value would start at offset 12, just past the end, so the
    // error of the given type is reported.
    auto shortValue = [](std::uint16_t type) {
        return RawBindPacket(12, BIND_REQUEST, 8, 1, CapBlock(type, 4, 0), 12);
    };
    // RawBindPacket takes the Length field, command, first block offset, block count, block bytes
    // and real size, so the first and last numbers can disagree. The checks run in order: head,
    // Length, block head, CapSize, then the value by type. That is why CapSize 255 on the unknown
    // type 9 still gives Size Error 4. In the block over the head, the value is the count 01 00
    // followed by AA BB, which reads as 0xBBAA0001.
    return {
        {"no blocks",
         BindPacket(BIND_REQUEST, {}),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {},
         kDefaultOffer},
        {"every type",
         all,
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {0x11223344, 3, 5, 6},
         {3, 3, 1, 1}},
        {"level 4 offered low",
         BindPacket(BIND_REQUEST, {CompressionBlock(4)}),
         "ProcessBindRequest: Server compression level unsupported (4) - set to LOW compression.\n",
         true,
         {0, 4, 0, 0},
         {3, 1, 1, 1}},
        {"level 65535 offered low",
         BindPacket(BIND_REQUEST, {CompressionBlock(65535)}),
         "ProcessBindRequest: Server compression level unsupported (65535) - set to LOW compression.\n",
         true,
         {0, 65535, 0, 0},
         {3, 1, 1, 1}},
        {"unknown type skipped",
         BindPacket(BIND_REQUEST, {CapBlock(9, 8, 0xFFFFFFFF), Cap4Block(2)}),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {0, 0, 0, 2},
         kDefaultOffer},
        {"last of a type wins",
         BindPacket(BIND_REQUEST, {Cap3Block(1), Cap3Block(9)}),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {0, 0, 9, 0},
         kDefaultOffer},
        // CapSize 0: the same block three times; the block behind it, which
        // would not fit, is never reached.
        {"CapSize 0 reads one block over",
         RawBindPacket(20, BIND_REQUEST, 8, 3, Concat({CapBlock(CAP_TYPE_CAP1, 0, 42), CapBlock(1, 200, 0)}), 20),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {42, 0, 0, 0},
         kDefaultOffer},
        // CapSize 4 does not cover the value; it is read all the same.
        {"CapSize 4 value behind it",
         RawBindPacket(16, BIND_REQUEST, 8, 1, Concat({CapBlock(1, 4, 0x55667788)}), 16),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {0x55667788, 0, 0, 0},
         kDefaultOffer},
        // A block may lie over the head: at offset 2 its type is the command
        // (1), its CapSize the low byte of FirstCapOffset (2), its value the
        // bytes from offset 6.
        {"block over the head",
         RawBindPacket(16, BIND_REQUEST, 2, 1, Bytes{0xAA, 0xBB}, 16),
         "ProcessBindRequest: Sending BIND_RESPONSE to the server.\n",
         true,
         {0xBBAA0001, 0, 0, 0},
         kDefaultOffer},
        {"shorter than a head",
         RawBindPacket(7, BIND_REQUEST, 8, 0, {}, 7),
         "ProcessBindRequest: Size Error 1\n",
         false,
         {},
         {}},
        {"Length disagrees",
         RawBindPacket(9, BIND_REQUEST, 8, 0, {}, 8),
         "ProcessBindRequest: Size Error 2\n",
         false,
         {},
         {}},
        {"block head past the end",
         RawBindPacket(12, BIND_REQUEST, 9, 1, {}, 12),
         "ProcessBindRequest: Size Error 3\n",
         false,
         {},
         kDefaultOffer},
        {"offset 0xFFFF",
         RawBindPacket(16, BIND_REQUEST, 0xFFFF, 1, {}, 16),
         "ProcessBindRequest: Size Error 3\n",
         false,
         {},
         kDefaultOffer},
        {"block one byte short", shortByOne, "ProcessBindRequest: Size Error 4\n", false, {}, kDefaultOffer},
        {"CapSize 255",
         RawBindPacket(16, BIND_REQUEST, 8, 1, CapBlock(9, 255, 0), 16),
         "ProcessBindRequest: Size Error 4\n",
         false,
         {},
         kDefaultOffer},
        {"Cap1 value past the end",
         shortValue(CAP_TYPE_CAP1),
         "ProcessBindRequest: Size Error 5\n",
         false,
         {},
         kDefaultOffer},
        {"level past the end",
         shortValue(CAP_TYPE_COMPRESSION),
         "ProcessBindRequest: Size Error 6\n",
         false,
         {},
         kDefaultOffer},
        {"Cap3 past the end",
         shortValue(CAP_TYPE_CAP3),
         "ProcessBindRequest: Size Error 7\n",
         false,
         {},
         kDefaultOffer},
        {"Cap4 past the end",
         shortValue(CAP_TYPE_CAP4),
         "ProcessBindRequest: Size Error 8\n",
         false,
         {},
         kDefaultOffer},
        // A stop keeps what the blocks before it gave.
        {"stop after a block",
         RawBindPacket(20, BIND_REQUEST, 8, 2, Concat({Cap4Block(7), CapBlock(3, 4, 0)}), 20),
         "ProcessBindRequest: Size Error 7\n",
         false,
         {0, 0, 0, 7},
         kDefaultOffer},
    };
}

TEST_F(NegotiationTest, BindRequestCases) {
    for (const BindCase& c : BindRequestCases()) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, because a packet stopped at Size Error 1 or 2 leaves the sets as
        // they were and would show the values of the case before.
        DriverBindSets().RequestedCaps.Store({});
        DriverBindSets().OfferedCaps.Store({});
        texts.Clear();
        Arrive(c.packet);
        EXPECT_TRUE(texts.Has(c.text));
        // The receipt is logged first, even for a packet that is then refused.
        EXPECT_EQ(texts.Texts().front(), "ProcessBindRequest: BIND_REQUEST received.\n");
        const std::vector<Bytes> sent = Drain();
        if (c.answered) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], Expected(c.offered));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_TRUE(DriverBindSets().RequestedCaps.Load() == c.requested);
        EXPECT_TRUE(DriverBindSets().OfferedCaps.Load() == c.offered);
        // A request does not touch the committed set, which is still empty from SetUp.
        EXPECT_TRUE(DriverBindSets().CommittedCaps.Load() == BindCaps{});
    }
}

TEST_F(NegotiationTest, BindCommitIsStoredAndNeverAnswered) {
    struct Case {
        const char* name;
        Bytes packet;
        // Null when nothing but the receipt is to be logged.
        const char* text;
        BindCaps committed;
    };
    const Case cases[] = {
        {"every type",
         BindPacket(BIND_COMMIT, {Cap1Block(3), CompressionBlock(2), Cap3Block(1), Cap4Block(1)}),
         nullptr,
         {3, 2, 1, 1}},
        {"level 7 kept",
         BindPacket(BIND_COMMIT, {CompressionBlock(7)}),
         "ProcessBindCommit: Server insists on invalid compression level (7).\n",
         {0, 7, 0, 0}},
        {"shorter than a head", RawBindPacket(5, BIND_COMMIT, 0, 0, {}, 5), "ProcessBindCommit: Size Error 1\n", {}},
        {"Length disagrees", RawBindPacket(8, BIND_COMMIT, 8, 0, {}, 10), "ProcessBindCommit: Size Error 2\n", {}},
        {"block head past the end",
         RawBindPacket(10, BIND_COMMIT, 8, 1, {}, 10),
         "ProcessBindCommit: Size Error 3\n",
         {}},
        {"block too long",
         RawBindPacket(16, BIND_COMMIT, 8, 1, CapBlock(1, 9, 0), 16),
         "ProcessBindCommit: Size Error 4\n",
         {}},
        {"Cap1 past the end",
         RawBindPacket(12, BIND_COMMIT, 8, 1, CapBlock(1, 4, 0), 12),
         "ProcessBindCommit: Size Error 5\n",
         {}},
        {"level past the end",
         RawBindPacket(12, BIND_COMMIT, 8, 1, CapBlock(2, 4, 0), 12),
         "ProcessBindCommit: Size Error 6\n",
         {}},
        {"Cap3 past the end",
         RawBindPacket(12, BIND_COMMIT, 8, 1, CapBlock(3, 4, 0), 12),
         "ProcessBindCommit: Size Error 7\n",
         {}},
        // Stopped walks do not judge the level they read.
        {"Cap4 past the end after level 9",
         RawBindPacket(20, BIND_COMMIT, 8, 2, Concat({CompressionBlock(9), CapBlock(4, 4, 0)}), 20),
         "ProcessBindCommit: Size Error 8\n",
         {0, 9, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that no case commits. It tells a set left alone (Size Errors 1 and 2) from one
        // stored empty (Size Errors 3 to 7 in the first block).
        DriverBindSets().CommittedCaps.Store({0xFF, 0xFF, 0xFF, 0xFF});
        texts.Clear();
        Arrive(c.packet);
        EXPECT_EQ(texts.Texts().front(), "ProcessBindCommit: BIND_COMMIT received.\n");
        if (c.text)
            EXPECT_TRUE(texts.Has(c.text));
        else
            EXPECT_EQ(texts.Texts().size(), 1u);
        const bool sizeError1or2 =
            texts.Has("ProcessBindCommit: Size Error 1\n") || texts.Has("ProcessBindCommit: Size Error 2\n");
        EXPECT_TRUE(DriverBindSets().CommittedCaps.Load() ==
                    (sizeError1or2 ? BindCaps{0xFF, 0xFF, 0xFF, 0xFF} : c.committed));
        EXPECT_TRUE(Drain().empty());
        // Level 9 is out of range as well, but its walk stops at the next block, so just the level
        // 7 case may log the complaint.
        const bool insists = std::string(c.name) == "level 7 kept";
        EXPECT_EQ(texts.Starting("ProcessBindCommit: Server insists").size(), insists ? 1u : 0u);
    }
    EXPECT_TRUE(DriverBindSets().RequestedCaps.Load() == BindCaps{});
    EXPECT_TRUE(DriverBindSets().OfferedCaps.Load() == BindCaps{});
}

TEST_F(NegotiationTest, DispatchIgnoresShortPacketsAndNamesUnknownCommands) {
    // Three bytes cannot hold the 2-byte length and the 2-byte command, so the packet is dropped
    // without a text, as is the null pointer below.
    Arrive(Bytes{1, 0, 1});
    ProcessIncomingVCPacket(nullptr, 8);
    EXPECT_TRUE(texts.Texts().empty());
    Arrive(Bytes{4, 0, 9, 0});
    // The command is little-endian at offset 2: AB 12 is logged as 0x12ab.
    Arrive(Bytes{4, 0, 0xAB, 0x12});
    EXPECT_EQ(texts.Texts(),
              (std::vector<std::string>{"ProcessIncomingVCPacket: not any know Twain request (WoxCommand 0x9).\n",
                                        "ProcessIncomingVCPacket: not any know Twain request (WoxCommand 0x12ab).\n"}));
    EXPECT_TRUE(Drain().empty());
}

TEST_F(NegotiationTest, BindInTheMiddleOfARequestGivesItUp) {
    // 150 bytes cut at 50 make three packets, so the first one leaves the driver in the middle of
    // a request.
    const Bytes request = Payload(150, 4, 8);
    const std::vector<Bytes> packets = TwainPackets(request, 50, 4, 8);
    ASSERT_EQ(packets.size(), 3u);
    Arrive(packets[0]);
    EXPECT_EQ(CurrentRecvState(), RECV_RECEIVING);

    Arrive(BindPacket(BIND_REQUEST, {}));
    EXPECT_TRUE(texts.Has("ProcessBindRequest: BIND_REQUEST Error - Invalid RecvState (1).\n"));
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    EXPECT_TRUE(Drain().empty()) << "the bind packet itself is dropped";

    texts.Clear();
    // The rest of the abandoned request is no longer accepted: without its first packet the second
    // is out of sequence.
    Arrive(packets[1]);
    EXPECT_TRUE(texts.Has("ProcessTwainRequest: Sequence Error 1\n"));

    // The same for a commit, which keeps the committed set as it was.
    DriverBindSets().CommittedCaps.Store({1, 1, 1, 1});
    // Starts the request over from its first packet, which brings the state back to receiving for
    // the commit to interrupt.
    Arrive(packets[0]);
    Arrive(BindPacket(BIND_COMMIT, {Cap1Block(9)}));
    EXPECT_TRUE(texts.Has("ProcessBindCommit: BIND_COMMIT Error - Invalid RecvState (1).\n"));
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    EXPECT_TRUE(DriverBindSets().CommittedCaps.Load() == (BindCaps{1, 1, 1, 1}));

    Arrive(BindPacket(BIND_REQUEST, {}));
    EXPECT_EQ(Drain().size(), 1u) << "between requests a bind is answered";
}

TEST_F(NegotiationTest, FirstBindAfterStopIsDroppedAndResetsTheState) {
    VdVcStop();
    EXPECT_EQ(CurrentRecvState(), RECV_STOPPED);
    Arrive(BindPacket(BIND_REQUEST, {}));
    EXPECT_TRUE(texts.Has("ProcessBindRequest: BIND_REQUEST Error - Invalid RecvState (2).\n"));
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);

    // The queue is gone: the next answer cannot be queued and is released.
    texts.Clear();
    // This bind gets past the state check, since the dropped one set the state to idle. That did
    // not bring the queue back, so the failure now comes at queueing.
    Arrive(BindPacket(BIND_REQUEST, {}));
    EXPECT_TRUE(texts.Has("QueueWoxPacket: Failed\n"));
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
}

TEST_F(NegotiationTest, NoMemoryForTheAnswerLeavesTheRequestUnanswered) {
    const Bytes request = BindPacket(BIND_REQUEST, {CompressionBlock(2)});
    // The first allocation is the response packet itself.
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Arrive(request);
    EXPECT_TRUE(texts.Has("ProcessBindRequest: BIND_REQUEST Error - not enough memory for BIND_RESPONSE.\n"));
    EXPECT_TRUE(Drain().empty());
    // Both sets are stored before the response is allocated, so they hold the new values although
    // the host gets no answer.
    EXPECT_TRUE(DriverBindSets().RequestedCaps.Load() == (BindCaps{0, 2, 0, 0}));
    EXPECT_TRUE(DriverBindSets().OfferedCaps.Load() == (BindCaps{3, 2, 1, 1}));

    texts.Clear();
    platform::FaultFailNth(platform::Fault::Heap, 2);  // the queue node
    Arrive(request);
    // This text is logged before the packet is queued, so it appears even though nothing is sent.
    EXPECT_TRUE(texts.Has("ProcessBindRequest: Sending BIND_RESPONSE to the server.\n"));
    EXPECT_TRUE(texts.Has("QueueWoxPacket: Failed\n"));
    EXPECT_TRUE(Drain().empty());
}

// Hostile bind packets of every shape, each in a block of exactly its size:
// under the address sanitizer any read past the end fails the test.
TEST_F(NegotiationTest, HostileBindPacketsNeverReadPastTheirEnd) {
    // A fixed seed, so that a failing packet turns up again at the same round of every run.
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        // 0 to 71 bytes, which includes packets too short for the 8-byte head.
        const std::size_t size = rng() % 72;
        Bytes p(size);
        // About a quarter of the bytes are drawn from 0 to 11, so that known block types and small
        // CapSizes come up far more often than by pure chance.
        for (auto& b : p) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 12 : rng());
        if (size >= 8) {
            // Seven times in eight Length is the true size; random values would nearly all end at
            // Size Error 2 and leave the block walk untested.
            Put16(p, 0, static_cast<std::uint16_t>(rng() % 8 ? size : rng()));
            Put16(p, 2, static_cast<std::uint16_t>(1 + rng() % 2));
            // Two times in three the first block starts between 0 and size + 3: over the head,
            // inside the packet or just past its end. Otherwise the offset is any 16-bit value.
            Put16(p, 4, static_cast<std::uint16_t>(rng() % 3 ? rng() % (size + 4) : rng()));
        }
        Arrive(p);
        // Emptied every round, so that answers do not pile up. Any answer must have the fixed
        // response size, whatever the packet held.
        for (const Bytes& sent : Drain()) ASSERT_EQ(sent.size(), BIND_RESPONSE_SIZE);
        texts.Clear();
    }
}

// The sets are read on proxy reader threads while the host thread binds:
// every read sees one whole set that was stored.
TEST_F(NegotiationTest, SetsReadOnAnotherThreadAreWhole) {
    // The two sets differ in all four fields, so a mixture of them equals neither. Their levels
    // also lead to different offers: 0x2222 is above 3 and gives 1, while 3 is offered as 3.
    const BindCaps a{0x11111111, 0x2222, 0x33, 0x44};
    const BindCaps b{0x55555555, 0x0003, 0x77, 0x00};
    const Bytes requestA = BindPacket(
        BIND_REQUEST, {Cap1Block(a.Cap1), CompressionBlock(a.CompressionLevel), Cap3Block(a.Cap3), Cap4Block(a.Cap4)});
    const Bytes requestB = BindPacket(
        BIND_REQUEST, {Cap1Block(b.Cap1), CompressionBlock(b.CompressionLevel), Cap3Block(b.Cap3), Cap4Block(b.Cap4)});
    // Stored before the reader starts: SetUp left this set empty, and the reader would count an
    // empty offer as torn.
    DriverBindSets().OfferedCaps.Store(kDefaultOffer);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const BindCaps r = DriverBindSets().RequestedCaps.Load();
            // The empty set is allowed here, because the reader may look before the first request
            // has arrived.
            if (!(r == BindCaps{} || r == a || r == b)) torn.fetch_add(1);
            const BindCaps o = DriverBindSets().OfferedCaps.Load();
            if (!(o == kDefaultOffer || o == BindCaps{3, 1, 1, 1} || o == BindCaps{3, 3, 1, 1})) torn.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        Arrive(i % 2 ? requestA : requestB);
        Drain();
    }
    // Set before the join, which would otherwise wait forever for the reader's loop. The count is
    // checked after the join, when the reader can no longer add to it.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvan::test
