// Pipe writes of the platform layer: a head and a body gathered into one
// write, and (POSIX) a write to a pipe whose reader has gone, which fails
// without SIGPIPE and leaves the writing thread's signal mask as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "unit/support/pipe_support.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace orvan {
namespace {

using platform::OsHandle;

TEST(PlatformPipes, GatherWritesHeadThenBody) {
    for (std::uint32_t bodySize : {0u, 3u, 4091u, 4092u, 100000u}) {
        SCOPED_TRACE(bodySize);
        OsHandle r = 0, w = 0;
        ASSERT_TRUE(platform::PipeCreate(&r, &w, 1u << 20));
        std::string body(bodySize, '\0');
        for (std::uint32_t i = 0; i < bodySize; ++i) body[i] = static_cast<char>('a' + i % 23);
        std::uint32_t written = 0;
        EXPECT_TRUE(platform::PipeWriteGather(w, "HEAD!", 5, body.data(), bodySize, &written));
        EXPECT_EQ(written, 5 + bodySize);
        platform::HandleClose(w);
        EXPECT_EQ(test::ReadRaw(r, 5 + bodySize + 1), "HEAD!" + body);
        platform::HandleClose(r);
    }
}

#if !defined(_WIN32)
// A pipe whose reader has gone.
struct BrokenPipe {
    OsHandle r = 0, w = 0;
    BrokenPipe() {
        EXPECT_TRUE(platform::PipeCreate(&r, &w, 0));
        platform::HandleClose(r);
    }
    ~BrokenPipe() { platform::HandleClose(w); }
};

struct SignalState {
    bool blocked;
    bool pending;
};

SignalState PipeSignalState() {
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    return {sigismember(&mask, SIGPIPE) == 1, sigismember(&pending, SIGPIPE) == 1};
}

// Both kinds of write fail on a host's thread, raise nothing and leave its
// mask as it was; a SIGPIPE that waited before the write still waits.
TEST(PlatformPipes, BrokenPipeOnAHostThreadLeavesItsMaskAsFound) {
    struct Case {
        const char* name;
        bool blockFirst;
        bool pendingFirst;
    } cases[] = {{"unblocked", false, false}, {"blocked", true, false}, {"blocked, one waiting", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread host([&] {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            pthread_sigmask(c.blockFirst ? SIG_BLOCK : SIG_UNBLOCK, &pipeSet, nullptr);
            if (c.pendingFirst) pthread_kill(pthread_self(), SIGPIPE);
            BrokenPipe pipe;
            std::uint32_t written = 99;
            EXPECT_FALSE(platform::PipeWrite(pipe.w, "x", 1, &written));
            EXPECT_EQ(written, 0u);
            EXPECT_FALSE(platform::PipeWriteGather(pipe.w, "f", 1, "body", 4, &written));
            EXPECT_EQ(written, 0u);
            const SignalState after = PipeSignalState();
            EXPECT_EQ(after.blocked, c.blockFirst);
            EXPECT_EQ(after.pending, c.pendingFirst);
            if (c.pendingFirst) {
                struct timespec zero = {0, 0};
                sigtimedwait(&pipeSet, nullptr, &zero);
            }
        });
        host.join();
    }
}

SignalState g_ownThreadState;
std::uint32_t g_ownThreadFailures;

std::uint32_t WriteOnOwnThread(void*) {
    BrokenPipe pipe;
    std::uint32_t written = 0;
    for (int i = 0; i < 3; ++i) {
        if (!platform::PipeWrite(pipe.w, "x", 1, &written)) ++g_ownThreadFailures;
        if (!platform::PipeWriteGather(pipe.w, "f", 1, "body", 4, &written)) ++g_ownThreadFailures;
    }
    g_ownThreadState = PipeSignalState();
    return 0;
}

// The platform's own threads keep SIGPIPE blocked from their start; a write
// there fails and leaves no SIGPIPE waiting.
TEST(PlatformPipes, BrokenPipeOnAThreadOfOursLeavesNothingWaiting) {
    g_ownThreadFailures = 0;
    OsHandle t = platform::ThreadStart(WriteOnOwnThread, nullptr);
    ASSERT_NE(t, platform::kNoHandle);
    platform::ThreadWait(t);
    platform::ThreadClose(t);
    EXPECT_EQ(g_ownThreadFailures, 6u);
    EXPECT_TRUE(g_ownThreadState.blocked);
    EXPECT_FALSE(g_ownThreadState.pending);
}
#endif

}  // namespace
}  // namespace orvan
