// The plug-in inside a stand-in for a remote-desktop client (Remote Desktop
// Connection's side of the interface on Windows, under wine; the same and
// FreeRDP's extended entry on Linux), with the real driver and proxies
// behind it and the simulator's server half in front: whole pages, the
// server's messages in 1600-byte chunks, bad chunk sequences, the access
// setting, and a disconnection in the middle of a page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_stand_in.h"
#include "protocol/byte_order.h"
#include "protocol/twain_message.h"
#include "rdp/channel_api.h"
#include "simulator/library_loader.h"
#include "simulator/page_checker.h"
#include "simulator/proxy_settings.h"
#include "simulator/scan_session.h"
#include "simulator/server_channel.h"

using namespace orvan;
using namespace orvan::host;
using namespace orvan::rdptest;

namespace {

constexpr auto kGuard = std::chrono::minutes(2);

std::string ReadFile(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

struct Mode {
    const char* name;
    bool extended;
};

class PluginStandIn : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string safe;
        for (char c : name) safe += (c == '/' ? '_' : c);
        base_ = ProgramFolder() + "plugin-stand-in-" + safe;
        logPath_ = base_ + ".log";
        std::remove(logPath_.c_str());
        SetEnvironment("ORVAN_RDP_LOG", logPath_.c_str());
        SetAccess("allow");
    }
    void TearDown() override {
        SetEnvironment("ORVAN_RDP_CONFIG", nullptr);
        SetEnvironment("ORVAN_RDP_LOG", nullptr);
    }
    void SetAccess(const char* access, const std::string& more = {}) {
        const std::string conf = base_ + ".conf";
        std::FILE* f = std::fopen(conf.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "access = %s\n%s", access, more.c_str());
        std::fclose(f);
        SetEnvironment("ORVAN_RDP_CONFIG", conf.c_str());
    }
    void LoadAndConnect(ClientStandIn& client) {
        std::string error;
        ASSERT_TRUE(client.Load(ClientStandIn::PluginPath(), GetParam().extended, &error)) << error;
        client.Connect();
    }
    std::string Log() const { return ReadFile(logPath_); }

    static ScanOptions Pages(std::uint32_t pages, bool memory) {
        ScanOptions o;
        o.pages = pages;
        o.dpi = 75;
        o.memoryTransfer = memory;
        o.writeFiles = false;
        return o;
    }

    // Plays the sessions to their end; stop, when given, ends the run early.
    bool Run(ServerChannel& server, std::vector<std::unique_ptr<ScanSession>>& sessions, PageChecker& checker,
             const std::function<bool()>& stop = {}) {
        for (auto& s : sessions) s->Start();
        const auto until = std::chrono::steady_clock::now() + kGuard;
        for (;;) {
            bool done = true;
            for (auto& s : sessions) done = done && s->Done();
            if (done) return true;
            if (stop && stop()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            server.Poll();
            checker.DeliverFinished();
            while (server.HasMessage()) {
                ReceivedMessage m = server.TakeMessage();
                if (m.payload.size() < PAYLOAD_HEAD_SIZE) continue;
                const std::uint32_t sub = PayloadSubchannel(m.payload.data());
                for (auto& s : sessions)
                    if (sub == s->subchannel()) s->OnMessage(std::move(m));
            }
        }
    }

    bool Bind(ServerChannel& server) {
        Capabilities requested, offered;
        // A guard only: under wine the first window look-up of a prefix may start its desktop.
        return server.Bind(requested, &offered, 60000000);
    }

    std::string base_, logPath_;
    SessionEvents events_;
};

// Whole pages, natively and in memory strips, with requests cut into pieces
// larger than a chunk so that the plug-in joins every one; its writes are
// within the size it chose, and all of them complete.
TEST_P(PluginStandIn, PagesArriveWholeThroughTheClientsChunks) {
    struct Case {
        const char* name;
        bool memory;
        std::uint32_t requestPiece;
    } cases[] = {{"native, one chunk a request", false, 1000}, {"memory, requests over chunks", true, 6000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientStandIn client;
        LoadAndConnect(client);
        EXPECT_NE(client.channelOptions() & rdp::CHANNEL_OPTION_INITIALIZED, 0u);
        ServerChannel server(client, c.requestPiece);
        ASSERT_TRUE(Bind(server));
        PageChecker checker(1);
        std::vector<std::unique_ptr<ScanSession>> sessions;
        sessions.push_back(std::make_unique<ScanSession>(7, Pages(2, c.memory), server, events_, &checker));
        ASSERT_TRUE(Run(server, sessions, checker)) << sessions[0]->WaitingFor();
        const ScanSession& s = *sessions[0];
        EXPECT_FALSE(s.Failed()) << s.error();
        ASSERT_EQ(s.pages().size(), 2u);
        for (const PageResult& p : s.pages()) EXPECT_TRUE(p.digestOk && p.contentOk) << "page " << p.page;
        EXPECT_EQ(server.stats().malformed, 0u);
        EXPECT_GT(client.writes(), 0u);
        EXPECT_LE(client.largestWrite(), 32768u);
        client.Terminate();
        EXPECT_EQ(client.misuse(), "");
        const std::string log = Log();
        EXPECT_NE(log.find("driver open"), std::string::npos) << log;
        EXPECT_NE(log.find("driver closed"), std::string::npos) << log;
    }
}

// Chunk sequences a client must never send, each dropped with its reason;
// the joiner starts again at the next first chunk, and the channel binds.
TEST_P(PluginStandIn, BadChunkSequencesAreDroppedAndTheChannelStillBinds) {
    ClientStandIn client;
    LoadAndConnect(client);
    const std::uint8_t bytes[64] = {};
    using namespace rdp;
    client.DeliverChunk(bytes, 10, 20, CHANNEL_FLAG_LAST);                      // no first
    client.DeliverChunk(bytes, 30, 20, CHANNEL_FLAG_FIRST);                     // longer than its total
    client.DeliverChunk(bytes, 10, 20, CHANNEL_FLAG_FIRST);
    client.DeliverChunk(bytes, 5, 20, CHANNEL_FLAG_LAST);                       // ends short
    client.DeliverChunk(bytes, 10, 0x7FFFFFFF, CHANNEL_FLAG_FIRST);             // beyond any message
    client.DeliverChunk(bytes, 10, 20, CHANNEL_FLAG_FIRST);
    client.DeliverChunk(bytes, 10, 24, CHANNEL_FLAG_LAST);                      // a total that changed
    // A whole message that holds no whole packet: length 64 of 8 bytes.
    std::uint8_t shortPacket[8] = {};
    StoreU16(shortPacket, 64);
    client.DeliverChunk(shortPacket, 8, 8, CHANNEL_FLAG_ONLY);
    ServerChannel server(client);
    EXPECT_TRUE(Bind(server));
    client.Terminate();
    const std::string log = Log();
    for (const char* why : {"a chunk without the first of its message", "overruns its message",
                            "the last chunk leaves a message", "largest taken", "announces 24 bytes",
                            "a packet of length 64"})
        EXPECT_NE(log.find(why), std::string::npos) << why << "\n" << log;
}

// The access setting: deny refuses every request without asking anyone.
TEST_P(PluginStandIn, DenyRefusesTheServersRequests) {
    SetAccess("deny");
    ClientStandIn client;
    LoadAndConnect(client);
    ServerChannel server(client);
    ASSERT_TRUE(Bind(server));
    PageChecker checker(0);
    std::vector<std::unique_ptr<ScanSession>> sessions;
    sessions.push_back(std::make_unique<ScanSession>(9, Pages(1, false), server, events_, &checker));
    ASSERT_TRUE(Run(server, sessions, checker)) << sessions[0]->WaitingFor();
    EXPECT_GT(sessions[0]->refused(), 0u);
    EXPECT_TRUE(sessions[0]->pages().empty());
    client.Terminate();
    EXPECT_NE(Log().find("denied by the access setting"), std::string::npos) << Log();
}

// Without its driver the plug-in still declares the channel, so that the
// client connects, and drops what the server sends, said once in its log.
TEST_P(PluginStandIn, WithoutItsDriverTheChannelStaysUnused) {
    SetAccess("allow", "driver = " + base_ + "-missing-driver\n");
    ClientStandIn client;
    LoadAndConnect(client);
    ServerChannel server(client);
    Capabilities requested, offered;
    EXPECT_FALSE(server.Bind(requested, &offered, 200000));
    EXPECT_FALSE(server.Bind(requested, &offered, 200000));
    EXPECT_EQ(client.writes(), 0u);
    client.Terminate();
    EXPECT_EQ(client.misuse(), "");
    const std::string log = Log();
    EXPECT_NE(log.find("cannot load the driver"), std::string::npos) << log;
    const std::string dropped = "no driver open to take it";
    const std::size_t first = log.find(dropped);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(dropped, first + 1), std::string::npos) << log;
}

// The connection goes in the middle of a page: what the client still held
// comes back cancelled, the driver closes, and the plug-in goes at
// TERMINATED with nothing left in the client's hands.
TEST_P(PluginStandIn, ADisconnectionInTheMiddleOfAPageClosesTheDriver) {
    ClientStandIn client;
    LoadAndConnect(client);
    ServerChannel server(client);
    ASSERT_TRUE(Bind(server));
    PageChecker checker(0);
    ScanOptions o = Pages(1, false);
    o.dpi = 300;
    std::vector<std::unique_ptr<ScanSession>> sessions;
    sessions.push_back(std::make_unique<ScanSession>(11, o, server, events_, &checker));
    // A 300 dpi colour page is about 25 MiB: cut at a fifth of it.
    ASSERT_TRUE(Run(server, sessions, checker, [&] { return server.stats().bytesReceived > (5u << 20); }));
    ASSERT_TRUE(sessions[0]->pages().empty());
    client.Disconnect();
    EXPECT_EQ(client.misuse(), "");
    client.Terminate();
    const std::string log = Log();
    EXPECT_NE(log.find("driver closed"), std::string::npos) << log;
    EXPECT_NE(log.find("channel closed"), std::string::npos) << log;
}

// Two connections of one process, as a client with several windows holds
// them: each its own driver instance, sessions and proxies, closed in
// either order.
TEST_P(PluginStandIn, TwoConnectionsDoNotMeet) {
    if (!GetParam().extended) GTEST_SKIP() << "one connection a process with the classic entry";
    for (bool firstClosesFirst : {true, false}) {
        SCOPED_TRACE(firstClosesFirst ? "first closes first" : "second closes first");
        auto a = std::make_unique<ClientStandIn>();
        auto b = std::make_unique<ClientStandIn>();
        LoadAndConnect(*a);
        LoadAndConnect(*b);
        ServerChannel serverA(*a), serverB(*b);
        ASSERT_TRUE(Bind(serverA));
        ASSERT_TRUE(Bind(serverB));
        PageChecker checker(0);
        // The same Subchannel on both: only the connection tells them apart.
        std::vector<std::unique_ptr<ScanSession>> sa, sb;
        sa.push_back(std::make_unique<ScanSession>(5, Pages(1, false), serverA, events_, &checker));
        ScanOptions ob = Pages(1, true);
        ob.seed = 0x1234;
        sb.push_back(std::make_unique<ScanSession>(5, ob, serverB, events_, &checker));
        for (auto& s : sa) s->Start();
        ASSERT_TRUE(Run(serverB, sb, checker));
        ASSERT_TRUE(Run(serverA, sa, checker));
        for (auto* s : {sa[0].get(), sb[0].get()}) {
            ASSERT_EQ(s->pages().size(), 1u);
            EXPECT_TRUE(s->pages()[0].digestOk && s->pages()[0].contentOk);
        }
        if (firstClosesFirst) {
            a->Terminate();
            b->Terminate();
        } else {
            b->Terminate();
            a->Terminate();
        }
        EXPECT_EQ(a->misuse(), "");
        EXPECT_EQ(b->misuse(), "");
    }
}

const Mode kModes[] = {
    {"classic", false},
#if !defined(_WIN32)
    {"extended", true},
#endif
};
INSTANTIATE_TEST_SUITE_P(Entries, PluginStandIn, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
