// The sending side: frames with and without completion, the piece size,
// control bytes, the writer thread and its drain.
#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

// Runs a channel against a raw peer and compares the bytes that reach the peer with hand-built
// frames. Each test first calls Make, which creates the channel with or without a writer thread,
// then sends and takes the result from peer_.sent. Completion reports go to a Reports object,
// which has to be put in Reports::current before a write that carries a completion. The records
// from Watch() show which thread wrote or flushed and in what order. TearDown ends the peer's side
// before it closes the channel.
class WriteTest : public PipeTest {
protected:
    // A null ch skips the close, so a test that has closed the channel itself sets peer_.ch to
    // null first. The raw ends are closed either way.
    void TearDown() override {
        if (peer_.ch) {
            // The peer goes away, so the reader ends; then the close.
            peer_.ClosePeerOut();
            CloseAndWait(peer_.ch);
        }
        peer_.ClosePeer();
        PipeTest::TearDown();
    }
    // A nonzero wantWriter asks for a writer thread. A test that closes peerIn itself passes
    // collect as false. The assertion leaves only Make when it fails, not the test that called it.
    void Make(std::uint32_t wantWriter, bool collect = true) {
        ASSERT_TRUE(peer_.Create(&rec_, wantWriter, 1u << 20, collect));
    }
    // The next n bytes the raw peer was sent.
    std::string Sent(std::size_t n) { return peer_.sent.Take(n); }

    Recorder rec_;
    RawPeerChannel peer_;
};

// Collects completion reports.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WriteReport> reports;
    // Filled together with reports under the same lock, so threads[i] is the thread that delivered
    // reports[i].
    std::vector<std::thread::id> threads;

    // A completion holds a plain function pointer, so this is static and finds its object through
    // current. The report is copied, since the pointer is used only during the call. Notifying
    // with the lock held means a waiter cannot return and destroy a local Reports before
    // notify_all is done.
    static std::uint32_t Complete(PipeChannel*, const WriteReport* report) {
        Reports* self = current;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back(*report);
        self->threads.push_back(std::this_thread::get_id());
        self->changed.notify_all();
        return 0;
    }
    // The predicate covers reports that came in before the wait began. There is no time limit, so
    // a report that never comes hangs the test.
    void WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return reports.size() >= n; });
    }
    // Usually points at a local of the running test, so each completion still outstanding must be
    // reported before that test returns.
    static inline Reports* current = nullptr;
};

TEST_F(WriteTest, EmptyBodyIsFrameOfLengthZero) {
    Make(0);
    EXPECT_EQ(PipeChannelWrite(peer_.ch, nullptr, 0, nullptr), 0u);
    // The length is passed explicitly because the zero bytes would otherwise end the string after
    // the f.
    EXPECT_EQ(Sent(5), std::string("f\0\0\0\0", 5));
}

struct PieceCase {
    const char* name;
    std::uint32_t length;
    // The body writes expected, in order; the header's two writes are not listed here.
    std::vector<std::uint32_t> pieces;
};

class PieceWrites : public WriteTest, public ::testing::WithParamInterface<PieceCase> {};

// The header goes out as a write of 1 and a write of 4 with no flush of its own. For 0x100001
// bytes the full record is Write 1, Write 4, Write 0x100000, Flush, Write 1, Flush. With no
// completion the frame is written before the call returns, even though a writer thread exists, so
// Io() is read without waiting.
TEST_P(PieceWrites, EachPieceFollowedByAFlush) {
    const PieceCase& c = GetParam();
    Make(1);
    const std::string body = Pattern(7, c.length);
    Watch().Track(peer_.ch);
    EXPECT_EQ(PipeChannelWrite(peer_.ch, body.data(), c.length, nullptr), c.length);
    EXPECT_EQ(Sent(5 + body.size()), Frame(body));

    std::vector<std::pair<PipeIoEvent, std::uint32_t>> expected = {{PipeIoEvent::Write, 1}, {PipeIoEvent::Write, 4}};
    for (auto p : c.pieces) {
        expected.push_back({PipeIoEvent::Write, p});
        expected.push_back({PipeIoEvent::Flush, 0});
    }
    std::vector<std::pair<PipeIoEvent, std::uint32_t>> seen;
    for (const auto& r : Watch().Io()) seen.push_back({r.event, r.bytes});
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PieceWrites,
                         ::testing::Values(PieceCase{"Small", 3, {3}},
                                           PieceCase{"ExactlyOnePiece", 0x100000, {0x100000}},
                                           PieceCase{"OneByteMore", 0x100001, {0x100000, 1}},
                                           PieceCase{"TwoPiecesAndSome", 0x200005, {0x100000, 0x100000, 5}}),
                         [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST_F(WriteTest, CompletionWithoutWriterThreadRunsBeforeTheWriteReturns) {
    Make(0);
    Reports reports;
    Reports::current = &reports;
    WriteCompletion completion{0xC0FFEE, &Reports::Complete};
    const std::string body = "payload";
    EXPECT_EQ(PipeChannelWrite(peer_.ch, body.data(), 7, &completion), 7u);
    // No wait or lock is needed here, since the report was made on this same thread during the
    // write.
    ASSERT_EQ(reports.reports.size(), 1u);
    const WriteReport& r = reports.reports[0];
    EXPECT_EQ(r.UserValue, 0xC0FFEEu);
    EXPECT_EQ(r.Data, body.data());
    EXPECT_EQ(r.Size, 7u);
    EXPECT_EQ(r.Written, 7u);
    EXPECT_EQ(reports.threads[0], std::this_thread::get_id());
    EXPECT_EQ(Sent(12), Frame(body));
}

TEST_F(WriteTest, CompletionWithWriterThreadIsReportedLaterByIt) {
    Make(1);
    Reports reports;
    Reports::current = &reports;
    const std::string body = Pattern(8, 3000);
    WriteCompletion completion{42, &Reports::Complete};
    // Zero here means queued, not failed; the byte count comes later in the report. The report
    // hands back the caller's own pointer, so body is kept until then.
    EXPECT_EQ(PipeChannelWrite(peer_.ch, body.data(), 3000, &completion), 0u);
    completion.Complete = nullptr;  // the queued frame kept its own copy
    EXPECT_EQ(Sent(3005), Frame(body));
    // The peer can have all the bytes before the completion has run, so taking them does not
    // replace this wait.
    reports.WaitFor(1);
    const WriteReport& r = reports.reports[0];
    EXPECT_EQ(r.UserValue, 42u);
    EXPECT_EQ(r.Data, body.data());
    EXPECT_EQ(r.Size, 3000u);
    EXPECT_EQ(r.Written, 3000u);
    EXPECT_NE(reports.threads[0], std::this_thread::get_id());
}

// The second body is one byte longer than a piece, yet the failure gives a single report with
// Written 0, not one for each piece.
TEST_F(WriteTest, WritesToAPeerThatHasGoneFail) {
    Make(0, false);
    CloseRaw(&peer_.peerIn);
    Reports reports;
    Reports::current = &reports;
    WriteCompletion completion{1, &Reports::Complete};
    const std::string big = Pattern(9, 0x100001);
    EXPECT_EQ(PipeChannelWrite(peer_.ch, "abc", 3, nullptr), 0u);
    EXPECT_EQ(PipeChannelWrite(peer_.ch, big.data(), 0x100001, &completion), 0u);
    ASSERT_EQ(reports.reports.size(), 1u);
    EXPECT_EQ(reports.reports[0].Written, 0u);
}

TEST_F(WriteTest, CompleteMayWriteToTheSameChannel) {
    // The WriteLock is re-entrant: a Complete routine runs with it held.
    Make(0);
    // Static so that the lambda needs no capture and still converts to a function pointer.
    static PipeChannel* channel;
    channel = peer_.ch;
    WriteCompletion completion{0, [](PipeChannel* ch, const WriteReport*) -> std::uint32_t {
                                   EXPECT_EQ(ch, channel);
                                   return PipeChannelWrite(ch, "second", 6, nullptr);
                               }};
    // The nested write starts after the first frame is complete, so the frames do not mix: 5 + 5
    // bytes, then 5 + 6. It passes no completion, which ends the recursion, and the outer call
    // still returns its own count of 5.
    EXPECT_EQ(PipeChannelWrite(peer_.ch, "first", 5, &completion), 5u);
    EXPECT_EQ(Sent(10 + 11), Frame("first") + Frame("second"));
}

TEST_F(WriteTest, DrainReportsQueuedFramesWithWrittenZero) {
    Make(1);
    static Reports reports;
    Reports::current = &reports;
    // The object is static, so a repeated run in the same process would otherwise start with the
    // old reports.
    reports.reports.clear();
    reports.threads.clear();
    static const char second[] = "second";
    static const char third[] = "third";
    // The first frame's completion queues two more and then tells the
    // writer thread to stop, as a close does.
    WriteCompletion first{1, [](PipeChannel* ch, const WriteReport* report) -> std::uint32_t {
                              Reports::Complete(ch, report);
                              WriteCompletion next{2, &Reports::Complete};
                              EXPECT_EQ(PipeChannelWrite(ch, second, 6, &next), 0u);
                              // Changing next after the first write is fine because each queued
                              // frame has its own copy; the reports show 2 and then 3.
                              next.UserValue = 3;
                              EXPECT_EQ(PipeChannelWrite(ch, third, 5, &next), 0u);
                              // Set on the writer thread itself, inside the first completion, so
                              // both frames are already queued when that thread next looks at the
                              // flag.
                              ch->StopWriter.store(1);
                              return 0;
                          }};
    EXPECT_EQ(PipeChannelWrite(peer_.ch, "first", 5, &first), 0u);
    reports.WaitFor(3);
    ASSERT_EQ(reports.reports.size(), 3u);
    EXPECT_EQ(reports.reports[0].UserValue, 1u);
    EXPECT_EQ(reports.reports[0].Written, 5u);
    EXPECT_EQ(reports.reports[1].UserValue, 2u);
    EXPECT_EQ(reports.reports[1].Data, second);
    EXPECT_EQ(reports.reports[1].Size, 6u);
    EXPECT_EQ(reports.reports[1].Written, 0u);
    EXPECT_EQ(reports.reports[2].UserValue, 3u);
    EXPECT_EQ(reports.reports[2].Written, 0u);
    EXPECT_EQ(reports.threads[1], reports.threads[0]);  // the writer thread drained them

    // Only the first frame went out; the close's request, queued for a writer
    // that has stopped, is released with the channel.
    EXPECT_EQ(Sent(10), Frame("first"));
    peer_.ClosePeerOut();
    CloseAndWait(peer_.ch);
    // Keeps TearDown from closing the channel a second time.
    peer_.ch = nullptr;
    EXPECT_EQ(peer_.sent.Rest(), "");
    EXPECT_EQ(reports.reports.size(), 3u);
}

TEST_F(WriteTest, QueuedFrameWhoseItemCannotBeAllocatedIsLostButNoControlByte) {
    Make(1);
    Reports reports;
    Reports::current = &reports;
    WriteCompletion completion{5, &Reports::Complete};
    platform::FaultFailNth(platform::Fault::Heap, 1);
    // The return value is 0 for a lost frame just as for a queued one, and no report follows, so
    // the caller cannot tell them apart here.
    EXPECT_EQ(PipeChannelWrite(peer_.ch, "lost", 4, &completion), 0u);
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 1u);
    platform::FaultFailNth(platform::Fault::Heap, 1);
    // A control byte allocates nothing, so no heap failure can lose it.
    EXPECT_EQ(PipeChannelPing(peer_.ch), 0u);
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 1u);
    platform::FaultReset();
    completion.UserValue = 6;
    EXPECT_EQ(PipeChannelWrite(peer_.ch, "kept", 4, &completion), 0u);
    reports.WaitFor(1);
    EXPECT_EQ(Sent(10), "h" + Frame("kept"));  // no "lost" before it
    ASSERT_EQ(reports.reports.size(), 1u);
    EXPECT_EQ(reports.reports[0].UserValue, 6u);
    EXPECT_EQ(reports.reports[0].Written, 4u);
}

struct ControlCase {
    const char* name;
    std::uint32_t wantWriter;
};

class ControlBytes : public WriteTest, public ::testing::WithParamInterface<ControlCase> {};

// With a writer thread a send may return before its byte is written, so each Sent(1) waits for
// that byte before the next is sent.
TEST_P(ControlBytes, QueuedWithAWriterThreadElseWrittenAtOnce) {
    Make(GetParam().wantWriter);
    Watch().Track(peer_.ch);
    EXPECT_EQ(PipeChannelPing(peer_.ch), 0u);
    EXPECT_EQ(Sent(1), "h");
    EXPECT_EQ(SendPong(peer_.ch), 0u);
    EXPECT_EQ(Sent(1), "g");
    EXPECT_EQ(SendCloseAck(peer_.ch), 0u);
    EXPECT_EQ(Sent(1), "i");
    EXPECT_EQ(SendCloseRequest(peer_.ch), 0u);
    EXPECT_EQ(Sent(1), "p");
    // The peer's ping is answered and its pong taken without a callback.
    WriteRaw(peer_.peerOut, "hg" + Frame("after"));
    EXPECT_EQ(Sent(1), "g");
    rec_.WaitFor(PIPE_EVENT_MESSAGE);
    EXPECT_EQ(rec_.Bodies(), std::vector<std::string>{"after"});

    // Five bytes, each written and flushed: with a writer thread all by it,
    // else the first four by this thread and the answer by the reader.
    auto io = Watch().WaitIo(10);
    // A byte can arrive before its flush is recorded, which is why the records are waited for:
    // five bytes give ten of them, writes at even indexes and flushes at odd ones.
    ASSERT_EQ(io.size(), 10u);
    for (std::size_t i = 0; i < io.size(); ++i) {
        EXPECT_EQ(io[i].event, i % 2 ? PipeIoEvent::Flush : PipeIoEvent::Write);
        bool here = io[i].thread == std::this_thread::get_id();
        EXPECT_EQ(here, !GetParam().wantWriter && i < 8) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ControlBytes,
                         ::testing::Values(ControlCase{"WithWriterThread", 1}, ControlCase{"WithoutWriterThread", 0}),
                         [](const ::testing::TestParamInfo<ControlCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WriteTest, PongsGoOutBeforeTheFrameBehindThemIsDelivered) {
    // Without a writer thread the reader answers at once, in stream order.
    std::size_t writesAtMessage = 0;
    std::string body;
    // Set before Make, so the callback is in place before the channel's reader can deliver
    // anything.
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        // Counted inside the callback, because bytes taken afterwards could not show that the
        // pongs preceded the delivery. The g between the two pings adds no record.
        writesAtMessage = Watch().Io().size();
        body = Recorder::ReadBody(ch, n);
    };
    Make(0);
    Watch().Track(peer_.ch);
    WriteRaw(peer_.peerOut, "hgh" + Frame("abc"));
    rec_.WaitFor(PIPE_EVENT_MESSAGE);
    EXPECT_EQ(writesAtMessage, 4u);  // two pongs, each written and flushed
    EXPECT_EQ(Sent(2), "gg");
    EXPECT_EQ(body, "abc");
}

}  // namespace
}  // namespace orvan::test
