// A whole session's trace, decoded by the driver's message-format table:
// the same lines on every platform (on win32 the events are taken at the
// DLL's own ETW imports, and what the ETW capture saw decodes alike). Only
// the host's thread traces here (the proxy never registers), so the order
// is fixed.
#include <cstdio>
#include <string>
#include <vector>

#include "simulator/trace_controller.h"
#include "integration/support/proxy_fixture.h"
#include "integration/support/trace_capture.h"

#if defined(_WIN32)
#include "support/etw_capture.h"
#include "twain/twain_values.h"
#endif

namespace orvan::test {
namespace {

using host::CapturedEvent;

class TraceSession : public ProxyHost {
protected:
    void SetUp() override {
        routeTracing_ = true;
        capture_.Start(0xB, 12);
    }
    void TearDown() override {
        ProxyHost::TearDown();
        capture_.Stop();
    }

    TraceCapture capture_;
};

std::vector<std::string> Lines(const std::vector<CapturedEvent>& events) {
    std::vector<std::string> lines;
    for (const CapturedEvent& e : events) lines.push_back(host::DecodeEvent(e));
    return lines;
}

TEST_F(TraceSession, DecodesToTheSameLinesOnEveryPlatform) {
#if defined(_WIN32)
    EtwCaptureTake();
#endif
    Start();
    const std::uint32_t sub = 0x1234;
    ProxyEnv("ORVAN_PROXY_REGISTER_NEVER", "1");
    Send(OpenDsmRequest(sub, NextSeq()));
    ClearProxyEnv();
    SendGranted(StatusRequest(sub, NextSeq()));
    Send(CloseDsmRequest(sub, NextSeq()));
    Stop();

    const std::vector<CapturedEvent> events = capture_.Take();
    char context[16];
    std::snprintf(context, sizeof context, "0x%x",
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&host().context())));
    const std::string c = context;
    const std::vector<std::string> expected = {
        "core 10 info DriverOpen: trace provider registered",
        "core 11 info DriverOpen: channel query (QELTWN )",
        "core 13 info DriverOpen: hook set (channel 3, context " + c + ", status 0)",
        "core 15 info DriverOpen: channel flags set (channel 3, context " + c + ", status 0)",
        "core 17 entryexit DriverOpen: done",
        // The bind request and its response, then the commit.
        "core 23 entryexit ArrivalHook: entry",
        "core 24 entryexit ArrivalHook: exit",
        "core 25 info WritePacket: VirtualWrite result 0",
        "core 23 entryexit ArrivalHook: entry",
        "core 24 entryexit ArrivalHook: exit",
        // MSG_OPENDSM starts the proxy.
        "core 23 entryexit ArrivalHook: entry",
        "proxy 16 entryexit SendRequestToProxyApp: entry",
        "proxy 21 info Initial_OPENDSM: processing MSG_OPENDSM",
        "proxy 22 info Initial_OPENDSM: creating a proxy for subchannel 0x1234",
        "proxy 30 entryexit SendPayloadToProxyApp: entry",
        "proxy 32 info SendPayloadToProxyApp: first message held (type 0x1)",
        "proxy 26 info Initial_OPENDSM: proxy started for subchannel 0x1234",
        "proxy 17 info SendRequestToProxyApp: MSG_OPENDSM handled",
        "core 24 entryexit ArrivalHook: exit",
        // A request held for the access decision, then granted.
        "core 23 entryexit ArrivalHook: entry",
        "proxy 16 entryexit SendRequestToProxyApp: entry",
        "proxy 19 info SendRequestToProxyApp: request held for the access decision",
        "core 24 entryexit ArrivalHook: exit",
        "proxy 38 info ReleaseCachedCommand: access granted",
        "proxy 30 entryexit SendPayloadToProxyApp: entry",
        "proxy 33 info SendPayloadToProxyApp: message held behind others",
        "proxy 39 info ReleaseCachedCommand: forwarded to the proxy",
        // MSG_CLOSEDSM, then DriverClose, which unregisters first.
        "core 23 entryexit ArrivalHook: entry",
        "proxy 16 entryexit SendRequestToProxyApp: entry",
        "proxy 27 entryexit Final_CLOSEDSM: processing MSG_CLOSEDSM",
        "proxy 29 info Final_CLOSEDSM: forwarding to the proxy",
        "proxy 18 info SendRequestToProxyApp: MSG_CLOSEDSM handled",
        "core 24 entryexit ArrivalHook: exit",
        "core 18 entryexit DriverClose: entry",
    };
    const std::vector<std::string> lines = Lines(events);
    EXPECT_EQ(lines, expected);

#if defined(_WIN32)
    // Each event the service received is one that TraceEvent was called
    // with, in the same order.
    const EtwCalls calls = EtwCaptureTake();
    std::vector<std::string> raw;
    for (const EtwEvent& e : calls.Events) {
        CapturedEvent copy;
        copy.Logger = e.Logger;
        copy.Record = e.Record;
        copy.MessageGuid = e.Guid;
        copy.Data = e.Data;
        raw.push_back(host::DecodeEvent(copy));
    }
    EXPECT_EQ(raw, lines);
#endif
}

}  // namespace
}  // namespace orvan::test
