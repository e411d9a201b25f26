// The event writer on win32 as the system's TraceEvent receives it: this
// program links the driver's code, and the ETW capture patches the
// program's own ADVAPI32 imports. The shapes that no trace point of the DLL
// makes (a missing string, more than eight arguments, the 8192-byte limit)
// are written here directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/trace/event_record.h"
#include "driver/trace/guids.h"
#include "driver/trace/trace.h"
#include "platform/posix/trace_service.h"
#include "protocol/byte_order.h"
#include "support/etw_capture.h"

namespace orvan::test {
namespace {

using trace::Arg;

constexpr std::uint64_t kLogger = 0x000000FF000C0001ull;  // any handle: the writer does not look at it
constexpr std::uint32_t kServiceAnswer = 1450;            // ERROR_NO_SYSTEM_RESOURCES

// Reports success and hands back a fixed handle of 1, so a registration made through this service
// completes without any real provider behind it.
std::uint32_t RegisterNothing(OrvanTraceControlProc, void*, const void*, std::uint32_t, void*, std::uint64_t* h) {
    *h = 1;
    return 0;
}
std::uint32_t UnregisterNothing(std::uint64_t) { return 0; }
// Gives a non-zero answer for each event, so the result the writer returns can be told apart from
// a plain 0 and traced back to this call.
std::uint32_t AnswerEvent(std::uint64_t, const void*) { return kServiceAnswer; }
const OrvanTraceService kService = {sizeof(OrvanTraceService), RegisterNothing, UnregisterNothing, AnswerEvent};

class TraceWriterEtw : public ::testing::Test {
protected:
    // Installs the capture once for the whole suite and only keeps the outcome. SetUp asserts on
    // it, so a failed installation fails each test with the stored error text instead of letting
    // it run against the real imports.
    static void SetUpTestSuite() {
        std::string error;
        installed_ = EtwCaptureInstall(EtwCaptureProgramModule(), &kService, &error);
        error_ = error;
    }
    void SetUp() override {
        ASSERT_TRUE(installed_) << error_;
        // Drops whatever was captured earlier, so a test counts only its own events.
        EtwCaptureTake();
    }
    static bool installed_;
    static std::string error_;
};
bool TraceWriterEtw::installed_ = false;
std::string TraceWriterEtw::error_;

// Goes through uintptr_t so that a 32-bit address is widened with zeros, as the 64-bit fields of
// the record need.
std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Stores the low half first: kLogger puts 0x000C0001 at offset 8 and 0x000000FF at offset 12.
void PutU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    StoreU32(&b[at], static_cast<std::uint32_t>(v));
    StoreU32(&b[at + 4], static_cast<std::uint32_t>(v >> 32));
}

// Header and MOF fields as TraceEvent must receive them; all else zero.
std::vector<std::uint8_t> Expected(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& fields) {
    // 48 bytes of header and 16 for each field. The message number is itself a field, so an event
    // with three arguments has four fields and 112 bytes.
    std::vector<std::uint8_t> b(48 + 16 * fields.size(), 0);
    StoreU16(&b[0], static_cast<std::uint16_t>(b.size()));
    b[4] = 0xFF;
    PutU64(b, 8, kLogger);
    // The header carries the address of the GUID, not a copy of its 16 bytes.
    PutU64(b, 24, Address(&trace::kCoreMessageGuid));
    StoreU32(&b[44], 0x1A0000);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PutU64(b, 48 + 16 * i, fields[i].first);
        // The length follows the 8-byte address, and the last 4 bytes of the field stay zero. For
        // field 1 the address is at 64, the length at 72 and the zeros at 76.
        StoreU32(&b[48 + 16 * i + 8], fields[i].second);
    }
    return b;
}

// The lengths cover the arguments alone, without the message number and the entry that ends the
// list.
struct Case {
    const char* name;
    std::vector<std::uint32_t> lengths;
    bool refused;  // over 8192 bytes: no TraceEvent call
};

TEST_F(TraceWriterEtw, RecordsReachTraceEventAsBuilt) {
    // The cases sit on both sides of two borders: eight against nine arguments, and 8192 against
    // 8193 bytes. Two arguments of 4096 bytes still pass, so the 2 bytes of the message number
    // don't count towards the limit.
    const Case cases[] = {
        {"none", {}, false},
        {"three_values", {4, 4, 4}, false},
        {"eight", {4, 4, 4, 4, 4, 4, 4, 4}, false},
        {"nine_in_one_block", {4, 4, 4, 4, 4, 4, 4, 4, 4}, false},
        {"twelve_mixed", {4, 1, 0, 7, 4, 4, 4, 4, 9, 2, 0, 4}, false},
        {"in_place_8192", {4096, 4096}, false},
        {"in_place_8193", {4096, 4097}, true},
        {"block_8192", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 192}, false},
        {"block_8193", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 193}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> data;
        std::vector<Arg> args;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            // One spare byte gives even a zero-length argument a non-null pointer. Twelve_mixed
            // has two of those, and they must not be taken for the null entry that ends the list.
            data.emplace_back(std::size_t{c.lengths[i]} + 1);
            // Each argument starts its byte pattern 31 higher than the one before, so swapped or
            // shifted arguments show up in the comparison.
            for (std::size_t j = 0; j < data.back().size(); ++j) data.back()[j] = static_cast<std::uint8_t>(i * 31 + j);
        }
        for (std::size_t i = 0; i < c.lengths.size(); ++i) args.push_back({data[i].data(), c.lengths[i]});
        args.push_back({nullptr, 0});

        const std::uint32_t result = trace::WriteTraceMessage(kLogger, &trace::kCoreMessageGuid, 10, args.data());
        // Taken before the branch, so an event wrongly sent in a refused case can't be counted in
        // the next one.
        const EtwCalls calls = EtwCaptureTake();
        if (c.refused) {
            EXPECT_EQ(result, trace::STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(calls.Events.empty());
            continue;
        }
        EXPECT_EQ(result, kServiceAnswer) << "the writer answers what TraceEvent answered";
        ASSERT_EQ(calls.Events.size(), 1u);
        const EtwEvent& e = calls.Events[0];
        EXPECT_EQ(e.Logger, kLogger);
        EXPECT_TRUE(e.Guid == trace::kCoreMessageGuid);
        EXPECT_EQ(e.Number(), 10);
        // Up to eight arguments, each field must point at the caller's own bytes. The address of
        // the message number is read from the event, as that storage belongs to the writer.
        if (c.lengths.size() <= 8) {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> fields = {{e.MofPtr(0), 2}};
            for (std::size_t i = 0; i < c.lengths.size(); ++i)
                fields.push_back({Address(data[i].data()), c.lengths[i]});
            EXPECT_EQ(e.Record, Expected(fields)) << "described in place";
            for (std::size_t i = 0; i < c.lengths.size(); ++i)
                EXPECT_TRUE(std::equal(e.Data[1 + i].begin(), e.Data[1 + i].end(), data[i].begin())) << i;
        } else {
            // Joins by the given lengths, which leaves out the spare bytes. Twelve_mixed comes to
            // 43 bytes, and its record has just two fields: the message number and the block.
            std::vector<std::uint8_t> joined;
            for (std::size_t i = 0; i < c.lengths.size(); ++i)
                joined.insert(joined.end(), data[i].begin(), data[i].begin() + c.lengths[i]);
            EXPECT_EQ(e.Record, Expected({{e.MofPtr(0), 2}, {e.MofPtr(1), static_cast<std::uint32_t>(joined.size())}}));
            EXPECT_EQ(e.Data[1], joined) << "all arguments back to back in one block";
        }
    }
}

TEST_F(TraceWriterEtw, MissingStringIsWrittenAsNull) {
    const std::uint32_t value = 0xA1B2C3D4;
    // A null string must still produce a field, while the null value in the next call must produce
    // none.
    trace::WriteString(kLogger, trace::Component::Core, 12, nullptr, &value);
    trace::WriteString(kLogger, trace::Component::Core, 11, "QELTWN ", nullptr);
    const EtwCalls calls = EtwCaptureTake();
    ASSERT_EQ(calls.Events.size(), 2u);
    const EtwEvent& missing = calls.Events[0];
    // 48 + 3 * 16: message number, string and value. The second event has no value and so takes 80
    // bytes.
    EXPECT_EQ(missing.Size(), 96);
    EXPECT_EQ(missing.MofLength(1), 5u);
    EXPECT_EQ(missing.Data[1], (std::vector<std::uint8_t>{'N', 'U', 'L', 'L', 0}));
    EXPECT_EQ(missing.MofLength(2), 4u);
    EXPECT_EQ(missing.Data[2], (std::vector<std::uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    const EtwEvent& text = calls.Events[1];
    EXPECT_EQ(text.Size(), 80);
    EXPECT_EQ(text.Data[1], (std::vector<std::uint8_t>{'Q', 'E', 'L', 'T', 'W', 'N', ' ', 0}));
}

}  // namespace
}  // namespace orvan::test
