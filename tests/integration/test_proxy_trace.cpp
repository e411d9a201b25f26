// Proxy management's trace events with real proxies, through the host
// program's trace controller: the steps of the host's thread in their order
// and with their values, those of the reader threads, and DriverClose's.
#include <chrono>
#include <set>
#include <thread>

#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"
#include "driver/trace/proxy_points.h"
#include "simulator/trace_controller.h"
#include "integration/support/proxy_fixture.h"
#include "integration/support/trace_capture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;
namespace tp = trace_proxy;
using host::CapturedEvent;

class ProxyTrace : public ProxyHost {
protected:
    void SetUp() override {
        routeTracing_ = true;
        capture_.Start(0xFFF, 255);
    }
    void TearDown() override {
        ProxyHost::TearDown();
        capture_.Stop();
        Take();
    }

    // Proxy management's events since the last call, each checked against
    // the driver's message table.
    std::vector<CapturedEvent> Take() {
        std::vector<CapturedEvent> all = capture_.Take();
        std::vector<CapturedEvent> out;
        for (CapturedEvent& e : all) {
            if (!(e.MessageGuid == trace::kProxyMessageGuid)) continue;
            SCOPED_TRACE(host::DecodeEvent(e));
            const trace::MessageFormat* f = trace::FindMessageFormat(trace::Component::Proxy, e.Number());
            EXPECT_NE(f, nullptr);
            if (f) {
                EXPECT_EQ(e.ArgCount(), f->ArgCount);
            }
            EXPECT_EQ(host::DecodeEvent(e).find("do not match"), std::string::npos);
            out.push_back(std::move(e));
        }
        return out;
    }

    // Collects events until one with this number has come (polling the
    // channel meanwhile); they are all given back.
    std::vector<CapturedEvent> TakeUntil(std::uint16_t number) {
        std::vector<CapturedEvent> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            for (CapturedEvent& e : Take()) out.push_back(std::move(e));
            for (const CapturedEvent& e : out)
                if (e.Number() == number) return out;
            if (std::chrono::steady_clock::now() > until) break;
            PollAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no event " << number;
        return out;
    }

    TraceCapture capture_;
};

struct Expected {
    std::uint16_t number;
    std::vector<std::uint32_t> args;
};

void ExpectEvents(const std::vector<CapturedEvent>& events, const std::vector<Expected>& expected) {
    std::vector<std::uint16_t> got, want;
    for (const CapturedEvent& e : events) got.push_back(e.Number());
    for (const Expected& x : expected) want.push_back(x.number);
    ASSERT_EQ(got, want);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(host::DecodeEvent(events[i]));
        ASSERT_EQ(events[i].ArgCount(), expected[i].args.size());
        for (std::size_t a = 0; a < expected[i].args.size(); ++a) EXPECT_EQ(events[i].U32(a), expected[i].args[a]);
    }
}

// Only the events with these numbers, in their order.
std::vector<CapturedEvent> Only(const std::vector<CapturedEvent>& events, const std::set<std::uint16_t>& numbers) {
    std::vector<CapturedEvent> out;
    for (const CapturedEvent& e : events)
        if (numbers.count(e.Number())) out.push_back(e);
    return out;
}

// A proxy that never registers leaves the host's thread the only one that
// traces, so every step shows in its order.
TEST_F(ProxyTrace, TheHostThreadsStepsInOrder) {
    Start();
    Take();
    const std::uint32_t sub = 0x1234;
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    Send(OpenDsmRequest(sub, NextSeq()));
    ClearProxyEnv();
    ExpectEvents(Take(), {{tp::ROUTE_ENTRY, {}},
                          {tp::OPEN_PROCESSING, {}},
                          {tp::OPEN_CREATING, {sub}},
                          {tp::PAYLOAD_ENTRY, {}},
                          {tp::PAYLOAD_FIRST_HELD, {PA_REQUEST}},
                          {tp::OPEN_CREATED, {sub}},
                          {tp::ROUTE_OPENDSM, {}}});

    SendGranted(StatusRequest(sub, NextSeq()));
    ExpectEvents(Take(), {{tp::ROUTE_ENTRY, {}},
                          {tp::ROUTE_CACHED, {}},
                          {tp::RELEASE_GRANTED, {}},
                          {tp::PAYLOAD_ENTRY, {}},
                          {tp::PAYLOAD_HELD, {}},
                          {tp::RELEASE_FORWARDED, {}}});

    // 2100 bytes: two packets of the default host.
    Send(host::BuildRequest(sub, NextSeq(), DG_CONTROL, DAT_STATUS, MSG_GET, Bytes(2100 - 54, 0)));
    Decide(ACCESS_REFUSED);
    ExpectEvents(Take(), {{tp::ROUTE_ENTRY, {}},
                          {tp::ROUTE_CACHED, {}},
                          {tp::BACK_TO_QUEUE_ENTRY, {}},
                          {tp::BACK_TO_QUEUE_HEADER_SIZE, {26}},
                          {tp::BACK_TO_QUEUE_PACKET, {2018, 2044}},
                          {tp::BACK_TO_QUEUE_SUCCESS, {}},
                          {tp::RELEASE_REFUSED, {}}});

    Send(OpenDsmRequest(sub, NextSeq()));
    ExpectEvents(Take(), {{tp::ROUTE_ENTRY, {}},
                          {tp::OPEN_PROCESSING, {}},
                          {tp::PAYLOAD_ENTRY, {}},
                          {tp::PAYLOAD_HELD, {}},
                          {tp::ROUTE_OPENDSM, {}}});
    for (int i = 0; i < 2; ++i) {
        Send(CloseDsmRequest(sub, NextSeq()));
        ExpectEvents(
            Take(),
            {{tp::ROUTE_ENTRY, {}}, {tp::CLOSE_PROCESSING, {}}, {tp::CLOSE_FORWARDING, {}}, {tp::ROUTE_CLOSEDSM, {}}});
    }
    Send(CloseDsmRequest(sub, NextSeq()));
    ExpectEvents(
        Take(),
        {{tp::ROUTE_ENTRY, {}}, {tp::CLOSE_PROCESSING, {}}, {tp::CLOSE_NOT_FOUND, {}}, {tp::ROUTE_CLOSEDSM, {}}});
    SendGranted(StatusRequest(sub, NextSeq()));
    ExpectEvents(
        Take(), {{tp::ROUTE_ENTRY, {}}, {tp::ROUTE_CACHED, {}}, {tp::RELEASE_GRANTED, {}}, {tp::RELEASE_NO_PROXY, {}}});
    Decide(ACCESS_GRANTED);
    EXPECT_TRUE(Take().empty()) << "nothing was cached";
    // DriverClose unregisters the provider before it stops the proxies.
    Stop();
    EXPECT_TRUE(Take().empty());
}

// Registrations trace on their reader threads: the announced Subchannel,
// one comparison per record in list order, and the outcome.
TEST_F(ProxyTrace, RegistrationsTraceTheirComparisons) {
    Start();
    const std::set<std::uint16_t> reader = {tp::REGISTER_ENTRY, tp::REGISTER_COMPARE, tp::REGISTER_DONE,
                                            tp::REGISTER_FAILED, tp::CAPABILITY_ENTRY};
    OpenSession(0xA);
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    Send(OpenDsmRequest(0xB, NextSeq()));
    ClearProxyEnv();
    Take();

    ProxyEnv("ORVAN_PROXY_REGISTER_AS", "0x777");
    Send(OpenDsmRequest(0xC, NextSeq()));
    ClearProxyEnv();
    ExpectEvents(Only(TakeUntil(tp::REGISTER_FAILED), reader), {{tp::REGISTER_ENTRY, {0x777}},
                                                                {tp::REGISTER_COMPARE, {0xA}},
                                                                {tp::REGISTER_COMPARE, {0xB}},
                                                                {tp::REGISTER_COMPARE, {0xC}},
                                                                {tp::REGISTER_FAILED, {}}});

    // A proxy of a Subchannel that is in the list, announcing it from the
    // wrong channel, is refused after the comparison that found it.
    ProxyEnv("ORVAN_PROXY_REGISTER_AS", "0xA");
    Send(OpenDsmRequest(0xE, NextSeq()));
    ClearProxyEnv();
    ExpectEvents(Only(TakeUntil(tp::REGISTER_FAILED), reader),
                 {{tp::REGISTER_ENTRY, {0xA}}, {tp::REGISTER_COMPARE, {0xA}}, {tp::REGISTER_FAILED, {}}});

    OpenSession(0xD);
    const std::vector<CapturedEvent> opened = Take();
    ExpectEvents(Only(opened, reader), {{tp::REGISTER_ENTRY, {0xD}},
                                        {tp::REGISTER_COMPARE, {0xA}},
                                        {tp::REGISTER_COMPARE, {0xB}},
                                        {tp::REGISTER_COMPARE, {0xC}},
                                        {tp::REGISTER_COMPARE, {0xE}},
                                        {tp::REGISTER_COMPARE, {0xD}},
                                        {tp::CAPABILITY_ENTRY, {0xD}},
                                        {tp::REGISTER_DONE, {}}});
    // The open held, then the capability message and the open written.
    EXPECT_EQ(Only(opened, {tp::PAYLOAD_ENTRY}).size(), 3u);

    // DriverClose unregisters the provider before it stops the proxies.
    auto closed = Ask(CloseDsmRequest(0xA, NextSeq()));
    ASSERT_TRUE(closed);
    Take();
    Stop();
    EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace orvan::test
