// The channel object: creation and every way it fails, every close path,
// and the race between a close and the reader's callbacks.
#include <atomic>
#include <random>

#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

using platform::Fault;

class ChannelTest : public PipeTest {};

TEST_F(ChannelTest, CloseOfNoneDoesNothing) { PipeChannelClose(nullptr); }

// ---------------------------------------------------------------- creation
struct FaultCase {
    const char* name;
    Fault kind;
    std::uint32_t nth;
    std::uint32_t wantWriter;
    bool created;
    std::size_t callbacks;  // OPENED and CLOSED, or nothing
    int released;           // through the release of a built channel
};

const FaultCase kParentFaults[] = {
    {"FirstPipe", Fault::Pipe, 1, 1, false, 0, 0},       {"SecondPipe", Fault::Pipe, 2, 1, false, 0, 0},
    {"ChannelMemory", Fault::Heap, 1, 1, false, 0, 0},   {"WriteLock", Fault::Lock, 1, 1, false, 0, 0},
    {"ReaderThread", Fault::Thread, 1, 1, false, 0, 1},  {"WorkEvent", Fault::Event, 1, 1, false, 2, 1},
    {"QueueLock", Fault::Lock, 2, 1, false, 2, 1},       {"WriterThread", Fault::Thread, 2, 1, false, 2, 1},
    {"NoWriterWanted", Fault::Thread, 2, 0, true, 2, 0},
};

class ParentCreationFaults : public ChannelTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ParentCreationFaults, ReleaseWhatWasMadeOnce) {
    const FaultCase& c = GetParam();
    const long handles = OpenHandleCount();
    Recorder rec;
    platform::FaultFailNth(c.kind, c.nth);
    PipeChannel* ch = PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, c.wantWriter);
    EXPECT_EQ(ch != nullptr, c.created);
    EXPECT_GE(platform::FaultSeen(c.kind), c.created ? 1u : c.nth);  // the fault was reached
    platform::FaultReset();
    EXPECT_EQ(Watch().TotalReleased(), c.released);
    if (ch) {
        EXPECT_EQ(ch->WriterThread.load(), platform::kNoHandle);
        CloseAndWait(ch);
        rec.WaitClosed();
    }
    // A failing creation has made its callbacks before it returns.
    auto events = rec.Events();
    ASSERT_EQ(events.size(), c.callbacks);
    if (c.callbacks == 2) {
        EXPECT_EQ(events[0].event, PIPE_EVENT_OPENED);
        EXPECT_EQ(events[1].event, PIPE_EVENT_CLOSED);
    }
    if (handles >= 0) {
        EXPECT_EQ(OpenHandleCount(), handles);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ParentCreationFaults, ::testing::ValuesIn(kParentFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

const FaultCase kChildFaults[] = {
    {"ChannelMemory", Fault::Heap, 1, 1, false, 0, 0},  {"WriteLock", Fault::Lock, 1, 1, false, 0, 0},
    {"ReaderThread", Fault::Thread, 1, 1, false, 0, 1}, {"WorkEvent", Fault::Event, 1, 1, false, 2, 1},
    {"QueueLock", Fault::Lock, 2, 1, false, 2, 1},      {"WriterThread", Fault::Thread, 2, 1, false, 2, 1},
};

class ChildCreationFaults : public ChannelTest, public ::testing::WithParamInterface<FaultCase> {};

// The child side over a parent's pipes: whatever it made is released, and
// the handles it was given are closed, so the parent sees its pipes break.
TEST_P(ChildCreationFaults, ReleaseWhatWasMadeAndTheHandlesGiven) {
    const FaultCase& c = GetParam();
    const long handles = OpenHandleCount();
    Recorder parentRec, childRec;
    PipeChannel* parent = PipeChannelCreate(&Recorder::Callback, parentRec.Context(), 0, 1);
    ASSERT_NE(parent, nullptr);
    OsHandle in = parent->ChildInput, out = parent->ChildOutput;
    parent->ChildInput = parent->ChildOutput = platform::kNoHandle;

    platform::FaultFailNth(c.kind, c.nth);
    PipeChannel* child = PipeChannelCreateOver(&Recorder::Callback, childRec.Context(), in, out, c.wantWriter);
    EXPECT_EQ(child, nullptr);
    EXPECT_GE(platform::FaultSeen(c.kind), c.nth);
    platform::FaultReset();
    EXPECT_EQ(childRec.Events().size(), c.callbacks);
    EXPECT_EQ(Watch().TotalReleased(), c.released);

    parentRec.WaitClosed();  // the child's 'p' or its closed handles end the parent's reader
    CloseAndWait(parent);
    if (handles >= 0) {
        EXPECT_EQ(OpenHandleCount(), handles);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ChildCreationFaults, ::testing::ValuesIn(kChildFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, WithoutWriterThreadItsPartsStayUnset) {
    Recorder rec;
    PipeChannel* ch = PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, 0);
    ASSERT_NE(ch, nullptr);
    EXPECT_NE(ch->ReaderThread, platform::kNoHandle);
    EXPECT_EQ(ch->WriterThread.load(), platform::kNoHandle);
    EXPECT_EQ(ch->WorkEvent, platform::kNoHandle);
    EXPECT_NE(ch->ChildInput, platform::kNoHandle);
    EXPECT_NE(ch->ChildOutput, platform::kNoHandle);
    CloseAndWait(ch);
}

TEST_F(ChannelTest, CloseFromOpenedWaitsForTheCreationAndIsDeferred) {
    Recorder rec;
    rec.onOpened = [](PipeChannel* ch) { PipeChannelClose(ch); };
    PipeChannel* ch = PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, 1);
    ASSERT_NE(ch, nullptr);  // complete, and already handed to its reader: not touched again
    Watch().WaitReleased(ch);
    rec.WaitClosed();
    EXPECT_EQ(Watch().Released(ch), 1);
    EXPECT_EQ(rec.Events().size(), 2u);
}

TEST_F(ChannelTest, CloseFromOpenedOfAFailingCreationLeavesTheReleaseToIt) {
    Recorder rec;
    rec.onOpened = [](PipeChannel* ch) { PipeChannelClose(ch); };
    rec.onClosed = [](PipeChannel* ch) { PipeChannelClose(ch); };
    platform::FaultFailNth(Fault::Thread, 2);
    EXPECT_EQ(PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, 1), nullptr);
    platform::FaultReset();
    EXPECT_EQ(rec.Events().size(), 2u);
    EXPECT_EQ(Watch().TotalReleased(), 1);
}

// ---------------------------------------------------------------- closes
class CloseNeverStarted : public ChannelTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CloseNeverStarted, ChildEndsBreakThePipes) {
    const long handles = OpenHandleCount();
    Recorder rec;
    PipeChannel* ch = PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, GetParam());
    ASSERT_NE(ch, nullptr);
    WaitOutOfCallback(rec, PIPE_EVENT_OPENED, ch);
    PipeChannelClose(ch);
    // No peer answered; the reader's read failed once the child ends were
    // closed, and it made its last call during the close.
    auto events = rec.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, PIPE_EVENT_OPENED);
    EXPECT_EQ(events[1].event, PIPE_EVENT_CLOSED);
    EXPECT_EQ(Watch().Released(ch), 1);
    if (handles >= 0) {
        EXPECT_EQ(OpenHandleCount(), handles);
    }
}

INSTANTIATE_TEST_SUITE_P(WriterThread, CloseNeverStarted, ::testing::Values(0u, 1u));

TEST_F(ChannelTest, CloseFromOutsideWhileThePeerIsAlive) {
    Recorder parentRec, childRec;
    bool handlesOpenAtClosed = false;
    parentRec.onClosed = [&](PipeChannel* ch) {
        handlesOpenAtClosed = ch->ReadHandle != platform::kNoHandle && ch->WriteHandle != platform::kNoHandle;
    };
    ChannelPair pair;
    ASSERT_TRUE(pair.Create(&parentRec, 1, &childRec, 1));
    EXPECT_EQ(PipeChannelWrite(pair.parent, "before", 6, nullptr), 6u);
    childRec.WaitFor(PIPE_EVENT_MESSAGE);
    WaitOutOfCallback(parentRec, PIPE_EVENT_OPENED, pair.parent);
    // The child's reader must answer the close request: until this close
    // has returned, nothing else could end the parent's read.
    PipeChannelClose(pair.parent);
    EXPECT_EQ(parentRec.Count(PIPE_EVENT_CLOSED), 1u);
    EXPECT_TRUE(handlesOpenAtClosed);
    EXPECT_EQ(Watch().Released(pair.parent), 1);
    childRec.WaitClosed();
    CloseAndWait(pair.child);
    EXPECT_EQ(childRec.Bodies(), std::vector<std::string>{"before"});
}

struct DeferredCase {
    const char* name;
    std::uint32_t event;  // the callback that closes
    std::uint32_t wantWriter;
};

class DeferredClose : public ChannelTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredClose, ReleasedByTheReaderAfterTheCallback) {
    const DeferredCase& c = GetParam();
    Recorder rec;
    RawPeerChannel peer;
    std::uint32_t stateAfterClose = 0, destroyAfterClose = 0;
    auto close = [&](PipeChannel* channel) {
        PipeChannelClose(channel);  // returns at once
        stateAfterClose = channel->CloseState.load();
        destroyAfterClose = channel->DestroyOnExit.load();
    };
    if (c.event == PIPE_EVENT_MESSAGE) {
        rec.onMessage = [&](PipeChannel* channel, std::uint32_t n) {
            EXPECT_EQ(n, 10000u);
            char head[10];
            std::uint32_t got = 0;
            EXPECT_EQ(PipeChannelRead(channel, head, 10, &got), 1);
            close(channel);
        };
    } else {
        rec.onClosed = close;
    }
    ASSERT_TRUE(peer.Create(&rec, c.wantWriter, 1u << 20));
    PipeChannel* ch = peer.ch;
    if (c.event == PIPE_EVENT_MESSAGE) {
        // The rest of the body is skipped; the frame behind it is never parsed.
        WriteRaw(peer.peerOut, Frame(Pattern(11, 10000)) + Frame("late"));
    } else {
        peer.ClosePeerOut();
    }
    Watch().WaitReleased(ch);
    EXPECT_EQ(Watch().Released(ch), 1);
    EXPECT_EQ(stateAfterClose, CLOSE_PENDING);
    EXPECT_EQ(destroyAfterClose, 1u);
    auto events = rec.Events();
    ASSERT_EQ(events.size(), c.event == PIPE_EVENT_MESSAGE ? 3u : 2u);
    EXPECT_EQ(events.back().event, PIPE_EVENT_CLOSED);
    // The close request, then the reader's last acknowledgement. With a
    // writer thread they go out only if it reaches them before the handle
    // is closed.
    std::string sent = peer.sent.Rest();
    if (c.wantWriter) {
        EXPECT_EQ(std::string("pi").substr(0, sent.size()), sent);
    } else {
        EXPECT_EQ(sent, "pi");
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DeferredClose,
                         ::testing::Values(DeferredCase{"FromMessage", PIPE_EVENT_MESSAGE, 0},
                                           DeferredCase{"FromMessageWithWriter", PIPE_EVENT_MESSAGE, 1},
                                           DeferredCase{"FromClosed", PIPE_EVENT_CLOSED, 0},
                                           DeferredCase{"FromClosedWithWriter", PIPE_EVENT_CLOSED, 1}),
                         [](const ::testing::TestParamInfo<DeferredCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ChannelTest, AfterThePeerHasGoneTheChannelWaitsForItsOwner) {
    Recorder rec;
    RawPeerChannel peer;
    ASSERT_TRUE(peer.Create(&rec, 1));
    peer.ClosePeerOut();
    WaitOutOfCallback(rec, PIPE_EVENT_CLOSED, peer.ch);
    EXPECT_EQ(Watch().Released(peer.ch), 0);
    EXPECT_NE(peer.ch->ReaderThread, platform::kNoHandle);
    PipeChannelClose(peer.ch);  // the wait for the ended reader returns at once
    EXPECT_EQ(Watch().Released(peer.ch), 1);
    EXPECT_EQ(rec.Count(PIPE_EVENT_CLOSED), 1u);
}

// ---------------------------------------------------------------- the race
// The child side keeps one small frame queued at a time, each queued from
// the completion of the one before, until a write fails or is drained.
struct Stream {
    static std::uint32_t Complete(PipeChannel* ch, const WriteReport* report) {
        if (report->Written == report->Size) PipeChannelWrite(ch, kBody, sizeof kBody, &kNext);
        return 0;
    }
    static constexpr char kBody[16] = "0123456789abcde";
    static constexpr WriteCompletion kNext{0, &Complete};
};

struct RaceCase {
    const char* name;
    std::uint32_t parentWriter;
    bool fromCallback;
};

class CloseRace : public ChannelTest, public ::testing::WithParamInterface<RaceCase> {};

// A close that meets the reader entering or leaving a callback releases
// the channel exactly once, and no callback follows CLOSED.
TEST_P(CloseRace, ReleasedExactlyOnce) {
    const RaceCase& c = GetParam();
#if defined(_WIN32)
    const int rounds = 40;  // every round starts threads, which wine makes slow
#else
    const int rounds = 150;
#endif
    std::mt19937 random(1234);
    for (int round = 0; round < rounds; ++round) {
        Recorder parentRec, childRec;
        const std::uint32_t closeAt = random() % 6;
        const int spin = static_cast<int>(random() % 2000);
        std::atomic<bool> closedByCallback{false};
        parentRec.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
            Recorder::ReadBody(ch, n);
            if (c.fromCallback && parentRec.Count(PIPE_EVENT_MESSAGE) == closeAt && !closedByCallback) {
                closedByCallback = true;
                PipeChannelClose(ch);
            }
        };
        ChannelPair pair;
        ASSERT_TRUE(pair.Create(&parentRec, c.parentWriter, &childRec, 1));
        PipeChannel* parent = pair.parent;
        EXPECT_EQ(PipeChannelWrite(pair.child, Stream::kBody, sizeof Stream::kBody, &Stream::kNext), 0u);
        if (!c.fromCallback) {
            parentRec.WaitFor(PIPE_EVENT_MESSAGE, closeAt);
            for (int i = 0; i < spin; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            PipeChannelClose(parent);
        }
        // The child's reader ends on the parent's close request or on its
        // broken pipe; its owner then closes it, as a proxy that ends would.
        // (Closed while still inside its CLOSED callback, the close would be
        // deferred and wait for the child's WriteLock, which its writer may
        // hold in a flush that waits for the parent to read; on Windows the
        // parent may in turn wait in a flush for the child to read.)
        WaitOutOfCallback(childRec, PIPE_EVENT_CLOSED, pair.child);
        PipeChannelClose(pair.child);
        Watch().WaitReleased(parent);
        Watch().WaitReleased(pair.child);
        parentRec.WaitClosed();
        ASSERT_EQ(Watch().Released(parent), 1) << "round " << round;
        ASSERT_EQ(Watch().Released(pair.child), 1) << "round " << round;
        ASSERT_EQ(parentRec.Count(PIPE_EVENT_CLOSED), 1u);
        ASSERT_EQ(parentRec.Events().back().event, PIPE_EVENT_CLOSED);
        Watch().Install();  // a later channel may reuse an address
    }
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseRace,
                         ::testing::Values(RaceCase{"FromOutside", 1, false}, RaceCase{"FromOutsideNoWriter", 0, false},
                                           RaceCase{"FromCallback", 1, true},
                                           RaceCase{"FromCallbackNoWriter", 0, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::test
