// What the real orvan.dll hands the system's classic ETW calls, seen at its
// own ADVAPI32 imports through the ETW capture: the registration and its
// GUIDs, the control callback's answers, which TraceEvent calls happen at
// all, each record byte for byte, and the unregistration at DriverClose.
// Each test loads the DLL afresh (a new module instance registers anew).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/trace/core_points.h"
#include "driver/trace/guids.h"
#include "simulator/host_engine.h"
#include "simulator/trace_controller.h"
#include "platform/trace_backend.h"
#include "platform/trace_enable_context.h"
#include "protocol/byte_order.h"
#include "support/etw_capture.h"

namespace orvan::test {
namespace {

namespace tc = trace_core;

// Watches what the loaded DLL passes to the system's trace calls. SetUp disables tracing, loads
// the DLL and installs the capture at its imports, all before Open, because the registration
// happens there. Tests then set the controller's enable, make host calls and take the recorded
// registrations, control requests, events and unregistrations, which EtwCaptureTake also removes
// from the record. Enabling before Open gets the provider enabled inside its own registration;
// enabling after Open reaches the control callback later. TearDown closes a driver still open
// before its engine is destroyed.
constexpr std::uint32_t kAllClasses = trace::TRZ_ERROR | trace::TRZ_INFO | trace::TRZ_ENTRYEXIT;

// The logger value each event should carry under this enable. Comparing it whole checks id, level
// and flags at once.
std::uint64_t Logger(std::uint32_t flags, std::uint8_t level) {
    platform::TraceEnableContext c{};
    c.LoggerId = 1;  // the host's service runs logger 1
    c.Level = level;
    c.EnableFlags = flags;
    return platform::PackTraceEnableContext(c);
}

std::vector<std::uint16_t> Numbers(const std::vector<EtwEvent>& events) {
    std::vector<std::uint16_t> n;
    for (const EtwEvent& e : events) n.push_back(e.Number());
    return n;
}

class TraceEtw : public ::testing::Test {
protected:
    void SetUp() override {
        EtwCaptureTake();
        host::TraceDisable();
        host_ = std::make_unique<host::HostEngine>();
        std::string error;
        ASSERT_TRUE(host_->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
        module_ = GetModuleHandleA(host::DriverFileName());
        ASSERT_NE(module_, nullptr);
        ASSERT_TRUE(EtwCaptureInstall(module_, host::TraceServiceCalls(), &error)) << error;
    }
    void TearDown() override {
        if (open_) host_->Close();
        host_.reset();
        host::TraceDisable();
        EtwCaptureTake();
    }
    void Open() {
        ASSERT_EQ(host_->Open(), 0);
        open_ = true;
    }
    void Close() {
        EXPECT_EQ(host_->Close(), 0);
        open_ = false;
    }
    // Whether p lies inside the loaded DLL's image.
    bool InDriver(std::uint64_t p) const {
        MEMORY_BASIC_INFORMATION mbi;
        const void* at = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(p));
        if (sizeof(void*) == 4 && p >> 32 != 0) return false;
        return VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi && mbi.AllocationBase == module_;
    }
    void Info() {
        std::uint8_t info[48] = {};
        std::uint16_t length = sizeof info;
        host_->Info(info, &length);
    }
    // A query whose size word is not the record's own: refused and traced.
    void BadQuery() {
        std::uint32_t level = 0;
        host_->Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, nullptr, sizeof(QueryRequest) + 4);
    }

    std::unique_ptr<host::HostEngine> host_;
    HMODULE module_ = nullptr;
    bool open_ = false;
};

TEST_F(TraceEtw, RegistersOnceWithItsGuidsAndIsEnabledFromWithin) {
    ASSERT_EQ(host::TraceEnable(kAllClasses, 12), 0u);
    Open();
    EtwCalls calls = EtwCaptureTake();
    ASSERT_EQ(calls.Registers.size(), 1u);
    const EtwRegisterCall& r = calls.Registers[0];
    EXPECT_TRUE(r.ControlGuid == trace::kControlGuid);
    EXPECT_EQ(r.GuidCount, 1u);
    ASSERT_EQ(r.TraceGuids.size(), 1u);
    EXPECT_TRUE(r.TraceGuids[0] == trace::kTraceGuid);
    EXPECT_EQ(r.TraceRegHandles[0], nullptr);
    EXPECT_EQ(r.Context, nullptr);
    EXPECT_FALSE(r.MofImagePathGiven);
    EXPECT_FALSE(r.MofResourceNameGiven);
    EXPECT_TRUE(r.HandlePointerGiven);
    EXPECT_EQ(r.Result, 0u);
    EXPECT_NE(r.Handle, 0u);
    EXPECT_TRUE(InDriver(reinterpret_cast<std::uintptr_t>(r.Callback))) << "the callback is the DLL's own";

    // The service enabled the provider inside the registration: one enable,
    // whose logger handle the provider took from that very request and then
    // asked level and flags of.
    ASSERT_EQ(calls.Controls.size(), 1u);
    EXPECT_EQ(calls.Controls[0].RequestCode, platform::WMI_ENABLE_EVENTS);
    EXPECT_EQ(calls.Controls[0].Result, 0u);
    EXPECT_EQ(calls.Controls[0].BufferSizeAfter, 0u);
    EXPECT_LT(calls.Controls[0].Seq, r.Seq) << "recorded when it answered, before the registration returned";
    EXPECT_EQ(calls.LoggerHandleBuffers, std::vector<const void*>{calls.Controls[0].Buffer});
    EXPECT_EQ(calls.LevelQueries, std::vector<std::uint64_t>{Logger(kAllClasses, 12)});
    EXPECT_EQ(calls.FlagQueries, std::vector<std::uint64_t>{Logger(kAllClasses, 12)});

    // DriverOpen's events all reached TraceEvent, with the enabled logger.
    EXPECT_EQ(Numbers(calls.Events),
              (std::vector<std::uint16_t>{tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY, tc::OPEN_HOOK_SET,
                                          tc::OPEN_FLAGS_SET, tc::OPEN_DONE}));
    for (const EtwEvent& e : calls.Events) {
        EXPECT_EQ(e.Logger, Logger(kAllClasses, 12));
        EXPECT_EQ(e.Result, 0u);
    }

    // Opened again in the same module: no second registration.
    host_->config().classStatus = {{INFO_CLASS_VIRTUAL_CHANNEL_NAME, 1011}};
    // Called on the engine directly, since the Open helper demands 0; open_ stays true from the
    // first open. The provider-registered event is traced again here although no registration call
    // is made.
    EXPECT_EQ(host_->Open(), 1011);
    host_->config().classStatus.clear();
    calls = EtwCaptureTake();
    EXPECT_TRUE(calls.Registers.empty());
    EXPECT_EQ(Numbers(calls.Events), (std::vector<std::uint16_t>{tc::OPEN_PROVIDER_REGISTERED, tc::OPEN_CHANNEL_QUERY,
                                                                 tc::OPEN_CHANNEL_QUERY_FAILED}));
}

TEST_F(TraceEtw, ControlCallbackAnswersEachCode) {
    Open();
    EtwCaptureTake();
    // Enable and disable are answered with 0 and the other codes with 87, including 0 and
    // 0xFFFFFFFF at the ends of the range.
    const struct {
        std::uint32_t code;
        std::uint32_t answer;
    } cases[] = {{platform::WMI_ENABLE_EVENTS, 0},
                 {platform::WMI_DISABLE_EVENTS, 0},
                 {6, 87},
                 {0, 87},
                 {1, 87},
                 {3, 87},
                 {0xFFFFFFFF, 87}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(host::TraceSendRequest(c.code), c.answer);
        const EtwCalls calls = EtwCaptureTake();
        ASSERT_EQ(calls.Controls.size(), 1u);
        EXPECT_EQ(calls.Controls[0].RequestCode, c.code);
        EXPECT_EQ(calls.Controls[0].Result, c.answer);
        EXPECT_EQ(calls.Controls[0].BufferSizeAfter, 0u) << "the size is cleared for every code";
        // Only an enable asks the logger's handle, level and flags.
        const std::size_t queries = c.code == platform::WMI_ENABLE_EVENTS ? 1 : 0;
        EXPECT_EQ(calls.LoggerHandleBuffers.size(), queries);
        EXPECT_EQ(calls.LevelQueries.size(), queries);
        EXPECT_EQ(calls.FlagQueries.size(), queries);
    }
}

// Which points reach TraceEvent at all: a disabled class costs no call.
TEST_F(TraceEtw, TraceEventIsCalledOnlyForEnabledClassesAtTheirLevel) {
    Open();
    // Info offers an entryexit event and BadQuery an error event, and a row lists those that pass.
    // The error class is let through at level 9 but not 8, entryexit at 12 but not 11. Adding
    // TRZ_INFO changes nothing, as neither call traces that class.
    const struct {
        bool enabled;
        std::uint32_t flags;
        std::uint8_t level;
        std::vector<std::uint16_t> numbers;
    } cases[] = {
        {true, kAllClasses, 12, {tc::INFO_ENTRY, tc::QUERY_REFUSED}},
        {true, kAllClasses, 11, {tc::QUERY_REFUSED}},
        {true, 0xFFF, 9, {tc::QUERY_REFUSED}},
        {true, trace::TRZ_ERROR, 255, {tc::QUERY_REFUSED}},
        {true, trace::TRZ_ENTRYEXIT, 12, {tc::INFO_ENTRY}},
        {true, trace::TRZ_ENTRYEXIT | trace::TRZ_INFO, 255, {tc::INFO_ENTRY}},
        {true, kAllClasses, 8, {}},
        {true, 0xFFF & ~kAllClasses, 255, {}},
        {false, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags << std::dec << " level " << int(c.level)
                                          << (c.enabled ? "" : " disabled"));
        if (c.enabled)
            ASSERT_EQ(host::TraceEnable(c.flags, c.level), 0u);
        else
            ASSERT_EQ(host::TraceDisable(), 0u);
        // The enable or disable itself goes through the control callback and is recorded, so it is
        // taken away before the calls under test.
        EtwCaptureTake();
        Info();
        BadQuery();
        const EtwCalls calls = EtwCaptureTake();
        EXPECT_EQ(Numbers(calls.Events), c.numbers);
        for (const EtwEvent& e : calls.Events) EXPECT_EQ(e.Logger, Logger(c.flags, c.level));
    }
}

// Stores the low half first: 0x1122334455667788 at 8 puts 0x55667788 at 8 and 0x11223344 at 12.
// The buffer must hold at least at + 8 bytes.
void PutU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    StoreU32(&b[at], static_cast<std::uint32_t>(v));
    StoreU32(&b[at + 4], static_cast<std::uint32_t>(v >> 32));
}

// The whole record as it must be: zero but for Size, the class type, the
// logger, the GUID pointer, the flags and the MOF fields given.
std::vector<std::uint8_t> ExpectedRecord(const EtwEvent& e, const std::vector<std::uint32_t>& lengths) {
    // A 48-byte header and 16 bytes for each field, the message number being field 0. Lengths {2,
    // 8} give 48 + 32 = 80 bytes. Starting from zero makes the comparison also catch a stray byte
    // in any place not set below.
    std::vector<std::uint8_t> b(48 + 16 * lengths.size(), 0);
    StoreU16(&b[0], static_cast<std::uint16_t>(b.size()));
    b[4] = 0xFF;
    // The logger and the pointers are copied from the event, so the comparison says nothing of
    // their values. The test checks the GUID pointer with InDriver and the arguments through Data.
    PutU64(b, 8, e.Logger);
    PutU64(b, 24, e.GuidPtr);
    StoreU32(&b[44], 0x1A0000);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Field i starts at 48 + 16 * i: an 8-byte address, the length 8 bytes on, and 4 bytes
        // left zero. Field 1 has its address at 64, its length at 72 and zeros from 76 to 79.
        PutU64(b, 48 + 16 * i, e.MofPtr(i));
        StoreU32(&b[48 + 16 * i + 8], lengths[i]);
    }
    return b;
}

std::vector<std::uint8_t> U32Bytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreU32(b.data(), v);
    return b;
}

TEST_F(TraceEtw, RecordsAreByteForByteWhatTheServiceExpects) {
    ASSERT_EQ(host::TraceEnable(kAllClasses, 12), 0u);
    host_->config().classStatus = {{INFO_CLASS_VIRTUAL_CHANNEL_NAME, 1011}};
    EXPECT_EQ(host_->Open(), 1011);
    host_->config().classStatus.clear();
    Open();
    const EtwCalls calls = EtwCaptureTake();
    const std::uint32_t context = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&host_->context()));
    const std::vector<std::uint8_t> name = {'Q', 'E', 'L', 'T', 'W', 'N', ' ', 0};
    const struct {
        std::uint16_t number;
        std::vector<std::vector<std::uint8_t>> args;
    } expected[] = {
        {tc::OPEN_PROVIDER_REGISTERED, {}},
        {tc::OPEN_CHANNEL_QUERY, {name}},
        {tc::OPEN_CHANNEL_QUERY_FAILED, {name, U32Bytes(1011)}},
        {tc::OPEN_PROVIDER_REGISTERED, {}},
        {tc::OPEN_CHANNEL_QUERY, {name}},
        {tc::OPEN_HOOK_SET, {U32Bytes(3), U32Bytes(context), U32Bytes(0)}},
        {tc::OPEN_FLAGS_SET, {U32Bytes(3), U32Bytes(context), U32Bytes(0)}},
        {tc::OPEN_DONE, {}},
    };
    ASSERT_EQ(calls.Events.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.Events.size(); ++i) {
        const EtwEvent& e = calls.Events[i];
        SCOPED_TRACE(expected[i].number);
        std::vector<std::uint32_t> lengths = {2};
        for (const auto& a : expected[i].args) lengths.push_back(static_cast<std::uint32_t>(a.size()));
        EXPECT_EQ(e.Record, ExpectedRecord(e, lengths));
        EXPECT_EQ(e.Size(), 64 + 16 * expected[i].args.size());
        EXPECT_TRUE(e.Guid == trace::kCoreMessageGuid);
        EXPECT_TRUE(InDriver(e.GuidPtr)) << "the GUID pointer addresses the DLL's own GUID";
        ASSERT_EQ(e.Data.size(), 1 + expected[i].args.size());
        EXPECT_EQ(e.Number(), expected[i].number);
        for (std::size_t a = 0; a < expected[i].args.size(); ++a) {
            EXPECT_EQ(e.Data[1 + a], expected[i].args[a]);
            if (sizeof(void*) == 4) {
                EXPECT_EQ(e.MofPtr(1 + a) >> 32, 0u) << "a 32-bit address, zero-extended";
            }
        }
    }
}

TEST_F(TraceEtw, CloseUnregistersAfterItsOwnEvent) {
    ASSERT_EQ(host::TraceEnable(kAllClasses, 12), 0u);
    Open();
    // Kept to compare with the unregistration. at(0) throws when nothing was registered, which
    // fails the test instead of reading past the end.
    const std::uint64_t handle = EtwCaptureTake().Registers.at(0).Handle;
    Close();
    EtwCalls calls = EtwCaptureTake();
    ASSERT_EQ(calls.Unregisters.size(), 1u);
    EXPECT_EQ(calls.Unregisters[0].Handle, handle);
    EXPECT_EQ(Numbers(calls.Events), std::vector<std::uint16_t>{tc::CLOSE_ENTRY});
    EXPECT_LT(calls.Events[0].Seq, calls.Unregisters[0].Seq);
    EXPECT_FALSE(host::TraceProviderRegistered());

    // Silent for the rest of the module's life, opened again or not.
    EXPECT_EQ(host::TraceEnable(kAllClasses, 12), 0u);
    Info();
    // Open still succeeds, but the module registers once only, so neither this open nor the close
    // after it reaches the trace calls.
    Open();
    Info();
    Close();
    calls = EtwCaptureTake();
    EXPECT_TRUE(calls.Registers.empty());
    EXPECT_TRUE(calls.Events.empty());
    EXPECT_TRUE(calls.Controls.empty());
    EXPECT_TRUE(calls.Unregisters.empty()) << "nothing left to unregister";
}

}  // namespace
}  // namespace orvan::test
