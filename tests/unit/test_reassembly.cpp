// Request reassembly, driven packet by packet; what is handed over to proxy
// management is taken by a test sink in its place.
#include <memory>

#include "channel_test_support.h"
#include "driver/channel/negotiation.h"

namespace orvan::test {
namespace {

// Checks how numbered packets join into one request, which faults drop a half-gathered one, and
// how much memory an announced size may claim. Packets from the support helpers go through
// ProcessIncomingVCPacket, and a finished request reaches Observe through the Deliver hook, which
// copies it into the shared Handed list and frees the buffer. The tests judge by that list, the
// logged texts and CurrentRecvState. The reassembler keeps its state from one packet to the next,
// so a test that runs several cases must bring it back to idle and clear what it is about to
// compare.
struct HandedOver {
    Bytes request;  // its PayloadLength bytes
    std::uint32_t bufferSize;
};

// Observe is a free function with no fixture to write to, so its records live in this one static
// list. The list outlives each test, which is why SetUp empties it.
std::vector<HandedOver>& Handed() {
    static std::vector<HandedOver> handed;
    return handed;
}

// The sink owns the buffer it is given and must free it with the platform heap. It copies by the
// request's own length, not by bufferSize, because the buffer can be larger: 60 bytes gathered for
// an announced 100 arrive in a 100-byte buffer.
void Observe(std::uint8_t* request, std::uint32_t bufferSize) {
    Handed().push_back({Bytes(request, request + PayloadLength(request)), bufferSize});
    platform::HeapFree(request);
}

std::uint64_t g_available = 0;
bool g_queryWorks = true;
// Writes the amount even when it reports failure, so a case can offer a huge value together with a
// false result and show that the value is then ignored.
bool FakeMemoryStatus(std::uint64_t* bytes) {
    *bytes = g_available;
    return g_queryWorks;
}

class ReassemblyTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Handed().clear();
        DriverReassembly().Deliver = &Observe;
    }
    // Runs even after a fatal assertion ends a test early, so a fake memory status cannot reach
    // the next test.
    void TearDown() override {
        SetMemoryStatusSource(nullptr);
        ChannelTest::TearDown();
    }
    // In a block of exactly the packet's size, through the dispatcher.
    static void Arrive(const Bytes& packet) {
        // With no slack behind the packet, a read past its end leaves the allocation, where a
        // memory checker can report it. The size is passed on as 16 bits, so a packet must stay
        // below 65536 bytes.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[packet.size()]);
        std::copy(packet.begin(), packet.end(), exact.get());
        ProcessIncomingVCPacket(exact.get(), static_cast<std::uint16_t>(packet.size()));
    }
    static void ArriveAll(const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) Arrive(p);
    }
};

// There is no range check: from + n must not exceed the size of b. With n = 0 the result is an
// empty piece, which the tests use as a packet without payload.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST_F(ReassemblyTest, SinglePacketRequestIsHandedOverInTheSameCall) {
    const Bytes request = Payload(54, 6, 99);
    const std::vector<Bytes> packets = TwainPackets(request, 2018, 6, 99);
    // 26 bytes of packet header and the 54 bytes of the request, which is the shortest one
    // accepted; 53 is refused among the fail cases.
    ASSERT_EQ(packets[0].size(), 80u);
    Arrive(packets[0]);
    ASSERT_EQ(Handed().size(), 1u);
    EXPECT_EQ(Handed()[0].request, request);
    EXPECT_EQ(Handed()[0].bufferSize, 54u);
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    // The whole log is compared, in order. Step 4 is absent because only packets that leave the
    // request incomplete log it.
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{
                                 "ProcessTwainRequest: TWAIN_REQUEST received, SeqNum 99\n",
                                 "ProcessTwainRequest: TWAIN_REQUEST Step 2\n",
                                 "ProcessTwainRequest: TWAIN_REQUEST Step 3\n",
                                 "ProcessTwainRequest: TWAIN_REQUEST SeqNum 99\n",
                                 "ProcessTwainRequest: TWAIN_REQUEST Step 6\n",
                                 "ProcessTwainRequest: TWAIN_REQUEST Step 7 SUCCESS\n",
                             }));
}

TEST_F(ReassemblyTest, RequestsGatherOverThePacketsTheServerChose) {
    const Bytes big = Payload(5000, 2, 3);
    const Bytes uneven = Payload(300, 2, 4);
    Bytes longer = Payload(120, 2, 3);
    // Of these 120 bytes only the announced 100 are kept. The length field has to say 100 as well,
    // since a request whose own length differs from the gathered size is refused.
    Put32(longer, 0, 100);  // its own length says 100
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        Bytes expected;
        std::uint32_t bufferSize;
    };
    const Case cases[] = {
        {"even pieces", TwainPackets(big, 1000, 2, 3), big, 5000},
        {"pieces of the server's choice",
         {TwainPacket(PacketFields(2, 4, 4, 1, 300), Slice(uneven, 0, 10)),
          TwainPacket(PacketFields(2, 4, 4, 2, 300), Slice(uneven, 10, 0)),
          TwainPacket(PacketFields(2, 4, 4, 3, 300), Slice(uneven, 10, 250)),
          TwainPacket(PacketFields(2, 4, 4, 4, 300), Slice(uneven, 260, 40))},
         uneven,
         300},
        // Bytes beyond the announced size are dropped.
        {"one packet carries more than announced",
         {TwainPacket(PacketFields(2, 3, 1, 1, 100), longer)},
         Slice(longer, 0, 100),
         100},
        {"later packet carries more than is left",
         {TwainPacket(PacketFields(2, 3, 2, 1, 100), Slice(Payload(100, 2, 3), 0, 80)),
          TwainPacket(PacketFields(2, 3, 2, 2, 100), Bytes(80, 0x5A))},
         [] {
             Bytes b = Payload(100, 2, 3);
             std::fill(b.begin() + 80, b.end(), 0x5A);
             return b;
         }(),
         100},
        // Complete once PacketCount packets came, in a larger buffer.
        {"fewer bytes than announced",
         {TwainPacket(PacketFields(2, 3, 1, 1, 100), Payload(60, 2, 3))},
         Payload(60, 2, 3),
         100},
    };
    // The expected bytes show how pieces add up: 10 + 0 + 250 + 40 make 300, and the empty packet
    // still counts towards PacketCount. In the overfull case the first packet brings 80 of 100
    // bytes, so only 20 of the second packet's 80 are used.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handed().clear();
        texts.Clear();
        ArriveAll(c.packets);
        ASSERT_EQ(Handed().size(), 1u);
        EXPECT_EQ(Handed()[0].request, c.expected);
        EXPECT_EQ(Handed()[0].bufferSize, c.bufferSize);
        EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
        EXPECT_EQ(texts.Count("ProcessTwainRequest: TWAIN_REQUEST Step 7 SUCCESS\n"), 1u);
        // One Step 4 for each packet but the last, so the request was completed by exactly the
        // last packet and not before.
        EXPECT_EQ(texts.Count("ProcessTwainRequest: TWAIN_REQUEST Step 4\n"), c.packets.size() - 1);
    }
}

struct FailCase {
    const char* name;
    std::vector<Bytes> packets;
    const char* text;  // passed by the last packet
};

// Each list ends with the packet whose error text is expected. The base request is 150 bytes on
// Subchannel 4 with SeqNum 8, cut into three pieces of 50, so each packet is 76 bytes long. Cases
// that change one field keep all others valid, so the check under test is the one that answers.
std::vector<FailCase> FailCases() {
    const Bytes r = Payload(150, 4, 8);
    const std::vector<Bytes> three = TwainPackets(r, 50, 4, 8);
    // Sends the good first packet and then a second one with one header field altered by the
    // callback. The piece is still bytes 50 to 99, so only the header disagrees with the request
    // under way.
    auto second = [&](auto change) {
        TWAIN_REQUEST_PACKET h = PacketFields(4, 8, 3, 2, 150);
        change(h);
        return std::vector<Bytes>{three[0], TwainPacket(h, Slice(r, 50, 50))};
    };
    // Wraps a request in a single packet whose header is consistent, so that the fault lies inside
    // the request and shows only after it has been gathered.
    auto whole = [](Bytes request) { return TwainPackets(request, 2018, 4, 8); };
    Bytes lengthField = Payload(60, 4, 8);
    Put32(lengthField, 0, 61);
    Bytes otherSub = Payload(60, 4, 8);
    Put32(otherSub, OFF_SUBCHANNEL, 5);
    Bytes otherSeq = Payload(60, 4, 8);
    Put32(otherSeq, OFF_SEQNUM, 9);
    Bytes shortLength = three[0];
    // The packet is 76 bytes long, so a Length of 75 is one too few. Below, the piece size at
    // offset 24 says 49 where 50 bytes follow.
    Put16(shortLength, 0, 75);
    Bytes wrongPiece = three[0];
    Put16(wrongPiece, 24, 49);
    // Two lower limits apply at different times. An announced size under 20 is refused with the
    // first packet, while sizes from 20 to 53 pass that check and fail once gathered. After a
    // fault the reassembler is idle, so later packets of the same request fail with Sequence Error
    // 1, as a first packet must have index 1.
    return {
        {"shorter than a header",
         {Bytes(three[0].begin(), three[0].begin() + 25)},
         "ProcessTwainRequest: Size Error 1\n"},
        {"Length disagrees", {shortLength}, "ProcessTwainRequest: Size Error 2\n"},
        {"PacketPayloadSize disagrees", {wrongPiece}, "ProcessTwainRequest: Size Error 3\n"},
        {"bad packet drops the half request",
         {three[0], wrongPiece, three[1]},
         "ProcessTwainRequest: Sequence Error 1\n"},
        {"first packet not index 1", {three[1]}, "ProcessTwainRequest: Sequence Error 1\n"},
        {"index 1 then 3", {three[0], three[2]}, "ProcessTwainRequest: Sequence Error 2\n"},
        {"other Subchannel", second([](auto& h) { h.Subchannel = 5; }),
         "ProcessTwainRequest: Unexpected Data Error 3\n"},
        {"other SeqNum", second([](auto& h) { h.SeqNum = 9; }), "ProcessTwainRequest: Unexpected Data Error 4\n"},
        {"other PacketCount", second([](auto& h) { h.PacketCount = 4; }),
         "ProcessTwainRequest: Unexpected Data Error 5\n"},
        {"other TotalPayloadSize", second([](auto& h) { h.TotalPayloadSize = 151; }),
         "ProcessTwainRequest: Unexpected Data Error 6\n"},
        {"rest of a dropped request",
         {three[0], second([](auto& h) { h.SeqNum = 9; })[1], three[2]},
         "ProcessTwainRequest: Sequence Error 1\n"},
        {"PacketCount 0",
         {TwainPacket(PacketFields(4, 8, 0, 1, 60), Payload(60, 4, 8))},
         "ProcessTwainRequest: Sequence Error 3\n"},
        {"announced 19",
         {TwainPacket(PacketFields(4, 8, 1, 1, 19), Payload(60, 4, 8))},
         "ProcessTwainRequest: Packet->TotalPayloadSize too small or too big"},
        {"announced 0",
         {TwainPacket(PacketFields(4, 8, 2, 1, 0), Bytes())},
         "ProcessTwainRequest: Packet->TotalPayloadSize too small or too big"},
        {"gathered 53", whole(Payload(53, 4, 8)), "ProcessTwainRequest: TotalSizeSoFar too small"},
        {"gathered 20", whole(Payload(20, 4, 8)), "ProcessTwainRequest: TotalSizeSoFar too small"},
        {"own length disagrees", whole(lengthField), "ProcessTwainRequest: Size Error 4\n"},
        {"own Subchannel disagrees", whole(otherSub), "ProcessTwainRequest: Unexpected Data Error 7\n"},
        {"own SeqNum disagrees", whole(otherSeq), "ProcessTwainRequest: Unexpected Data Error 8\n"},
        {"a response, not a request", whole(Payload(60, 4, 8, PA_RESPONSE)),
         "ProcessTwainRequest: Unexpected Data Error 9\n"},
    };
}

TEST_F(ReassemblyTest, FaultyPacketsDropTheirRequest) {
    for (const FailCase& c : FailCases()) {
        SCOPED_TRACE(c.name);
        Handed().clear();
        texts.Clear();
        ArriveAll(c.packets);
        EXPECT_TRUE(Handed().empty());
        EXPECT_EQ(texts.Texts().back(), c.text);
        EXPECT_EQ(CurrentRecvState(), RECV_IDLE);

        // Idle again: a new request goes through.
        const Bytes next = Payload(70, 1, 2);
        // 70 bytes in pieces of 30 make three packets, so this also shows that no index or byte
        // count is left over from the dropped request.
        ArriveAll(TwainPackets(next, 30, 1, 2));
        ASSERT_EQ(Handed().size(), 1u);
        EXPECT_EQ(Handed()[0].request, next);
    }
}

TEST_F(ReassemblyTest, AnnouncedSizeIsBoundedByHalfTheAvailableMemory) {
    SetMemoryStatusSource(&FakeMemoryStatus);
    struct Case {
        std::uint64_t available;
        bool queryWorks;
        std::uint32_t announced;
        bool taken;
    };
    // The half is rounded down: 2001 allows 1000 but not 1001, and 1999 allows only 999. Half of
    // 0x1FFFFFFFE is 0xFFFFFFFF, the largest size the 32-bit field can announce. When the query
    // fails, the fixed fallback limit applies, whatever amount was written.
    const Case cases[] = {
        {2001, true, 1000, true},
        {2001, true, 1001, false},
        {2000, true, 1000, true},
        {1999, true, 1000, false},
        {0, true, 20, false},
        // No allocation: fault below. A 32-bit host holds at most 512 MiB.
        {0x1FFFFFFFEull, true, 0xFFFFFFFF, sizeof(void*) >= 8},
        {0x1FFFFFFFEull, true, static_cast<std::uint32_t>(REQUEST_BUDGET_CAP_32), true},
        {0x1FFFFFFFEull, true, static_cast<std::uint32_t>(REQUEST_BUDGET_CAP_32) + 1, sizeof(void*) >= 8},
        {1ull << 40, false, static_cast<std::uint32_t>(FALLBACK_REQUEST_LIMIT), true},
        {1ull << 40, false, static_cast<std::uint32_t>(FALLBACK_REQUEST_LIMIT) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << (c.queryWorks ? "" : " (no status)") << " / " << c.announced);
        g_available = c.available;
        g_queryWorks = c.queryWorks;
        texts.Clear();
        // The first of two packets: taken means a buffer was allocated.
        const bool huge = c.announced > FALLBACK_REQUEST_LIMIT;
        // A size above the fallback limit is not really allocated. The next heap request is made
        // to fail, so an announcement that passes the size check shows itself by Allocation Error
        // 1 instead of by the receiving state.
        if (huge) platform::FaultFailNth(platform::Fault::Heap, 1);
        Arrive(TwainPacket(PacketFields(4, 8, 2, 1, c.announced), Payload(60, 4, 8)));
        // Also disarms a fault that a refused announcement did not use up, which would otherwise
        // hit a later allocation.
        platform::FaultReset();
        const bool refused = texts.Has("ProcessTwainRequest: Packet->TotalPayloadSize too small or too big");
        EXPECT_EQ(!refused, c.taken);
        if (c.taken) {
            if (huge)
                EXPECT_TRUE(texts.Has("ProcessTwainRequest: Allocation Error 1\n"));
            else
                EXPECT_EQ(CurrentRecvState(), RECV_RECEIVING);
        }
        // An accepted case is still waiting for its second packet; without this the next first
        // packet would meet a request under way.
        ResetReassembly(RECV_IDLE);
    }
}

// Requests waiting at the access gate and the one being gathered share one
// budget: half the available memory.
TEST_F(ReassemblyTest, RequestsWaitingAtTheGateShareTheBudget) {
    SetMemoryStatusSource(&FakeMemoryStatus);
    g_available = 2000;
    g_queryWorks = true;
    auto* waiting = static_cast<std::uint8_t*>(platform::HeapAlloc(600));
    const Bytes w = Payload(600, 4, 7);
    std::copy(w.begin(), w.end(), waiting);
    // The budget is 2000 / 2 = 1000. With these 600 bytes held at the gate 400 remain, so 401 is
    // refused and 400 just fits.
    ASSERT_EQ(CacheCommand(waiting), CacheResult::Cached);
    EXPECT_EQ(DriverReassembly().HeldAtGate, 600u);
    struct Case {
        std::uint32_t announced;
        bool taken;
    };
    for (const Case c : {Case{401, false}, Case{400, true}}) {
        SCOPED_TRACE(c.announced);
        texts.Clear();
        Arrive(TwainPacket(PacketFields(4, 8, 2, 1, c.announced), Payload(60, 4, 8)));
        EXPECT_EQ(texts.Has("ProcessTwainRequest: Packet->TotalPayloadSize too small or too big"), !c.taken);
        ResetReassembly(RECV_IDLE);
    }
    ReleaseAllCachedCommands();
    EXPECT_EQ(DriverReassembly().HeldAtGate, 0u);
    texts.Clear();
    Arrive(TwainPacket(PacketFields(4, 8, 2, 1, 1000), Payload(60, 4, 8)));
    EXPECT_EQ(CurrentRecvState(), RECV_RECEIVING) << "the whole budget is free again";
    ResetReassembly(RECV_IDLE);
}

// The buffer grows as the bytes arrive: an announcement alone takes 64 KiB
// at most, whatever it announces; the request still arrives whole.
TEST_F(ReassemblyTest, TheBufferGrowsAsBytesArrive) {
    // 200 MiB are announced but only 60 bytes arrive, so the capacity must still be the first
    // step.
    Arrive(TwainPacket(PacketFields(4, 8, 2, 1, 200u << 20), Payload(60, 4, 8)));
    EXPECT_EQ(CurrentRecvState(), RECV_RECEIVING);
    EXPECT_EQ(DriverReassembly().Capacity, FIRST_REASSEMBLY_CAPACITY);
    ResetReassembly(RECV_IDLE);

    // These 300000 bytes take 149 packets and exceed the first capacity more than four times, so
    // the comparison shows that growing keeps the bytes already gathered.
    const Bytes request = Payload(300000, 4, 9);
    ArriveAll(TwainPackets(request, 2018, 4, 9));
    ASSERT_EQ(Handed().size(), 1u);
    EXPECT_EQ(Handed()[0].request, request);
}

TEST_F(ReassemblyTest, NoMemoryForTheBufferDropsTheRequest) {
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Arrive(TwainPacket(PacketFields(4, 8, 2, 1, 100), Payload(60, 4, 8)));
    EXPECT_EQ(texts.Texts().back(), "ProcessTwainRequest: Allocation Error 1\n");
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
}

TEST_F(ReassemblyTest, PacketsAfterStopFailOnceAndFindTheReassemblerIdle) {
    const std::vector<Bytes> packets = TwainPackets(Payload(150, 4, 8), 50, 4, 8);
    Arrive(packets[0]);
    VdVcStop();  // releases the half-gathered request
    EXPECT_EQ(CurrentRecvState(), RECV_STOPPED);
    texts.Clear();
    // The first packet after the stop only moves the state from stopped to idle and is itself
    // lost. The request sent next is therefore accepted.
    Arrive(packets[1]);
    EXPECT_EQ(texts.Texts().back(), "ProcessTwainRequest: RecvState Unexpected Error\n");
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    ArriveAll(TwainPackets(Payload(60, 4, 9), 2018, 4, 9));
    EXPECT_EQ(Handed().size(), 1u);
    // The channel is started again so that it is not left stopped for the fixture's teardown.
    VdVcStart();
}

TEST_F(ReassemblyTest, BindPacketInTheMiddleAbortsTheRequest) {
    const Bytes request = Payload(150, 4, 8);
    const std::vector<Bytes> packets = TwainPackets(request, 50, 4, 8);
    Arrive(packets[0]);
    Arrive(BindPacket(BIND_REQUEST, {}));
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    texts.Clear();
    // The bind packet ended the request, so indexes 2 and 3 each meet an idle reassembler and fail
    // separately, which gives two errors.
    ArriveAll({packets[1], packets[2]});
    EXPECT_EQ(texts.Count("ProcessTwainRequest: Sequence Error 1\n"), 2u);
    EXPECT_TRUE(Handed().empty());
    EXPECT_TRUE(Drain().empty()) << "the bind packet was dropped, not answered";
    ArriveAll(packets);
    ASSERT_EQ(Handed().size(), 1u);
    EXPECT_EQ(Handed()[0].request, request);
}

}  // namespace
}  // namespace orvan::test
