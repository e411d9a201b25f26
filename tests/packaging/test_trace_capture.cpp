// Captures as orvan-sim --trace-file writes them, decoded by orvan-trace:
// every point of the message-format table through the capture format, broken
// captures, and on Linux a whole scanning session through the controller,
// whose orvan-trace lines must be the --trace lines of the same run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/trace/event_record.h"
#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"
#include "simulator/library_loader.h"
#include "simulator/trace_file.h"
#include "packaging/support/run_program.h"
#include "protocol/byte_order.h"

using namespace orvan;
using namespace orvan::host;
using namespace orvan::testing;

namespace {

// Most tests here follow one path: EventFor turns a row of the format table into an event,
// EveryPoint does so for the whole table, and the events reach a reader either through a capture
// built in memory or through a file handed to orvan-trace. The in-process DecodeEvent supplies the
// expected text, so the two ways of decoding are held against each other. Capture files lie beside
// the test programs, and each test removes its own at its end.
std::string Bin(const std::string& name) { return BinPath(name); }

// Both paths are quoted so that a folder with spaces stays one argument. Only standard output
// comes back in the result, with exit -1 if the program could not run.
ProgramRun Decode(const std::string& capture) {
    return RunProgram(Quoted(Bin(std::string("orvan-trace") + EXE)) + " " + Quoted(capture));
}

// One event as the provider writes it for a point of the table.
CapturedEvent EventFor(const trace::MessageFormat& f, std::uint32_t salt) {
    // The message number is the first data item and the arguments follow in table order. The salt
    // keeps the values of different points apart: with salt 3, argument 1 is the text "arg4" or
    // the number 3001.
    CapturedEvent e;
    e.Logger = 0x0000000B0C000001ull;
    e.MessageGuid = f.Source == trace::Component::Core ? trace::kCoreMessageGuid : trace::kProxyMessageGuid;
    std::uint8_t number[2];
    StoreU16(number, f.Number);
    e.Data.emplace_back(number, number + 2);
    for (unsigned i = 0; i < f.ArgCount; ++i) {
        if (f.Args[i] == trace::ArgKind::String) {
            const std::string text = "arg" + std::to_string(salt + i);
            e.Data.emplace_back(text.begin(), text.end());
            // The terminating zero is part of the item, so it counts in the length stored for it
            // below.
            e.Data.back().push_back(0);
        } else {
            std::uint8_t v[4];
            StoreU32(v, salt * 1000 + i);
            e.Data.emplace_back(v, v + 4);
        }
    }
    // One field descriptor per data item, the number included: a message with two arguments has
    // three.
    const std::size_t size = sizeof(trace::EventTraceHeader) + sizeof(trace::MofField) * e.Data.size();
    e.Record.assign(size, 0);
    StoreU16(&e.Record[0], static_cast<std::uint16_t>(size));
    e.Record[offsetof(trace::EventTraceHeader, ClassType)] = trace::EVENT_CLASS_TYPE_MESSAGE;
    StoreU32(&e.Record[offsetof(trace::EventTraceHeader, Flags)], trace::EVENT_MESSAGE_FLAGS);
    // Only the length, at offset 8 of each descriptor, is filled in. The eight bytes before it
    // stay zero, since the item's bytes travel in Data.
    for (std::size_t i = 0; i < e.Data.size(); ++i)
        StoreU32(&e.Record[sizeof(trace::EventTraceHeader) + i * sizeof(trace::MofField) + 8],
                 static_cast<std::uint32_t>(e.Data[i].size()));
    return e;
}

// The index in the table serves as the salt, and the events keep the table's order.
std::vector<CapturedEvent> EveryPoint() {
    std::size_t count = 0;
    const trace::MessageFormat* formats = trace::MessageFormats(&count);
    std::vector<CapturedEvent> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back(EventFor(formats[i], static_cast<std::uint32_t>(i)));
    return events;
}

// The header, then the records back to back. Nothing closes the list: a reader reaches the end
// when the bytes run out after a whole record.
std::vector<std::uint8_t> CaptureOf(const std::vector<CapturedEvent>& events) {
    std::vector<std::uint8_t> bytes = TraceFileHeader();
    for (const CapturedEvent& e : events) AppendTraceRecord(bytes, e);
    return bytes;
}

// Returns void because the ASSERT macros need it; a failed one leaves this function, not the test
// that called it.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

TEST(TraceCapture, EveryPointOfTheTableDecodesAsTheControllerLineWould) {
    const std::vector<CapturedEvent> events = EveryPoint();
    const std::string path = Bin("capture-every-point.bin");
    TraceFileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, &error)) << error;
    for (const CapturedEvent& e : events) writer.Write(e);
    // Closed before the decoder starts, because another process reads the file.
    ASSERT_TRUE(writer.Close());

    std::string expected;
    for (const CapturedEvent& e : events) {
        const std::string line = DecodeEvent(e);
        // The expected text comes from DecodeEvent itself, so without these two checks a point
        // that fails to decode could fail alike on both sides and still compare equal.
        EXPECT_EQ(line.find("[arguments do not match]"), std::string::npos) << line;
        EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
        expected += line + "\n";
    }
    const ProgramRun r = Decode(path);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, expected);
    std::remove(path.c_str());
}

// One event object is reused for all reads, so Next must replace its Data and Record; leftovers
// from the event before would break the comparison.
TEST(TraceCapture, ReaderGivesBackWhatWasWritten) {
    const std::vector<CapturedEvent> events = EveryPoint();
    TraceFileReader reader(CaptureOf(events));
    CapturedEvent e;
    std::string why;
    for (const CapturedEvent& want : events) {
        ASSERT_EQ(reader.Next(&e, &why), TraceFileStep::Event) << why;
        EXPECT_EQ(e.Logger, want.Logger);
        EXPECT_TRUE(e.MessageGuid == want.MessageGuid);
        EXPECT_EQ(e.Record, want.Record);
        EXPECT_EQ(e.Data, want.Data);
    }
    EXPECT_EQ(reader.Next(&e, &why), TraceFileStep::End);
}

struct BrokenCase {
    const char* name;
    void (*breakIt)(std::vector<std::uint8_t>& bytes);
    std::size_t goodEvents;  // read before the fault
};

class BrokenCapture : public ::testing::TestWithParam<BrokenCase> {};

// Three good records are damaged in one place. The records before the fault must still be read,
// and a further call after it must report the fault again, not resume further on.
TEST_P(BrokenCapture, StopsAtTheFaultWithAReason) {
    const std::vector<CapturedEvent> events = EveryPoint();
    std::vector<std::uint8_t> bytes = CaptureOf({events[0], events[1], events[2]});
    GetParam().breakIt(bytes);
    TraceFileReader reader(bytes);
    CapturedEvent e;
    std::string why;
    for (std::size_t i = 0; i < GetParam().goodEvents; ++i) ASSERT_EQ(reader.Next(&e, &why), TraceFileStep::Event);
    EXPECT_EQ(reader.Next(&e, &why), TraceFileStep::Malformed);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(reader.Next(&e, &why), TraceFileStep::Malformed);
}

// Offset of the third record's length field: the header and two records.
std::size_t ThirdRecord(const std::vector<std::uint8_t>& b) {
    std::size_t at = TRACE_FILE_HEADER_SIZE;
    // Each record is a four-byte length and then that many bytes: lengths of 60 and 70 put the
    // third record 64 + 74 bytes after the header.
    for (int i = 0; i < 2; ++i) at += 4 + LoadU32(&b[at]);
    return at;
}

// Faults in the header allow no event at all; faults in the third record leave the first two
// readable.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenCapture,
    ::testing::Values(BrokenCase{"NoMagic", [](std::vector<std::uint8_t>& b) { b[0] = 'X'; }, 0},
                      BrokenCase{"OtherVersion", [](std::vector<std::uint8_t>& b) { b[8] = 2; }, 0},
                      BrokenCase{"EmptyFile", [](std::vector<std::uint8_t>& b) { b.clear(); }, 0},
                      BrokenCase{"LastRecordCut", [](std::vector<std::uint8_t>& b) { b.pop_back(); }, 2},
                      BrokenCase{"LengthPastTheEnd",
                                 [](std::vector<std::uint8_t>& b) { StoreU32(&b[ThirdRecord(b)], 0x7FFFFFFF); }, 2},
                      BrokenCase{"RecordSizeOverTheLimit",
                                 [](std::vector<std::uint8_t>& b) { StoreU16(&b[ThirdRecord(b) + 4 + 24], 0xFFFF); },
                                 2},
                      BrokenCase{"BytesLeftOver",
                                 [](std::vector<std::uint8_t>& b) {
                                     // The length and the file grow by one byte together, so the
                                     // record still ends exactly at the end of the file. The fault
                                     // shows only inside it, as a byte that belongs to no item.
                                     const std::size_t at = ThirdRecord(b);
                                     StoreU32(&b[at], LoadU32(&b[at]) + 1);
                                     b.push_back(0);
                                 },
                                 2}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

TEST(TraceCapture, DecoderPrintsWhatPrecedesAFaultAndFails) {
    const std::vector<CapturedEvent> events = EveryPoint();
    std::vector<std::uint8_t> bytes = CaptureOf({events[0], events[1]});
    // The cut falls in the second record, so the first still decodes.
    bytes.erase(bytes.end() - 3, bytes.end());
    const std::string path = Bin("capture-cut.bin");
    WriteFile(path, bytes);
    const ProgramRun r = Decode(path);
    EXPECT_EQ(r.exit, 1);
    // An exact match: whatever the decoder says about the fault must not go to standard output.
    EXPECT_EQ(r.out, DecodeEvent(events[0]) + "\n");
    std::remove(path.c_str());
}

#if !defined(_WIN32)
// Lines of a transcript that --trace printed, without their lead.
std::string TraceLines(const std::string& transcript) {
    const std::string lead = "  trace    ";
    std::string out;
    std::size_t at = 0;
    while (at < transcript.size()) {
        std::size_t end = transcript.find('\n', at);
        // A last line without a newline still counts; at then passes the size and the loop ends.
        if (end == std::string::npos) end = transcript.size();
        const std::string line = transcript.substr(at, end - at);
        // Matches only at the start of the line, so other transcript lines are dropped.
        if (line.rfind(lead, 0) == 0) out += line.substr(lead.size()) + "\n";
        at = end + 1;
    }
    return out;
}

TEST(TraceCapture, WholeSessionThroughTheControllerDecodesAsTraceShowedIt) {
    const std::string path = Bin("capture-session.bin");
    // One run produces both the printed trace and the capture, because lines may hold values of
    // that run, such as the context address in "hook set".
    const ProgramRun sim =
        RunProgram("\"" + Bin("orvan-sim") + "\" --trace --trace-file \"" + path + "\" --no-files --dpi 100 --pages 2");
    ASSERT_EQ(sim.exit, 0) << sim.out;
    const std::string shown = TraceLines(sim.out);
    // The whole life of the driver: from its registration to its close.
    EXPECT_EQ(shown.rfind("core 10 info DriverOpen: trace provider registered\n", 0), 0u) << shown.substr(0, 200);
    EXPECT_NE(shown.find("core 18 entryexit DriverClose: entry\n"), std::string::npos);
    // Without proxy lines, a trace of the driver alone would satisfy the comparison below.
    EXPECT_NE(shown.find("proxy "), std::string::npos);

    const ProgramRun decoded = Decode(path);
    EXPECT_EQ(decoded.exit, 0);
    EXPECT_EQ(decoded.out, shown);
    std::remove(path.c_str());
}
#endif

}  // namespace
