// Two connections in one host process: two host engines load the one driver
// module and open it with their own contexts. Each gets its own bind, its
// own sessions and proxies (the same Subchannel on both is two sessions),
// its own answers, and either can close first while the other goes on.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "driver/core/host_interface.h"
#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

// Only there to turn a lost message into a failure.
constexpr std::chrono::seconds kGuard{60};

struct Connection {
    std::unique_ptr<host::HostEngine> host;
    std::unique_ptr<host::ServerChannel> server;
    host::Capabilities committed, offered;
    std::uint32_t seq = 0;
    bool open = false;

    void Start(std::uint32_t channel, const host::Capabilities& commit) {
        host::HostConfig config;
        config.channel = static_cast<std::uint16_t>(channel);
        host = std::make_unique<host::HostEngine>(config);
        std::string error;
        ASSERT_TRUE(host->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
        ASSERT_EQ(host->Open(), HOST_STATUS_OK);
        open = true;
        server = std::make_unique<host::ServerChannel>(*host);
        ASSERT_TRUE(server->Bind({}, &offered));
        committed = commit;
        host->Deliver(host::BuildBindPacket(BIND_COMMIT, committed));
    }

    // Every message that comes within a short while, for sub.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> got;
        while (server->Poll() == HOST_STATUS_OK) {}
        while (server->HasMessage()) got.push_back(server->TakeMessage().payload);
        return got;
    }

    std::optional<Bytes> Ask(const Bytes& request, std::vector<Bytes>* others = nullptr) {
        server->SendRequest(request);
        if (!IsTriplet(request.data(), DG_CONTROL, DAT_PARENT, MSG_OPENDSM) &&
            !IsTriplet(request.data(), DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM))
            host->Decide(ACCESS_GRANTED);
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < until) {
            for (Bytes& m : Drain()) {
                if (PayloadSeqNum(m.data()) == PayloadSeqNum(request.data()) &&
                    PayloadMessageType(m.data()) == PA_RESPONSE)
                    return m;
                if (others) others->push_back(std::move(m));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no answer to seq " << PayloadSeqNum(request.data());
        return std::nullopt;
    }

    void Close() {
        if (!open) return;
        open = false;
        EXPECT_EQ(host->Close(), HOST_STATUS_OK);
    }
    ~Connection() { Close(); }
};

host::Capabilities Caps(std::uint32_t cap1, std::uint16_t level) {
    host::Capabilities c;
    c.cap1 = cap1;
    c.compressionLevel = level;
    return c;
}

class TwoConnections : public ::testing::TestWithParam<bool> {};

// The same Subchannel on both connections: two proxies, each with its own
// connection's capability message, state and answers; none of one
// connection's messages reaches the other; then one closes (the first or
// the second, by the parameter) and the other's session goes on.
TEST_P(TwoConnections, AreIndependentAndCloseInEitherOrder) {
    const bool firstClosesFirst = GetParam();
    Connection a, b;
    a.Start(3, Caps(0x0A0A, 1));
    b.Start(5, Caps(0x0B0B, 2));
    ASSERT_TRUE(a.open && b.open);
    const std::uint32_t sub = 7;

    const Bytes openA = OpenDsmRequest(sub, 100);
    const Bytes openB = OpenDsmRequest(sub, 200);
    std::vector<Bytes> strayA, strayB;
    auto answerA = a.Ask(openA, &strayA);
    auto answerB = b.Ask(openB, &strayB);
    ASSERT_TRUE(answerA && answerB);
    ASSERT_GE(answerA->size(), PAYLOAD_HEAD_SIZE);
    ASSERT_GE(answerB->size(), PAYLOAD_HEAD_SIZE);
    ASSERT_EQ(answerA->size(), PARENT_ANSWER_SIZE);
    ASSERT_EQ(answerB->size(), PARENT_ANSWER_SIZE);
    // Each proxy was handed its own connection's bind: the committed set
    // and the offer.
    const auto sets = [](const Bytes& answer) {
        return Bytes(answer.begin() + OFF_PARENT_CAPS, answer.begin() + OFF_PARENT_CAPS + 16);
    };
    const auto bound = [](const Connection& c) {
        const Bytes all = CapabilitySets(c.committed, c.offered, {});
        return Bytes(all.begin(), all.begin() + 16);
    };
    EXPECT_EQ(sets(*answerA), bound(a));
    EXPECT_EQ(sets(*answerB), bound(b));

    // A source opened on A's session shows in A's proxy only.
    auto opened = a.Ask(IdentityRequest(sub, 102, MSG_OPENDS, 0), &strayA);
    ASSERT_TRUE(opened);
    EXPECT_EQ(AnswerState(opened->data()), STATE_DS_OPEN);
    auto statusA = a.Ask(StatusRequest(sub, 103), &strayA);
    auto statusB = b.Ask(StatusRequest(sub, 201), &strayB);
    ASSERT_TRUE(statusA && statusB);
    EXPECT_EQ(AnswerState(statusA->data()), STATE_DS_OPEN);
    EXPECT_EQ(AnswerState(statusB->data()), STATE_DSM_OPEN) << "B's session has a proxy of its own";
    for (const Bytes& m : strayA) EXPECT_LT(PayloadSeqNum(m.data()), 200u) << "a message of B's reached A";
    for (const Bytes& m : strayB) EXPECT_GE(PayloadSeqNum(m.data()), 200u) << "a message of A's reached B";

    Connection& closing = firstClosesFirst ? a : b;
    Connection& staying = firstClosesFirst ? b : a;
    const std::uint32_t base = firstClosesFirst ? 300 : 400;
    closing.Close();
    // The one left still has its proxy and its access decisions.
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto s = staying.Ask(StatusRequest(sub, base + i));
        ASSERT_TRUE(s);
        EXPECT_EQ(PayloadReturnCode(s->data()), TWRC_SUCCESS);
    }
    // And a new session there starts a proxy of its own.
    auto another = staying.Ask(OpenDsmRequest(sub + 1, base + 10));
    ASSERT_TRUE(another);
    EXPECT_EQ(PayloadReturnCode(another->data()), TWRC_SUCCESS);
    auto closed = staying.Ask(CloseDsmRequest(sub + 1, base + 11));
    ASSERT_TRUE(closed);
    EXPECT_EQ(PayloadReturnCode(closed->data()), TWRC_SUCCESS);
    staying.Close();
}

INSTANTIATE_TEST_SUITE_P(Order, TwoConnections, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "FirstClosesFirst" : "SecondClosesFirst";
                         });

}  // namespace
}  // namespace orvan::test
