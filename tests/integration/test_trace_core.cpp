// The driver core's trace events, from the driver loaded through Load and
// enabled by the host program's trace controller (on win32 reached through
// the driver's own ETW imports, see support/trace_routing.h). The driver is opened once
// for the whole program (the provider registers once per process) and never
// closed before the end: the close is test_trace_close's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/trace/core_points.h"
#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"
#include "simulator/host_engine.h"
#include "simulator/trace_controller.h"
#include "integration/support/trace_routing.h"
#include "platform/trace_enable_context.h"

using namespace orvan;
using namespace orvan::host;
namespace tc = orvan::trace_core;
using orvan::test::RouteDriverTracing;
using orvan::trace::Class;
using orvan::trace::Component;

namespace {

// Drives the loaded driver through one shared HostEngine and compares the trace events that come
// back by number, order, arguments and decoded text. A sink appends each event to g_events and
// TakeEvents empties that list, so a test makes its calls, takes the events and checks them. The
// suite setup installs the sink, enables tracing, loads the driver and opens it, in that order,
// and keeps the events of that first open apart. SetUp then restores a full enable, clears
// injected failures and drains the list before each test.
constexpr std::uint32_t kAllFlags = 0xFFF;

std::mutex g_lock;
std::vector<CapturedEvent> g_events;

// Swaps the list out under one hold of the lock, so an event is returned by exactly one call and
// the list is left empty. Called with the result ignored, it serves as a drain.
std::vector<CapturedEvent> TakeEvents() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<CapturedEvent> out;
    out.swap(g_events);
    return out;
}

std::vector<std::uint16_t> Numbers(const std::vector<CapturedEvent>& events) {
    std::vector<std::uint16_t> n;
    for (const auto& e : events) n.push_back(e.Number());
    return n;
}

// Keeps the low 32 bits, the width in which the events carry the context address. On a 64-bit host
// 0x7ff612345678 becomes 0x12345678.
std::uint32_t Addr32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The state is static because gtest builds a new fixture object for each test while the driver
// stays open across them. Failures in the suite setup are stored, not asserted, and SetUp reports
// them in each test.
class TraceCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetTraceSink([](const CapturedEvent& e) {
            std::lock_guard<std::mutex> g(g_lock);
            g_events.push_back(e);
        });
        // Enabled before the driver registers: the provider is enabled as it
        // registers, so even DriverOpen's first event is seen.
        TraceEnable(kAllFlags, 255);
        host_ = new HostEngine;
        std::string error;
        loaded_ = host_->LoadDriver(HostEngine::DefaultDriverPath(), &error);
        loaded_ = loaded_ && RouteDriverTracing(&error);
        if (!loaded_) {
            loadError_ = error;
            return;
        }
        openResult_ = host_->Open();
        // Taken now because every SetUp drains g_events; OpenTracesEachStepWithItsValues reads
        // this copy.
        openEvents_ = new std::vector<CapturedEvent>(TakeEvents());
    }

    static void TearDownTestSuite() {
        // Closed before the library goes, so that the service drops the
        // provider's callback first.
        if (loaded_) host_->Close();
        delete host_;
        host_ = nullptr;
        delete openEvents_;
        openEvents_ = nullptr;
        SetTraceSink(nullptr);
        TraceDisable();
    }

    void SetUp() override {
        // Checked first: after a failed load the suite setup returned early and openResult_ is
        // still -1, so the load error is the useful message.
        ASSERT_TRUE(loaded_) << loadError_;
        ASSERT_EQ(openResult_, 0);
        ASSERT_TRUE(TraceProviderRegistered());
        // Tests leave other enables behind, such as TRZ_ENTRYEXIT at level 12, so the full one is
        // set again here.
        ASSERT_EQ(TraceEnable(kAllFlags, 255), 0u);
        host_->config().classStatus.clear();
        TakeEvents();
    }

    static HostEngine* host_;
    static bool loaded_;
    static std::string loadError_;
    static std::int32_t openResult_;
    static std::vector<CapturedEvent>* openEvents_;
};

HostEngine* TraceCore::host_ = nullptr;
bool TraceCore::loaded_ = false;
std::string TraceCore::loadError_;
std::int32_t TraceCore::openResult_ = -1;
std::vector<CapturedEvent>* TraceCore::openEvents_ = nullptr;

// Every event names the core's message GUID, is a known message with
// matching arguments, and of a class the enable let through.
void ExpectWellFormed(const std::vector<CapturedEvent>& events, std::uint32_t flags, std::uint8_t level) {
    for (const auto& e : events) {
        SCOPED_TRACE(DecodeEvent(e));
        EXPECT_TRUE(e.MessageGuid == trace::kCoreMessageGuid);
        const trace::MessageFormat* f = trace::FindMessageFormat(Component::Core, e.Number());
        ASSERT_NE(f, nullptr);
        EXPECT_NE(flags & trace::ClassFlag(f->EventClass), 0u);
        EXPECT_GE(level, trace::ClassLevel(f->EventClass));
        EXPECT_EQ(DecodeEvent(e).find("do not match"), std::string::npos);
        // The logger value packs the flags and level of the enable, so each event shows by itself
        // which enable it was traced under.
        const platform::TraceEnableContext c = platform::UnpackTraceEnableContext(e.Logger);
        EXPECT_EQ(c.EnableFlags, flags);
        EXPECT_EQ(c.Level, level);
    }
}

TEST_F(TraceCore, OpenTracesEachStepWithItsValues) {
    EXPECT_EQ(TraceRegistrationCount(), 1u);
    const auto& events = *openEvents_;
    ASSERT_EQ(Numbers(events), (std::vector<std::uint16_t>{tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY,
                                                           tc::OPEN_HOOK_SET, tc::OPEN_FLAGS_SET, tc::OPEN_DONE}));
    ExpectWellFormed(events, kAllFlags, 255);
    EXPECT_EQ(events[0].ArgCount(), 0u);
    // Data[0] holds the message number, so the first argument is Data[1]. The name is sent as 8
    // bytes, with its trailing blank and the ending zero.
    EXPECT_EQ(events[1].Data[1], (std::vector<std::uint8_t>{'Q', 'E', 'L', 'T', 'W', 'N', ' ', 0}));
    const std::uint32_t context = Addr32(&host_->context());
    for (int i : {2, 3}) {
        ASSERT_EQ(events[i].ArgCount(), 3u);
        EXPECT_EQ(events[i].U32(0), 3u);  // the host's channel
        EXPECT_EQ(events[i].U32(1), context);
        EXPECT_EQ(events[i].U32(2), 0u);
    }
    EXPECT_EQ(events[4].ArgCount(), 0u);
    // With no arguments the record is a 48-byte header and one 16-byte field for the message
    // number: 48 + 16 = 64.
    EXPECT_EQ(events[4].Record.size(), 64u);
    EXPECT_EQ(DecodeEvent(events[1]), "core 11 info DriverOpen: channel query (QELTWN )");
    char hook[128];
    std::snprintf(hook, sizeof hook, "core 13 info DriverOpen: hook set (channel 3, context 0x%x, status 0)", context);
    EXPECT_EQ(DecodeEvent(events[2]), hook);
}

TEST_F(TraceCore, FailedOpensTraceTheFailingStep) {
    const std::uint32_t context = Addr32(&host_->context());
    // Each row makes the host answer one information class with an error status. DriverOpen stops
    // at that step and returns the status: with 7 for the channel flags the events are 10, 11, 13,
    // 15 and 16, and OPEN_DONE is missing.
    const struct {
        std::uint32_t cls;
        std::int32_t status;
        std::vector<std::uint16_t> numbers;
    } cases[] = {
        {INFO_CLASS_VIRTUAL_CHANNEL_NAME,
         1011,
         {tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_CHANNEL_QUERY_FAILED}},
        {INFO_CLASS_VIRTUAL_CHANNEL_HOOK,
         5,
         {tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_HOOK_SET, tc::OPEN_HOOK_SET_FAILED}},
        {INFO_CLASS_CHANNEL_FLAGS,
         7,
         {tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_HOOK_SET, tc::OPEN_FLAGS_SET,
          tc::OPEN_FLAGS_SET_FAILED}},
        // Class 86 fails without an event.
        {INFO_CLASS_HOST_86,
         9,
         {tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_HOOK_SET, tc::OPEN_FLAGS_SET}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        // Assigning replaces the whole map, so the failure of the row before does not carry over.
        host_->config().classStatus = {{c.cls, c.status}};
        EXPECT_EQ(host_->Open(), c.status);
        auto events = TakeEvents();
        // Fatal, because back() and the fixed indexes below need these events to exist.
        ASSERT_EQ(Numbers(events), c.numbers);
        ExpectWellFormed(events, kAllFlags, 255);
        const CapturedEvent& last = events.back();
        switch (c.cls) {
        case INFO_CLASS_VIRTUAL_CHANNEL_NAME:
            EXPECT_EQ(last.String(0), "QELTWN ");
            EXPECT_EQ(last.Data[1].size(), 8u);
            EXPECT_EQ(last.U32(1), 1011u);
            EXPECT_EQ(DecodeEvent(last), "core 12 error DriverOpen: channel query failed (QELTWN , status 1011)");
            break;
        case INFO_CLASS_VIRTUAL_CHANNEL_HOOK:
            EXPECT_EQ(events[2].U32(1), context);
            EXPECT_EQ(events[2].U32(2), 5u);
            EXPECT_EQ(last.U32(0), 5u);
            break;
        case INFO_CLASS_CHANNEL_FLAGS:
            EXPECT_EQ(events[3].U32(0), 3u);
            EXPECT_EQ(events[3].U32(2), 7u);
            EXPECT_EQ(last.U32(0), 7u);
            EXPECT_EQ(DecodeEvent(last), "core 16 error DriverOpen: channel flags set failed (status 7)");
            break;
        // The last event is the flags step, which succeeded with status 0; only Open's return
        // value shows the 9.
        default: EXPECT_EQ(last.U32(2), 0u);
        }
    }
    // A failed open never unregisters.
    EXPECT_TRUE(TraceProviderRegistered());
    // Each of these opens traced OPEN_PROVIDER_REGISTERED, yet the count stays at the one
    // registration made by the suite's open.
    EXPECT_EQ(TraceRegistrationCount(), 1u);
}

TEST_F(TraceCore, InfoQueryAndSetTraceTheirRefusals) {
    std::uint8_t info[48] = {};
    std::uint16_t length = sizeof info;
    EXPECT_EQ(host_->Info(info, &length), 0);
    EXPECT_EQ(Numbers(TakeEvents()), std::vector<std::uint16_t>{tc::INFO_ENTRY});

    std::uint32_t level = 0, returned = 0;
    EXPECT_EQ(host_->Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &returned), 0);
    std::uint8_t module[292] = {};
    EXPECT_EQ(host_->Query(INFO_CLASS_MODULE, module, sizeof module, &returned), 0);
    // Two bytes are too few for the level. The status is the same as for a malformed request, but
    // no event is traced.
    EXPECT_EQ(host_->Query(INFO_CLASS_ACCESS_LEVEL, &level, 2, &returned), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_TRUE(TakeEvents().empty()) << "only a malformed request is traced";
    // A size word that is not the record's own.
    const std::uint16_t badQuerySize = sizeof(QueryRequest) + 4, badSetSize = sizeof(SetRequest) + 4;
    // Same class and buffer as the query that succeeded; only the size word, 4 too large, differs,
    // so it alone causes the event.
    EXPECT_EQ(host_->Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &returned, badQuerySize), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(Numbers(TakeEvents()), std::vector<std::uint16_t>{tc::QUERY_REFUSED});

    std::uint32_t value = 0x7fffffff;
    std::uint8_t eight[8] = {};
    EXPECT_EQ(host_->Set(5, &value, 4), 0);
    EXPECT_EQ(host_->Set(INFO_CLASS_ACCESS_DECISION, eight, sizeof eight), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(host_->Set(INFO_CLASS_ACCESS_DECISION, &value, 4, badSetSize), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(Numbers(TakeEvents()), std::vector<std::uint16_t>{tc::SET_REFUSED});
    // No request waits for a decision.
    EXPECT_EQ(host_->Set(INFO_CLASS_ACCESS_DECISION, &value, 4), 0);
    auto events = TakeEvents();
    EXPECT_EQ(Numbers(events), std::vector<std::uint16_t>{tc::SET_NOTHING_CACHED});
    ExpectWellFormed(events, kAllFlags, 255);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(DecodeEvent(events[0]), "core 22 error DriverSetInformation: no request was waiting");
}

TEST_F(TraceCore, ArrivalHookTracesEntryAndExit) {
    // A byte that is no channel command: the channel drops it without a
    // core event of its own.
    const std::vector<std::uint8_t> packet = {0xEE};
    host_->Deliver(packet);
    auto events = TakeEvents();
    // Message numbers repeat between components (there is both a core 16 and a proxy 16), so
    // events are picked by message GUID before their numbers are compared.
    std::vector<std::uint16_t> core;
    for (const auto& e : events)
        if (e.MessageGuid == trace::kCoreMessageGuid) core.push_back(e.Number());
    EXPECT_EQ(core, (std::vector<std::uint16_t>{tc::HOOK_ENTRY, tc::HOOK_EXIT}));
    for (const auto& e : events) {
        if (!(e.MessageGuid == trace::kCoreMessageGuid)) continue;
        EXPECT_EQ(e.ArgCount(), 0u);
        EXPECT_EQ(e.Record.size(), 64u);
    }
}

// The flags and level of the controller's enable decide, class by class; each
// event seen is of a class let through, as the table says.
TEST_F(TraceCore, ControllerFlagsAndLevelSelectTheClasses) {
    // The calls below yield the first row's five events when nothing is filtered out. The rows
    // place the limits: info passes at level 9, entry and exit need 12, and level 8 lets nothing
    // through. In the last row 0xFFF & ~0xB leaves 0xFF4, which holds none of the three classes'
    // flags, so even level 255 traces nothing.
    const struct {
        std::uint32_t flags;
        std::uint8_t level;
        std::vector<std::uint16_t> numbers;
    } cases[] = {
        {kAllFlags,
         12,
         {tc::INFO_ENTRY, tc::QUERY_REFUSED, tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY,
          tc::OPEN_CHANNEL_QUERY_FAILED}},
        {trace::TRZ_ERROR | trace::TRZ_INFO | trace::TRZ_ENTRYEXIT,
         11,
         {tc::QUERY_REFUSED, tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_CHANNEL_QUERY_FAILED}},
        {trace::TRZ_ERROR, 255, {tc::QUERY_REFUSED, tc::OPEN_CHANNEL_QUERY_FAILED}},
        {trace::TRZ_INFO, 9, {tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY}},
        {trace::TRZ_ENTRYEXIT, 255, {tc::INFO_ENTRY}},
        {trace::TRZ_ENTRYEXIT, 11, {}},
        {kAllFlags, 8, {}},
        {kAllFlags & ~0xBu, 255, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "flags 0x" << std::hex << c.flags << std::dec << " level " << int(c.level));
        ASSERT_EQ(TraceEnable(c.flags, c.level), 0u);
        std::uint8_t info[48] = {};
        std::uint16_t length = sizeof info;
        host_->Info(info, &length);
        std::uint32_t level = 0;
        host_->Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, nullptr, sizeof(QueryRequest) + 4);
        host_->config().classStatus = {{INFO_CLASS_VIRTUAL_CHANNEL_NAME, 1011}};
        host_->Open();
        host_->config().classStatus.clear();
        auto events = TakeEvents();
        EXPECT_EQ(Numbers(events), c.numbers);
        ExpectWellFormed(events, c.flags, c.level);
    }
}

TEST_F(TraceCore, DisableSilencesTheDriverUntilEnabledAgain) {
    std::uint8_t info[48] = {};
    std::uint16_t length = sizeof info;
    EXPECT_EQ(TraceDisable(), 0u);
    host_->Info(info, &length);
    // An unknown code is answered with 87 and must not switch tracing on, so the next Info call
    // stays silent.
    EXPECT_EQ(TraceSendRequest(6), 87u);
    host_->Info(info, &length);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(TraceEnable(trace::TRZ_ENTRYEXIT, 12), 0u);
    host_->Info(info, &length);
    EXPECT_EQ(Numbers(TakeEvents()), std::vector<std::uint16_t>{tc::INFO_ENTRY});
    // Code 6 changed nothing.
    EXPECT_EQ(TraceSendRequest(6), 87u);
    host_->Info(info, &length);
    EXPECT_EQ(TakeEvents().size(), 1u);
}

// The controller enables and disables on its own thread while the host's
// thread traces: every event is whole and uses one enable's values.
TEST_F(TraceCore, ControllerThreadRacesWithTracePoints) {
    std::atomic<bool> done{false};
    std::thread controller([&] {
        // The pattern repeats every six turns: error only, all, disable, all, error only, disable.
        // INFO_ENTRY passes only under the full enable, so the provider keeps moving between
        // tracing and silence.
        for (int i = 0; !done.load(); ++i) {
            if (i % 3 == 2)
                TraceDisable();
            else
                TraceEnable(i % 2 ? kAllFlags : trace::TRZ_ERROR, 255);
        }
    });
    std::uint8_t info[48] = {};
    // How many of these calls are traced depends on timing, and even none is possible, so no count
    // is checked below.
    for (int i = 0; i < 2000; ++i) {
        std::uint16_t length = sizeof info;
        host_->Info(info, &length);
    }
    done.store(true);
    // Joined before any fatal check can return, since destroying a joinable std::thread ends the
    // program.
    controller.join();
    for (const auto& e : TakeEvents()) {
        ASSERT_EQ(e.Number(), tc::INFO_ENTRY);
        EXPECT_EQ(e.Record.size(), 64u);
        EXPECT_EQ(DecodeEvent(e), "core 19 entryexit DriverInfo: entry");
    }
}

}  // namespace
