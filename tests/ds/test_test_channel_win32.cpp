// The tests' transport itself: the tests' wtsapi32.dll and orvan-sim
// --bridge carry the channel "QELTWN " to the real driver, and reads come in
// static-channel chunks.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <vector>

#include "bridge_fixture.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"
#include "server/static_channel.h"
#include "simulator/server_channel.h"
#include "twain/twain_values.h"

namespace {

using namespace orvan;
using Bytes = std::vector<std::uint8_t>;

char kName[] = "QELTWN ";

// The next whole packet, joined from reads with a chunk header each; empty
// when none comes within the time. *chunks counts the reads it took.
Bytes ReadPacket(HANDLE channel, DWORD timeoutMs, int* chunks = nullptr) {
    Bytes packet;
    server::StaticChannelJoiner joiner([&](const std::uint8_t* p, std::uint32_t n) { packet.assign(p, p + n); });
    std::uint8_t buffer[1600 + 8];
    const DWORD until = GetTickCount() + timeoutMs;
    int n = 0;
    while (static_cast<LONG>(until - GetTickCount()) > 0) {
        ULONG got = 0;
        if (!WTSVirtualChannelRead(channel, 100, reinterpret_cast<PCHAR>(buffer), sizeof buffer, &got)) return {};
        if (got == 0) continue;
        ++n;
        EXPECT_TRUE(joiner.Read(buffer, got)) << "a read the joiner refused";
        if (!packet.empty()) {
            if (chunks) *chunks = n;
            return packet;
        }
    }
    return {};
}

bool Write(HANDLE channel, const Bytes& packet) {
    ULONG written = 0;
    return WTSVirtualChannelWrite(channel, reinterpret_cast<PCHAR>(const_cast<std::uint8_t*>(packet.data())),
                                  static_cast<ULONG>(packet.size()), &written) &&
           written == packet.size();
}

class TestChannel : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bridge.Start("channel", "--packet-size 4000", &error)) << error;
    }
    dstest::Bridge bridge;
};

TEST_F(TestChannel, BindsAndCarriesARequestAndItsAnswerInChunks) {
    HANDLE ch = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, kName, 0);
    ASSERT_NE(ch, nullptr) << GetLastError();
    server::Capabilities caps;
    ASSERT_TRUE(Write(ch, server::BuildBindPacket(BIND_REQUEST, caps)));
    int chunks = 0;
    const Bytes response = ReadPacket(ch, 10000, &chunks);
    ASSERT_EQ(response.size(), 40u);
    EXPECT_EQ(LoadU16(&response[2]), BIND_RESPONSE);
    EXPECT_EQ(chunks, 1);
    ASSERT_TRUE(Write(ch, server::BuildBindPacket(BIND_COMMIT, caps)));

    const Bytes open = host::BuildRequest(7, 1, twain::DG_CONTROL, twain::DAT_PARENT, twain::MSG_OPENDSM, Bytes(4));
    for (const Bytes& p : host::CutIntoPackets(open, 2000)) ASSERT_TRUE(Write(ch, p));
    const Bytes answer = ReadPacket(ch, 30000);
    ASSERT_GE(answer.size(), 26u + PAYLOAD_HEAD_SIZE);
    EXPECT_EQ(LoadU16(&answer[2]), TWAIN_RESPONSE);
    EXPECT_EQ(LoadU32(&answer[4]), 7u) << "its Subchannel";
    EXPECT_EQ(PayloadReturnCode(answer.data() + 26), twain::TWRC_SUCCESS);

    // A packet longer than one chunk comes in several: the identities of
    // the client's sources, one answer of a few hundred bytes a source, in
    // packets up to the host's 4000 bytes.
    const Bytes first = host::BuildRequest(7, 2, twain::DG_CONTROL, twain::DAT_IDENTITY, twain::MSG_GETFIRST, Bytes(156));
    for (const Bytes& p : host::CutIntoPackets(first, 2000)) ASSERT_TRUE(Write(ch, p));
    const Bytes identity = ReadPacket(ch, 30000, &chunks);
    ASSERT_FALSE(identity.empty());
    EXPECT_EQ(LoadU16(&identity[0]), identity.size());
    EXPECT_EQ(chunks, static_cast<int>((identity.size() + 1599) / 1600));
    EXPECT_TRUE(WTSVirtualChannelClose(ch));
}

TEST_F(TestChannel, WithoutABridgeTheOpenFailsAndAClosedBridgeFailsTheRead) {
    HANDLE ch = WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, kName);
    ASSERT_NE(ch, nullptr);
    bridge.Stop();
    std::uint8_t buffer[1608];
    ULONG got = 0;
    BOOL ok = TRUE;
    for (int i = 0; i < 50 && ok; ++i) ok = WTSVirtualChannelRead(ch, 100, reinterpret_cast<PCHAR>(buffer), sizeof buffer, &got);
    EXPECT_FALSE(ok) << "a read on a channel whose far end has gone fails";
    WTSVirtualChannelClose(ch);
    EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, kName), nullptr);
    char other[] = "OTHER  ";
    std::string error;
    ASSERT_TRUE(bridge.Start("channel2", "", &error)) << error;
    EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, other), nullptr);
}

}  // namespace
