// A parent-side channel whose peer ends are held by somebody who neither
// reads nor writes nor ever closes them (a process that escaped its
// parent's end): its close still returns, with the reader waiting in its
// read and, in the second case, the writer waiting in a write to a full
// pipe. Without the channel's own wake-up both would wait as long as the
// holder lives.
#include <chrono>
#include <future>

#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

// Only there to turn a close that never returns into a failure; the held
// ends are let go then, so that the test can end.
constexpr std::chrono::seconds kGuard{30};

std::uint32_t Ignore(PipeChannel*, std::uintptr_t, std::uint32_t, std::uint32_t) { return 0; }

class PipeWake : public ::testing::TestWithParam<bool> {};

TEST_P(PipeWake, ACloseIsNotHeldByAPeerThatHoldsItsEnds) {
    const bool fillThePipe = GetParam();
    PipeChannel* ch = PipeChannelCreate(Ignore, 0, 0, 1);
    ASSERT_NE(ch, nullptr);
    // The holder: copies of the child's ends, kept open past the close.
    platform::OsHandle in = platform::kNoHandle, out = platform::kNoHandle;
    ASSERT_TRUE(platform::HandleDuplicateNonInheritable(ch->ChildInput.load(), &in));
    ASSERT_TRUE(platform::HandleDuplicateNonInheritable(ch->ChildOutput.load(), &out));
    ASSERT_FALSE(PipeChannelLaunchChild(ch, "", "0"));  // closes the channel's copies of the child's ends
    if (fillThePipe) {
        static const std::vector<std::uint8_t> piece(64 * 1024, 0x42);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(PipeChannelPost(ch, piece.data(), 64 * 1024), PipePostResult::Queued);
        // Let the writer thread reach the write that cannot finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto closed = std::async(std::launch::async, [ch] { PipeChannelCloseAndWait(ch); });
    const bool returned = closed.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the close waited for the holder";
    platform::HandleClose(in);
    platform::HandleClose(out);
    closed.wait();
}

INSTANTIATE_TEST_SUITE_P(Peer, PipeWake, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "WriterWaitsOnAFullPipe" : "ReaderWaits";
});

}  // namespace
}  // namespace orvan::test
