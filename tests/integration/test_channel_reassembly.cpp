// Request reassembly through the arrival hook of the loaded driver. What is
// handed on cannot be seen from the host yet; whether the reassembler waits
// for a first packet can: only then is a bind packet answered.

#include "channel_host.h"
#include "support/proc_status.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using Reassembly = ChannelHost;

// A finished request goes on to proxy management. One that waits there for
// the host's access decision, which these tests never give, sends nothing
// back; a MSG_OPENDSM would start a proxy whose answers come at any time.
Bytes Request(std::uint32_t length, std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t type = PA_REQUEST) {
    return Payload(length, subchannel, seqNum, type, 2 /* DG_IMAGE */, 0x101 /* DAT_IMAGEINFO */, 1 /* MSG_GET */);
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST_F(Reassembly, WholeRequestsLeaveTheReassemblerIdle) {
    const Bytes single = Request(54, 1, 1);
    host.Deliver(TwainPackets(single, 2018, 1, 1)[0]);
    EXPECT_TRUE(ReassemblerIdle());

    const Bytes big = Request(6000, 1, 2);
    for (const Bytes& p : TwainPackets(big, 1900, 1, 2)) host.Deliver(p);
    EXPECT_TRUE(ReassemblerIdle());
    EXPECT_EQ(host.Poll(), HOST_STATUS_NOTHING_QUEUED) << "nothing is answered for a request";
}

// A first packet that announces 400 MiB takes no more than its first
// buffer: the buffer grows only as bytes arrive.
TEST_F(Reassembly, AnAnnouncementAloneTakesNoMemory) {
    const long before = ProcStatusKiB("VmSize");
    const Bytes first = Request(60, 1, 3);
    host.Deliver(TwainPacket(PacketFields(1, 3, 2, 1, 400u << 20), first));
    EXPECT_FALSE(ReassemblerIdle());
    const long after = ProcStatusKiB("VmSize");
    if (before >= 0 && after >= 0) {
        EXPECT_LT(after - before, 16 * 1024) << "the host's address space grew by " << (after - before) << " KiB";
    }
}

TEST_F(Reassembly, OutcomesOfPacketSequences) {
    const Bytes r = Request(150, 4, 8);
    const std::vector<Bytes> three = TwainPackets(r, 50, 4, 8);
    auto second = [&](auto change) {
        TWAIN_REQUEST_PACKET h = PacketFields(4, 8, 3, 2, 150);
        change(h);
        return TwainPacket(h, Slice(r, 50, 50));
    };
    Bytes wrongPiece = three[1];
    Put16(wrongPiece, 24, 51);
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        bool idle;  // false: a request is half gathered
    };
    const Case cases[] = {
        {"first of three", {three[0]}, false},
        {"two of three", {three[0], three[1]}, false},
        {"all three", three, true},
        {"index 1 then 3", {three[0], three[2]}, true},
        {"first packet with index 2", {three[1]}, true},
        {"other Subchannel", {three[0], second([](auto& h) { h.Subchannel = 1; })}, true},
        {"other SeqNum", {three[0], second([](auto& h) { h.SeqNum = 1; })}, true},
        {"other PacketCount", {three[0], second([](auto& h) { h.PacketCount = 9; })}, true},
        {"other TotalPayloadSize", {three[0], second([](auto& h) { h.TotalPayloadSize = 149; })}, true},
        {"PacketPayloadSize disagrees mid-request", {three[0], wrongPiece}, true},
        {"too short mid-request", {three[0], Bytes(three[1].begin(), three[1].begin() + 20)}, true},
        {"announced 19", {TwainPacket(PacketFields(4, 8, 2, 1, 19), Bytes(19, 0))}, true},
        {"announced 20", {TwainPacket(PacketFields(4, 8, 2, 1, 20), Bytes(20, 0))}, false},
        {"announced 20, gathered too little", {TwainPacket(PacketFields(4, 8, 1, 1, 20), Bytes(20, 0))}, true},
        {"PacketCount 0", {TwainPacket(PacketFields(4, 8, 0, 1, 60), Request(60, 4, 8))}, true},
        {"a response, not a request", TwainPackets(Request(60, 4, 8, PA_RESPONSE), 2018, 4, 8), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& p : c.packets) host.Deliver(p);
        EXPECT_EQ(ReassemblerIdle(), c.idle);
        EXPECT_TRUE(ReassemblerIdle()) << "the bind probe gives up any half request";
    }
}

TEST_F(Reassembly, BindInTheMiddleDropsTheRequestAndItsRest) {
    const std::vector<Bytes> packets = TwainPackets(Request(150, 4, 8), 50, 4, 8);
    host.Deliver(packets[0]);
    EXPECT_FALSE(ReassemblerIdle()) << "the bind packet is dropped";
    // The rest of the given-up request fails one by one, leaving it idle.
    host.Deliver(packets[1]);
    EXPECT_TRUE(ReassemblerIdle());
    host.Deliver(packets[2]);
    EXPECT_TRUE(ReassemblerIdle());
    // A new first packet starts again.
    host.Deliver(packets[0]);
    host.Deliver(packets[1]);
    EXPECT_FALSE(ReassemblerIdle());
}

TEST_F(Reassembly, CloseGivesUpAHalfRequest) {
    const std::vector<Bytes> packets = TwainPackets(Request(150, 4, 8), 50, 4, 8);
    host.Deliver(packets[0]);
    ASSERT_EQ(host.Close(), HOST_STATUS_OK);
    ASSERT_EQ(host.Open(), HOST_STATUS_OK);
    host.Deliver(packets[1]);
    EXPECT_TRUE(ReassemblerIdle());
}

}  // namespace
}  // namespace orvan::test
