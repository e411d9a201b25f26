// The trace provider inside one process: registered once for the whole
// program, enabled by calling its control callback as the tracing service
// would, its events seen through the backend's test capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/trace/core_points.h"
#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"
#include "driver/trace/provider.h"
#include "driver/trace/proxy_points.h"
#include "driver/trace/trace.h"
#include "platform/platform.h"
#include "trace_recorder.h"

using namespace orvan;
using namespace orvan::trace;
using orvan::tracetest::EnableBuffer;
using orvan::tracetest::LoggerOf;
using orvan::tracetest::RecordedEvent;
using orvan::tracetest::TraceRecorder;

namespace {

// Each test plays both the tracing service and the driver: it sets flags and level through the
// control callback, fires points or raw messages, then takes the captured events and compares them
// byte by byte or as decoded text. The recorder is global because registration happens once, so it
// has to exist before Register runs and is shared by the whole program. The enable state is shared
// too, so the fixture opens it fully and drains old events before a test, and disables it
// afterwards. The decoder tests reuse captured events, whole or deliberately damaged.
TraceRecorder* g_recorder = nullptr;

// The once-flag is per process: the provider registers here, once, with the
// capture already in place.
class ProviderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_recorder = new TraceRecorder;
        Register();
    }
    void TearDown() override {
        delete g_recorder;
        g_recorder = nullptr;
    }
};
// This initialiser runs before main, early enough for gtest to call SetUp ahead of the first test.
// gtest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProviderEnvironment);

// Plays the service: packs flags, level and logger id into an enable buffer and passes it with its
// size. The callback must set the size to 0 whatever the code and result, so each use of this
// helper checks that as well.
std::uint32_t Callback(std::uint32_t code, std::uint32_t flags, std::uint8_t level, std::uint16_t loggerId = 1) {
    auto buffer = EnableBuffer(flags, level, loggerId);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t result = ControlCallback(code, nullptr, &size, buffer.data());
    EXPECT_EQ(size, 0u) << "code " << code;
    return result;
}

// Code 4 turns tracing on with exactly these values, replacing earlier ones rather than adding to
// them. A loggerId of 0 still succeeds but leaves the points silent.
std::uint32_t Enable(std::uint32_t flags, std::uint8_t level, std::uint16_t loggerId = 1) {
    return Callback(4, flags, level, loggerId);
}

std::uint32_t Disable() { return Callback(5, 0, 0); }

// Goes through uintptr_t so that a 32-bit pointer is widened with zeros. The record keeps
// addresses in 8 bytes whatever the pointer size.
std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::vector<std::uint16_t> Numbers(const std::vector<RecordedEvent>& events) {
    std::vector<std::uint16_t> n;
    for (const auto& e : events) n.push_back(e.Number());
    return n;
}

// Low half first: 0x1122334455667788 puts 0x55667788 at the given offset and 0x11223344 four bytes
// later.
void PutU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    StoreU32(&b[at], static_cast<std::uint32_t>(v));
    StoreU32(&b[at + 4], static_cast<std::uint32_t>(v >> 32));
}

// The bytes a message event must have: all zero but the named fields.
std::vector<std::uint8_t> ExpectedRecord(std::uint64_t logger, const Guid* guid,
                                         const std::vector<std::pair<std::uint64_t, std::uint32_t>>& fields) {
    // A 48-byte header and 16 bytes per field: the message number alone makes 64 bytes, the number
    // and three values 112. The size then goes into the first two bytes of the record itself.
    std::vector<std::uint8_t> b(48 + 16 * fields.size(), 0);
    StoreU16(&b[0], static_cast<std::uint16_t>(b.size()));
    // The decoder takes a record for a message by this byte; with 0 here it reports the record as
    // malformed.
    b[4] = 0xFF;
    PutU64(b, 8, logger);
    // The header carries the address of the GUID, not its 16 bytes, so a test has to pass the same
    // object the writer was given; an equal copy would not match.
    PutU64(b, 24, Address(guid));
    StoreU32(&b[44], 0x1A0000);
    // A field is an 8-byte address, a 4-byte length and 4 bytes left at zero. Field 2 therefore
    // has its address at offset 80 and its length at 88.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PutU64(b, 48 + 16 * i, fields[i].first);
        StoreU32(&b[48 + 16 * i + 8], fields[i].second);
    }
    return b;
}

class Trace : public ::testing::Test {
protected:
    // Faults are cleared first, so one armed by an earlier test cannot strike here. Events are
    // dropped last, so a test counts only what it fired itself.
    void SetUp() override {
        platform::FaultReset();
        ASSERT_EQ(Enable(0xFFF, 255), 0u);
        g_recorder->TakeEvents();
    }
    // Tests change flags and level as they go, and some arm a fault without disarming it. Both are
    // process-wide, so they are put back here, even after a failed assertion.
    void TearDown() override {
        Disable();
        platform::FaultReset();
    }
    static std::vector<RecordedEvent> Take() { return g_recorder->TakeEvents(); }
    static const std::uint64_t kLogger;
};
// The handle that SetUp's enable produces. It depends on flags and level, so it is the expected
// logger only until a test enables with other values; direct calls to WriteTraceMessage pass it
// themselves.
const std::uint64_t Trace::kLogger = LoggerOf(0xFFF, 255);

// ------------------------------------------------------------ descriptor

TEST(TraceProvider, DescribesItselfWithItsNameAndFlagList) {
    EXPECT_EQ(TraceProviderInfo.ControlGuid, &kControlGuid);
    EXPECT_EQ(std::u16string(TraceProviderInfo.ProviderName), u"WoxClient_DriversVd_Twain");
    const std::u16string list = TraceProviderInfo.FlagNames;
    EXPECT_EQ(list,
              u" TRZ_ERROR TRZ_INFO TRZ_PRIVATE TRZ_ENTRYEXIT TRZ_PROFILE TRZ_UNITTEST TRZ_WARNING TRZ_FAILURE"
              u" TRZ_STARTEND TRZ_LOADUNLOAD TRZ_NOISE TRZ_METRICS");

    // The n-th name of the list is the flag 1 << n.
    const std::pair<const char16_t*, std::uint32_t> flags[] = {
        {u"TRZ_ERROR", TRZ_ERROR},           {u"TRZ_INFO", TRZ_INFO},       {u"TRZ_PRIVATE", TRZ_PRIVATE},
        {u"TRZ_ENTRYEXIT", TRZ_ENTRYEXIT},   {u"TRZ_PROFILE", TRZ_PROFILE}, {u"TRZ_UNITTEST", TRZ_UNITTEST},
        {u"TRZ_WARNING", TRZ_WARNING},       {u"TRZ_FAILURE", TRZ_FAILURE}, {u"TRZ_STARTEND", TRZ_STARTEND},
        {u"TRZ_LOADUNLOAD", TRZ_LOADUNLOAD}, {u"TRZ_NOISE", TRZ_NOISE},     {u"TRZ_METRICS", TRZ_METRICS},
    };
    // Walks from space to space. At first at is 0 and end is 10, so the name is the nine
    // characters from 1, TRZ_ERROR. After the last name find returns npos, and substr cuts the
    // oversized length at the end of the list. Ending on npos after twelve rounds proves there is
    // no thirteenth name.
    std::size_t at = 0;
    for (std::uint32_t n = 0; n < 12; ++n) {
        ASSERT_EQ(list[at], u' ');
        std::size_t end = list.find(u' ', at + 1);
        EXPECT_EQ(list.substr(at + 1, end - at - 1), flags[n].first);
        EXPECT_EQ(flags[n].second, 1u << n);
        at = end;
    }
    EXPECT_EQ(at, std::u16string::npos);
}

TEST(TraceProvider, HasFourDistinctGuids) {
    const Guid* guids[] = {&kControlGuid, &kTraceGuid, &kCoreMessageGuid, &kProxyMessageGuid};
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) EXPECT_FALSE(*guids[i] == *guids[j]) << i << " " << j;
    // Compared by address, because that address is what ends up in the event header.
    EXPECT_EQ(MessageGuid(Component::Core), &kCoreMessageGuid);
    EXPECT_EQ(MessageGuid(Component::Proxy), &kProxyMessageGuid);
}

TEST(TraceProvider, RegistersOnceWithTheControlGuidAndOneTraceGuid) {
    // The environment has registered already, so these are the second and third calls. Still a
    // single registration may be on record, and its handle must be the one the control block
    // holds.
    Register();
    Register();
    auto regs = g_recorder->Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_TRUE(regs[0].control == kControlGuid);
    ASSERT_EQ(regs[0].traceGuids.size(), 1u);
    EXPECT_TRUE(regs[0].traceGuids[0] == kTraceGuid);
    EXPECT_EQ(regs[0].regHandles[0], nullptr);
    ASSERT_NE(g_control.load(), nullptr);
    EXPECT_EQ(g_control.load()->RegistrationHandle, regs[0].handle);
    EXPECT_TRUE(g_recorder->Unregistrations().empty());
}

// ------------------------------------------------------------ WriteTraceMessage

TEST_F(Trace, EventWithoutArgumentsIsHeaderAndNumber) {
    EXPECT_NE(WriteTraceMessage(kLogger, &kCoreMessageGuid, 0x1234, nullptr), STATUS_UNSUCCESSFUL);
    // The list ends at the entry with a null address. An empty list and a null list must both give
    // an event that holds the message number alone.
    Arg none[] = {{nullptr, 0}};
    WriteTraceMessage(kLogger, &kProxyMessageGuid, 17, none);
    auto events = Take();
    ASSERT_EQ(events.size(), 2u);
    const struct {
        const Guid* guid;
        std::uint16_t number;
    } expected[] = {{&kCoreMessageGuid, 0x1234}, {&kProxyMessageGuid, 17}};
    for (int i = 0; i < 2; ++i) {
        const RecordedEvent& e = events[i];
        ASSERT_EQ(e.Size(), 64);
        // The number is stored by the writer, so its address can be learned only from the event.
        // The expected record borrows it once it is known not to be null.
        ASSERT_NE(e.dataPtr[0], 0u);
        EXPECT_EQ(e.record, ExpectedRecord(kLogger, expected[i].guid, {{e.dataPtr[0], 2}}));
        // The number is two bytes, low byte first: 0x1234 is 34 12.
        EXPECT_EQ(e.data[0], (std::vector<std::uint8_t>{static_cast<std::uint8_t>(expected[i].number),
                                                        static_cast<std::uint8_t>(expected[i].number >> 8)}));
        EXPECT_EQ(e.logger, kLogger);
    }
}

TEST_F(Trace, ThreeValuesAreDescribedInPlace) {
    // The record must point at these very variables, with no copy made. They have to stay alive
    // until the event has been captured.
    const std::uint32_t v[3] = {3, 0x1234, 0xFFFFFFFF};
    Arg args[] = {{&v[0], 4}, {&v[1], 4}, {&v[2], 4}, {nullptr, 0}};
    WriteTraceMessage(kLogger, &kCoreMessageGuid, 13, args);
    auto events = Take();
    ASSERT_EQ(events.size(), 1u);
    const RecordedEvent& e = events[0];
    ASSERT_EQ(e.Size(), 112);
    EXPECT_EQ(e.record,
              ExpectedRecord(kLogger, &kCoreMessageGuid,
                             {{e.dataPtr[0], 2}, {Address(&v[0]), 4}, {Address(&v[1]), 4}, {Address(&v[2]), 4}}));
    EXPECT_EQ(e.U32(1), 3u);
    EXPECT_EQ(e.U32(2), 0x1234u);
    EXPECT_EQ(e.U32(3), 0xFFFFFFFFu);
}

// One argument list, given by its lengths in bytes, with the outcome it must have. size is the
// whole event including the header, and is 0 for a refused event, where it is not looked at.
struct SizeCase {
    const char* name;
    std::vector<std::uint32_t> lengths;
    std::uint32_t failure;  // 0: written
    std::uint16_t size;
};

class TraceSizes : public Trace, public ::testing::WithParamInterface<SizeCase> {};

// Up to eight arguments get a field each, so eight give 48 + 9 * 16 = 192 bytes. From nine on they
// are joined into one block behind the number, and the event is 48 + 2 * 16 = 80 bytes however
// many there are. In both forms a total of 8192 bytes passes and 8193 is refused.
TEST_P(TraceSizes, FollowTheArgumentRules) {
    const SizeCase& c = GetParam();
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<Arg> args;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        // Never empty, so that a 0 length still has an address. A refused
        // event must not read its arguments: those get one byte each.
        data.emplace_back(c.failure ? 1 : std::size_t{c.lengths[i]} + 1);
        // Argument i starts at i * 31 and counts up, wrapping at 256, so neighbouring arguments
        // differ and a swapped or misplaced one shows in the comparison.
        for (std::size_t j = 0; j < data.back().size(); ++j) data.back()[j] = static_cast<std::uint8_t>(i * 31 + j);
    }
    // Addresses are taken in a second pass, when data no longer grows. The entry added after the
    // loop ends the list.
    for (std::size_t i = 0; i < c.lengths.size(); ++i) args.push_back({data[i].data(), c.lengths[i]});
    args.push_back({nullptr, 0});

    std::uint32_t result = WriteTraceMessage(kLogger, &kCoreMessageGuid, 10, args.data());
    auto events = Take();
    if (c.failure) {
        EXPECT_EQ(result, c.failure);
        EXPECT_TRUE(events.empty());
        return;
    }
    // Success has no fixed value here: a written event is recognised by a result that is neither
    // of the two failures and by its arrival in the capture.
    EXPECT_NE(result, STATUS_UNSUCCESSFUL);
    EXPECT_NE(result, STATUS_NO_MEMORY);
    ASSERT_EQ(events.size(), 1u);
    const RecordedEvent& e = events[0];
    ASSERT_EQ(e.Size(), c.size);
    if (c.lengths.size() <= 8) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> fields = {{e.dataPtr[0], 2}};
        for (std::size_t i = 0; i < c.lengths.size(); ++i) fields.push_back({Address(data[i].data()), c.lengths[i]});
        EXPECT_EQ(e.record, ExpectedRecord(kLogger, &kCoreMessageGuid, fields));
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            EXPECT_TRUE(std::equal(e.data[1 + i].begin(), e.data[1 + i].end(), data[i].begin())) << i;
    } else {
        // The block holds the arguments back to back, without padding or lengths between them. A 0
        // length adds nothing, and the spare byte behind each argument must not appear.
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            joined.insert(joined.end(), data[i].begin(), data[i].begin() + c.lengths[i]);
        const auto joinedLength = static_cast<std::uint32_t>(joined.size());
        EXPECT_EQ(e.record,
                  ExpectedRecord(kLogger, &kCoreMessageGuid, {{e.dataPtr[0], 2}, {e.dataPtr[1], joinedLength}}));
        EXPECT_EQ(e.data[1], joined);
        for (const auto& d : data) EXPECT_NE(e.dataPtr[1], Address(d.data())) << "the block is a copy";
    }
}

// Gives n - 1 lengths of each and one of last, so a total can be set to the byte: Lengths(9, 1000,
// 192) is 8 * 1000 + 192 = 8192. n must be at least 1, as back() needs an element.
std::vector<std::uint32_t> Lengths(std::size_t n, std::uint32_t each, std::uint32_t last) {
    std::vector<std::uint32_t> v(n, each);
    v.back() = last;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceSizes,
    ::testing::Values(SizeCase{"one_value", {4}, 0, 80}, SizeCase{"eight_values", Lengths(8, 4, 4), 0, 192},
                      SizeCase{"nine_values_one_36_byte_block", Lengths(9, 4, 4), 0, 80},
                      SizeCase{"twelve_mixed_in_one_block", {4, 1, 0, 7, 4, 4, 4, 4, 9, 2, 0, 4}, 0, 80},
                      SizeCase{"in_place_8192", {4096, 4096}, 0, 96},
                      SizeCase{"in_place_8193", {4096, 4097}, STATUS_UNSUCCESSFUL, 0},
                      SizeCase{"one_of_8193", {8193}, STATUS_UNSUCCESSFUL, 0},
                      SizeCase{"block_8192", Lengths(9, 1000, 192), 0, 80},
                      SizeCase{"block_8193", Lengths(9, 1000, 193), STATUS_UNSUCCESSFUL, 0},
                      // Lengths whose 32-bit sum wraps to a small number.
                      SizeCase{"sum_beyond_32_bits", {0xFFFFFFFF, 2}, STATUS_UNSUCCESSFUL, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

TEST_F(Trace, OnlyMoreThanEightArgumentsAllocate) {
    std::uint32_t v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Arg args[10];
    for (int i = 0; i < 9; ++i) args[i] = {&v[i], 4};
    args[9] = {nullptr, 0};

    // Makes the next heap allocation fail. A count of 1 then shows that the nine arguments did ask
    // for memory, and that the failure gave up the event instead of writing part of it.
    platform::FaultFailNth(platform::Fault::Heap, 1);
    EXPECT_EQ(WriteTraceMessage(kLogger, &kCoreMessageGuid, 10, args), STATUS_NO_MEMORY);
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 1u);
    EXPECT_TRUE(Take().empty());

    // Eight arguments with the failure armed: written, nothing allocated.
    platform::FaultReset();
    platform::FaultFailNth(platform::Fault::Heap, 1);
    // Overwriting the ninth entry with the terminator turns the same list into one of eight. As
    // the reset cleared the count, the 0 checked below belongs to this call alone.
    args[8] = {nullptr, 0};
    EXPECT_NE(WriteTraceMessage(kLogger, &kCoreMessageGuid, 10, args), STATUS_NO_MEMORY);
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 0u);
    EXPECT_EQ(Take().size(), 1u);
}

// ------------------------------------------------------------ trace points

TEST_F(Trace, PointsNameTheirComponentByItsMessageGuid) {
    Point(Component::Core, 13, Class::Info, 3u, 0x1234u, 7u);
    Point(Component::Proxy, 40, Class::Error, 9u);
    auto events = Take();
    ASSERT_EQ(events.size(), 2u);
    // Compared as a pointer: the component picks the GUID object, and there is no other mark of
    // the component in these checks. Three values make 48 + 4 * 16 = 112 bytes, one value 80.
    EXPECT_EQ(events[0].guidPtr, &kCoreMessageGuid);
    EXPECT_EQ(events[0].Size(), 112);
    EXPECT_EQ(events[0].Number(), 13);
    EXPECT_EQ(events[0].U32(1), 3u);
    EXPECT_EQ(events[0].U32(2), 0x1234u);
    EXPECT_EQ(events[0].U32(3), 7u);
    EXPECT_EQ(events[1].guidPtr, &kProxyMessageGuid);
    EXPECT_EQ(events[1].Size(), 80);
    EXPECT_EQ(events[1].Number(), 40);
    EXPECT_EQ(events[1].U32(1), 9u);
    for (const auto& e : events) EXPECT_EQ(e.logger, kLogger);
}

TEST_F(Trace, StringPointsCarryTheTextWithItsNul) {
    PointString(Component::Core, 11, Class::Info, "QELTWN ");
    PointString(Component::Core, 12, Class::Error, "QELTWN ", 1011);
    PointString(Component::Core, 11, Class::Info, nullptr);
    PointString(Component::Core, 12, Class::Error, nullptr, 5);
    PointString(Component::Core, 11, Class::Info, "");
    auto events = Take();
    ASSERT_EQ(events.size(), 5u);
    auto bytes = [](const char* s, std::size_t n) { return std::vector<std::uint8_t>(s, s + n); };
    // Seven characters and the NUL make 8 bytes. The string is field 1 and a number given with it
    // is field 2, behind the string.
    EXPECT_EQ(events[0].data[1], bytes("QELTWN ", 8));
    EXPECT_EQ(events[0].Size(), 80);
    EXPECT_EQ(events[1].data[1], bytes("QELTWN ", 8));
    EXPECT_EQ(events[1].U32(2), 1011u);
    EXPECT_EQ(events[1].Size(), 96);
    // A null string is sent as the text NULL with its own NUL, 5 bytes. It could not go out as a
    // null address, which would end the argument list. An empty string stays distinct from it, as
    // a single NUL byte.
    EXPECT_EQ(events[2].data[1], bytes("NULL", 5));
    EXPECT_EQ(events[3].data[1], bytes("NULL", 5));
    EXPECT_EQ(events[3].U32(2), 5u);
    EXPECT_EQ(events[4].data[1], bytes("", 1));
}

// Closes the points by each gate in turn: a missing flag, a level too low, and a disable. The gate
// must be tested before the string's length is taken.
TEST_F(Trace, DisabledPointNeverReadsItsString) {
    // Not a readable address: a point that measured it would fault.
    const char* unreadable = reinterpret_cast<const char*>(std::uintptr_t{1});
    ASSERT_EQ(Enable(TRZ_ERROR, 255), 0u);  // the info class is off
    PointString(Component::Core, 11, Class::Info, unreadable);
    PointString(Component::Core, 12, Class::Info, unreadable, 1);
    ASSERT_EQ(Enable(0xFFF, 8), 0u);  // below every class
    PointString(Component::Core, 11, Class::Error, unreadable);
    ASSERT_EQ(Disable(), 0u);
    PointString(Component::Core, 12, Class::Error, unreadable, 1);
    EXPECT_TRUE(Take().empty());
}

struct MatrixCase {
    std::uint32_t flags;
    std::uint8_t level;
    std::uint16_t loggerId;
    bool error, info, entryExit;
};

// A class needs both its flag and enough level: error and info pass from level 9, entry and exit
// from 12. With all three flags, level 11 gives error and info, and level 8 gives nothing.
TEST_F(Trace, FlagsAndLevelSelectTheClasses) {
    const MatrixCase cases[] = {
        {0xFFF, 255, 1, true, true, true},
        {TRZ_ERROR | TRZ_INFO | TRZ_ENTRYEXIT, 12, 1, true, true, true},
        {TRZ_ERROR | TRZ_INFO | TRZ_ENTRYEXIT, 11, 1, true, true, false},
        {TRZ_ERROR | TRZ_INFO | TRZ_ENTRYEXIT, 9, 1, true, true, false},
        {TRZ_ERROR | TRZ_INFO | TRZ_ENTRYEXIT, 8, 1, false, false, false},
        {TRZ_ENTRYEXIT, 255, 1, false, false, true},
        {TRZ_ENTRYEXIT, 11, 1, false, false, false},
        {TRZ_ERROR, 9, 1, true, false, false},
        {TRZ_INFO, 12, 1, false, true, false},
        {TRZ_ERROR | TRZ_ENTRYEXIT, 12, 1, true, false, true},
        {0xFFF & ~(TRZ_ERROR | TRZ_INFO | TRZ_ENTRYEXIT), 255, 1, false, false, false},
        {0, 255, 1, false, false, false},
        // A handle without a logger enables nothing.
        {0xFFF, 255, 0, false, false, false},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags << std::dec << " level " << int(c.level)
                                          << " logger " << c.loggerId);
        ASSERT_EQ(Enable(c.flags, c.level, c.loggerId), 0u);
        Point(Component::Core, 20, Class::Error);
        Point(Component::Core, 10, Class::Info);
        Point(Component::Core, 17, Class::EntryExit);
        // Built in the order the points fire, 20, 10, 17, so the comparison checks the order of
        // the events as well as which ones came.
        std::vector<std::uint16_t> expected;
        if (c.error) expected.push_back(20);
        if (c.info) expected.push_back(10);
        if (c.entryExit) expected.push_back(17);
        EXPECT_EQ(Numbers(Take()), expected);
    }
}

// ------------------------------------------------------------ control callback

TEST_F(Trace, ControlCallbackAnswersEachCode) {
    const struct {
        std::uint32_t code;
        std::uint32_t result;
    } cases[] = {{4, 0}, {5, 0}, {6, 87}, {0, 87}, {1, 87}, {3, 87}, {7, 87}, {0xFFFFFFFF, 87}};
    TraceControl* c = g_control.load();
    ASSERT_NE(c, nullptr);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        // Each code starts from a known state and is then sent with different values, so a refused
        // code that changed anything would be caught. Code 6 with TRZ_INFO and level 9 must return
        // 87 and leave the two old flags and level 12 standing.
        ASSERT_EQ(Enable(TRZ_ERROR | TRZ_ENTRYEXIT, 12), 0u);
        EXPECT_EQ(Callback(k.code, TRZ_INFO, 9), k.result);  // checks the size is set to 0
        std::uint64_t handle = c->LoggerHandle.load();
        std::uint32_t flags = c->EnableFlags.load();
        std::uint8_t level = c->EnableLevel.load();
        if (k.code == 4) {
            EXPECT_EQ(handle, LoggerOf(TRZ_INFO, 9));
            EXPECT_EQ(flags, TRZ_INFO);
            EXPECT_EQ(level, 9);
        } else if (k.code == 5) {
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(level, 0);
        } else {
            EXPECT_EQ(handle, LoggerOf(TRZ_ERROR | TRZ_ENTRYEXIT, 12));
            EXPECT_EQ(flags, TRZ_ERROR | TRZ_ENTRYEXIT);
            EXPECT_EQ(level, 12);
        }
    }
}

TEST_F(Trace, DisableSilencesEveryPointUntilTheNextEnable) {
    Point(Component::Core, 10, Class::Info);
    ASSERT_EQ(Disable(), 0u);
    Point(Component::Core, 20, Class::Error);
    Point(Component::Proxy, 11, Class::Info, 1u);
    PointString(Component::Core, 11, Class::Info, "x");
    // The buffer of this refused call asks for all flags at the highest level. Point 21 must still
    // be silent, which proves that a refused code cannot switch tracing back on.
    EXPECT_EQ(Callback(6, 0xFFF, 255), 87u);
    Point(Component::Core, 21, Class::Error);
    ASSERT_EQ(Enable(0xFFF, 255), 0u);
    Point(Component::Core, 22, Class::Error);
    EXPECT_EQ(Numbers(Take()), (std::vector<std::uint16_t>{10, 22}));
}

// The call succeeds, but without a buffer there is no logger handle to take, and points stay
// silent. The size pointer may be null too, for accepted and refused codes alike. The enable comes
// last so that the points below run after it, not after the disable.
TEST_F(Trace, EnableWithoutBufferFindsNoLogger) {
    std::uint32_t size = 48;
    EXPECT_EQ(ControlCallback(4, nullptr, &size, nullptr), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ControlCallback(5, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ControlCallback(6, nullptr, nullptr, nullptr), 87u);
    EXPECT_EQ(ControlCallback(4, nullptr, nullptr, nullptr), 0u);
    Point(Component::Core, 20, Class::Error);
    Point(Component::Core, 10, Class::Info);
    Point(Component::Core, 17, Class::EntryExit);
    EXPECT_TRUE(Take().empty());
}

// The callback runs on the service's thread while points run on others: a
// point uses the old values or the new ones, and every event is whole.
TEST_F(Trace, EnableRacingWithPointsKeepsEventsWhole) {
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread service([&] {
        for (int i = 0; !done.load(); ++i) {
            // The two choices repeat every six rounds: errors only, all, disable, all, errors
            // only, disable. The points thus meet changes of flags, level and handle in several
            // orders.
            const bool all = i % 2 != 0;
            auto buffer = EnableBuffer(all ? 0xFFFu : std::uint32_t{TRZ_ERROR}, all ? 255 : 9);
            std::uint32_t size = 48;
            ControlCallback(i % 3 == 2 ? 5 : 4, nullptr, &size, buffer.data());
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The constant 2 and 3 let the reader tell a whole event from a mixed one without knowing
        // which round it came from.
        Point(Component::Core, 13, Class::Info, static_cast<std::uint32_t>(i), 2u, 3u);
        Point(Component::Core, 20, Class::Error);
    }
    done.store(true);
    // The join comes before the events are read, so no callback is still running then. How many
    // points found tracing enabled depends on timing, so no count is checked.
    service.join();
    // Handle, flags and level are separate values, so an info point may pass its check under one
    // setting and pick up the handle of the next. That is why point 13 may carry the handle of the
    // errors-only setting.
    for (const auto& e : Take()) {
        if (e.Number() == 13) {
            ASSERT_EQ(e.Size(), 112);
            EXPECT_EQ(e.U32(2), 2u);
            EXPECT_EQ(e.U32(3), 3u);
            // Old or new values, never others.
            EXPECT_TRUE(e.logger == LoggerOf(0xFFF, 255) || e.logger == LoggerOf(TRZ_ERROR, 9)) << e.logger;
        } else {
            ASSERT_EQ(e.Number(), 20);
            EXPECT_EQ(e.Size(), 64);
        }
    }
}

// ------------------------------------------------------------ formats and decoder

TEST(TraceFormats, CoreHasOneFormatPerPointFrom10To25) {
    // 9 and 26 lie just outside the numbers in use and must find nothing, which pins both ends of
    // the range that the loop walks.
    EXPECT_EQ(FindMessageFormat(Component::Core, 9), nullptr);
    EXPECT_EQ(FindMessageFormat(Component::Core, 26), nullptr);
    for (std::uint16_t n = trace_core::OPEN_PROVIDER_REGISTERED; n <= trace_core::WRITE_RESULT; ++n) {
        const MessageFormat* f = FindMessageFormat(Component::Core, n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(f->Number, n);
        EXPECT_EQ(f->Source, Component::Core);
    }
    std::size_t count = 0;
    const MessageFormat* all = MessageFormats(&count);
    // Compares each pair once, over the whole table and thus for both components. A lookup goes by
    // component and number, so two entries sharing both would make its answer ambiguous.
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            EXPECT_FALSE(all[i].Source == all[j].Source && all[i].Number == all[j].Number) << all[i].Text;
}

TEST(TraceFormats, ProxyHasOneFormatPerPointFrom10To46) {
    EXPECT_EQ(FindMessageFormat(Component::Proxy, 9), nullptr);
    EXPECT_EQ(FindMessageFormat(Component::Proxy, 47), nullptr);
    for (std::uint16_t n = trace_proxy::BACK_TO_QUEUE_NULL_PAYLOAD; n <= trace_proxy::CAPABILITY_NO_MEMORY; ++n) {
        const MessageFormat* f = FindMessageFormat(Component::Proxy, n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(f->Source, Component::Proxy);
    }
}

TEST_F(Trace, EveryFormatDecodesAnEventOfItsShape) {
    std::size_t count = 0;
    const MessageFormat* all = MessageFormats(&count);
    ASSERT_GE(count, 16u);
    for (std::size_t i = 0; i < count; ++i) {
        const MessageFormat& f = all[i];
        SCOPED_TRACE(f.Text);
        const std::uint32_t value = 7;
        // Zeroed entries behind the arguments end the list. With four slots this works for formats
        // of up to three arguments; one with four would leave no terminator, so the array has to
        // grow with it.
        Arg args[4] = {};
        for (int a = 0; a < f.ArgCount; ++a) args[a] = f.Args[a] == ArgKind::U32 ? Arg{&value, 4} : Arg{"s", 2};
        WriteTraceMessage(kLogger, MessageGuid(f.Source), f.Number, args);
        auto events = Take();
        ASSERT_EQ(events.size(), 1u);
        bool ok = false;
        std::string line = events[0].Decode(&ok);
        EXPECT_TRUE(ok) << line;
        // The decoder prints a question mark for a GUID it was not given. The check also means
        // that no format text may contain one.
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
        // rfind with position 0 can match only at the start, so this is a test for the prefix:
        // component, number and class, such as "core 13 info ".
        EXPECT_EQ(line.rfind(std::string(ComponentName(f.Source)) + " " + std::to_string(f.Number) + " " +
                                 ClassName(f.EventClass) + " ",
                             0),
                  0u)
            << line;
    }
}

TEST_F(Trace, DecoderWritesOneLinePerEvent) {
    // The lambdas capture nothing, so they convert to plain function pointers. ok is false where
    // the arguments do not fit the format or the number is unknown; the line is still written,
    // with the format text left unfilled and the raw values after it.
    const struct {
        void (*emit)();
        bool ok;
        const char* line;
    } cases[] = {
        {[] { Point(Component::Core, trace_core::OPEN_HOOK_SET, Class::Info, 3u, 0x1234u, 0u); }, true,
         "core 13 info DriverOpen: hook set (channel 3, context 0x1234, status 0)"},
        {[] { PointString(Component::Core, trace_core::OPEN_CHANNEL_QUERY, Class::Info, "QELTWN "); }, true,
         "core 11 info DriverOpen: channel query (QELTWN )"},
        {[] { PointString(Component::Core, trace_core::OPEN_CHANNEL_QUERY_FAILED, Class::Error, "QELTWN ", 1011); },
         true, "core 12 error DriverOpen: channel query failed (QELTWN , status 1011)"},
        {[] { PointString(Component::Core, trace_core::OPEN_CHANNEL_QUERY, Class::Info, nullptr); }, true,
         "core 11 info DriverOpen: channel query (NULL)"},
        {[] { PointString(Component::Core, trace_core::OPEN_CHANNEL_QUERY, Class::Info, "a\nb\\"); }, true,
         "core 11 info DriverOpen: channel query (a\\x0ab\\x5c)"},
        {[] { Point(Component::Core, trace_core::OPEN_HOOK_SET_FAILED, Class::Error, 0xFFFFFFFBu); }, true,
         "core 14 error DriverOpen: hook set failed (status -5)"},
        {[] { Point(Component::Core, trace_core::WRITE_RESULT, Class::Info, 1016u); }, true,
         "core 25 info WritePacket: VirtualWrite result 1016"},
        {[] { Point(Component::Core, trace_core::OPEN_DONE, Class::EntryExit); }, true,
         "core 17 entryexit DriverOpen: done"},
        {[] { Point(Component::Core, trace_core::HOOK_EXIT, Class::EntryExit); }, true,
         "core 24 entryexit ArrivalHook: exit"},
        // What the table does not describe is shown as found.
        {[] { Point(Component::Core, trace_core::OPEN_HOOK_SET, Class::Info, 1u); }, false,
         "core 13 info DriverOpen: hook set (channel %u, context 0x%x, status %d) [arguments do not match] (0x1)"},
        {[] { PointString(Component::Core, trace_core::OPEN_HOOK_SET_FAILED, Class::Error, "QELTWN "); }, false,
         "core 14 error DriverOpen: hook set failed (status %d) [arguments do not match] (\"QELTWN \")"},
        {[] { Point(Component::Core, 99, Class::Info, 5u, 6u); }, false, "core 99 unknown message (0x5, 0x6)"},
        {[] { Point(Component::Proxy, 200, Class::Info); }, false, "proxy 200 unknown message"},
    };
    for (const auto& c : cases) {
        c.emit();
        auto events = Take();
        ASSERT_EQ(events.size(), 1u) << c.line;
        // Starts as the opposite of the expected value, so a decoder that left it untouched would
        // fail.
        bool ok = !c.ok;
        EXPECT_EQ(events[0].Decode(&ok), c.line);
        EXPECT_EQ(ok, c.ok) << c.line;
    }
}

TEST_F(Trace, DecoderShowsAnArgumentBlockAsFound) {
    // Nine values of 4 bytes arrive as one field of 36. The decoder cannot tell where one value
    // ends, so it prints the size of the block in place of numbers.
    std::uint32_t v[9] = {};
    Arg args[10];
    for (int i = 0; i < 9; ++i) args[i] = {&v[i], 4};
    args[9] = {nullptr, 0};
    WriteTraceMessage(kLogger, &kCoreMessageGuid, trace_core::WRITE_RESULT, args);
    auto events = Take();
    ASSERT_EQ(events.size(), 1u);
    bool ok = true;
    EXPECT_EQ(events[0].Decode(&ok),
              "core 25 info WritePacket: VirtualWrite result %d [arguments do not match] (36 bytes)");
    EXPECT_FALSE(ok);
}

// Records a decoder may be given by a broken capture: a line, never a read
// outside what it was given.
TEST_F(Trace, DecoderRefusesMalformedRecords) {
    // The sound event the cases start from: 112 bytes, with the number and three values as its
    // four fields.
    Point(Component::Core, trace_core::OPEN_HOOK_SET, Class::Info, 3u, 4u, 5u);
    auto events = Take();
    ASSERT_EQ(events.size(), 1u);
    const RecordedEvent good = events[0];

    // Each change breaks one rule. A Size of 128 exceeds the 112 bytes present, 48 leaves no field
    // for the number, and 100 leaves 52 bytes behind the header, which is not a multiple of 16.
    const struct {
        const char* name;
        void (*change)(RecordedEvent&);
        const char* line;
    } cases[] = {
        {"short", [](RecordedEvent& e) { e.record.resize(40); }, "malformed event record (40 bytes)"},
        {"size_beyond_record", [](RecordedEvent& e) { StoreU16(e.record.data(), 128); },
         "malformed event record (Size 128)"},
        {"no_mof_field", [](RecordedEvent& e) { StoreU16(e.record.data(), 48); }, "malformed event record (Size 48)"},
        {"size_between_fields", [](RecordedEvent& e) { StoreU16(e.record.data(), 100); },
         "malformed event record (Size 100)"},
        {"not_a_message", [](RecordedEvent& e) { e.record[4] = 0; }, "malformed event record (Size 112)"},
        {"data_missing", [](RecordedEvent& e) { e.data.pop_back(); },
         "malformed event record (4 MOF fields, 3 copied)"},
        {"data_shorter", [](RecordedEvent& e) { e.data[2].pop_back(); },
         "malformed event record (MOF field 2: 4 bytes, 3 copied)"},
        {"number_too_wide",
         [](RecordedEvent& e) {
             // Offset 48 + 8 is the length of field 0. The data grows to 4 bytes with it, so the
             // two still agree and the record is refused for the width of its number, not for
             // missing bytes.
             StoreU32(e.record.data() + 48 + 8, 4);
             e.data[0].resize(4);
         },
         "malformed event record (message number of 4 bytes)"},
        {"unknown_guid", [](RecordedEvent& e) { e.guid = kControlGuid; },
         "unknown component {ddd381ab-0c77-4589-8eb9-66a05adfe57f} 13 (0x3, 0x4, 0x5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that damage does not add up.
        RecordedEvent e = good;
        c.change(e);
        bool ok = true;
        EXPECT_EQ(e.Decode(&ok), c.line);
        EXPECT_FALSE(ok);
    }

    // Without a GUID and into buffers too small for the line.
    std::vector<MofData> fields;
    // The fields point into good.data and the view into good.record, so good has to outlive the
    // view.
    for (const auto& d : good.data) fields.push_back({d.data(), static_cast<std::uint32_t>(d.size())});
    EventView view{good.record.data(), good.record.size(), nullptr, fields.data(), fields.size()};
    char line[64];
    EXPECT_FALSE(DecodeEvent(view, line, sizeof line));
    EXPECT_STREQ(line, "unknown component {?} 13 (0x3, 0x4, 0x5)");
    view.MessageGuid = &kCoreMessageGuid;
    char small[9];
    std::memset(small, 'X', sizeof small);
    // "core 13" and its NUL fill the 8 bytes exactly. The X in the ninth byte shows nothing was
    // written past them. The result is still true: it tells whether the event was understood, not
    // whether the line fitted.
    EXPECT_TRUE(DecodeEvent(view, small, 8));
    EXPECT_STREQ(small, "core 13");
    EXPECT_EQ(small[8], 'X');
    char one = 'X';
    // One byte has room for the NUL alone.
    DecodeEvent(view, &one, 1);
    EXPECT_EQ(one, 0);
    // With a size of 0 nothing may be written, not even a NUL, so a null buffer has to be
    // accepted.
    DecodeEvent(view, nullptr, 0);
}

}  // namespace
