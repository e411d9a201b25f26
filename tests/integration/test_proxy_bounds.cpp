// Hostile proxies against the driver's bounds: one that never reads cannot
// stall the host, none can speak for another session or before it has
// registered, DriverClose ends them all in time, a second open keeps what
// the first started, and the number of proxies is capped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

#include "driver/channel/outgoing_queue.h"
#include "integration/support/proxy_fixture.h"
#include "support/process_memory.h"
#include "support/proxy_processes.h"
#include "support/sanitizers.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;
using Clock = std::chrono::steady_clock;

// The host process's threads; -1 where this cannot be told.
long ThreadCount() {
#if defined(__linux__)
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
#else
    return -1;
#endif
}

// Processes started from this build's proxy with the holder's command line;
// -1 where this cannot be told.
long HolderCount() {
    long count = 0;
    if (!ForEachProxyProcess(true, [&](const ProxyProcess& p) { count += p.firstArg == "hold"; })) return -1;
    return count;
}

// The address sanitizer keeps freed blocks in quarantine, so a proxy's
// peak would count every request it ever took; a proxy started with the
// quarantine off holds only what it has. The thread sanitizer adds shadow
// memory beside each block it touches, up to three times the block, which
// the bounds below allow for.

class ProxyBounds : public ProxyHost {
protected:
    // Opens sub with the behaviour given, without waiting for an answer.
    void OpenWith(std::uint32_t sub, std::vector<std::pair<const char*, std::string>> env) {
        for (auto& [name, value] : env) ProxyEnv(name, value);
        Send(OpenDsmRequest(sub, NextSeq()));
        ClearProxyEnv();
    }
    bool AnyWithSeq(std::uint32_t sub, std::uint32_t seq) {
        for (const ReceivedMessage& m : Unclaimed(sub))
            if (PayloadSeqNum(m.payload.data()) == seq) return true;
        return false;
    }
};

// A registered proxy stops reading for ever. Twenty megabytes of granted
// requests still go through the host's calls, which only hand them to the
// channel's writer thread; once the proxy has stayed above its unread bound
// past the grace period it is ended, and its session is then answered in
// its place like that of any proxy that ended.
TEST_F(ProxyBounds, AProxyThatNeverReadsStallsNoHostCall) {
    Start();
    const std::uint32_t sub = 401, other = 402;
    ProxyEnv("ORVAN_PROXY_STOP_READING", "0@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    OpenSession(other);
    const Bytes status = StatusRequest(sub, NextSeq());
    auto a = Ask(status);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, status);

    const Bytes filler(2000, 0x3C);
    for (int i = 0; i < 10000; ++i) {
        SendGranted(host::BuildRequest(sub, NextSeq(), DG_CONTROL, DAT_STATUS, MSG_GET, filler));
        if (i % 1000 == 0) PollAll();
    }
    // Another session goes on meanwhile.
    const Bytes otherStatus = StatusRequest(other, NextSeq());
    auto b = Ask(otherStatus);
    ASSERT_TRUE(b);
    ExpectAnswerTo(*b, otherStatus);
    ASSERT_TRUE(WaitUntilNoProxy(sub));
    OpenSession(sub);
}

// The server asks for two dozen answers of 8 MiB without waiting and does
// not poll for a while. What waits for it stays within the queue's bounds:
// the proxy's reader leaves the next answer in the pipe, and the proxy
// waits on its write. Every answer then arrives whole, none dropped.
TEST_F(ProxyBounds, WhatWaitsForTheServerIsBounded) {
    constexpr std::uint32_t kAnswer = 8u << 20;
    constexpr int kAsked = 24;
    Start();
    const std::uint32_t sub = 471;
    ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", std::to_string(kAnswer) + "@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    const long before = ResidentKiB();
    std::vector<Bytes> asked;
    for (int i = 0; i < kAsked; ++i) {
        asked.push_back(StatusRequest(sub, NextSeq()));
        SendGranted(asked.back());
    }
    // Long enough for the proxy to write them all, were it let.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long held = before >= 0 ? ResidentKiB() - before : -1;
    for (const Bytes& r : asked) {
        auto a = WaitAnswer(sub, PayloadSeqNum(r.data()));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->size(), kAnswer);
        EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
        EXPECT_EQ((*a)[kAnswer - 1], PadByte(kAnswer - 1));
    }
    ASSERT_GE(before, 0) << "this platform tells no memory figure";
    std::printf("host memory held while the server did not poll: %ld KiB (bounds %llu + %llu MiB)\n", held,
                static_cast<unsigned long long>(SERVER_QUEUE_SESSION_BOUND >> 20),
                static_cast<unsigned long long>(kAnswer >> 20));
    // The thread sanitizer's shadow comes beside the packets; an unbounded
    // queue would hold all 192 MiB (and its shadow).
    EXPECT_LT(held, (kThreadSanitizer ? 4 : 1) * 96 * 1024) << "KiB held for the server";
}

// The proxy's answering thread is busy (an answer delayed 3 s) while the
// driver writes it twelve megabytes of requests. The proxy queues only up
// to its bound and leaves the rest in the pipe and the driver's backlog;
// once the answer is out, every request is answered in order.
TEST_F(ProxyBounds, AProxysOwnQueueOfRequestsIsBounded) {
    Start();
    const std::uint32_t sub = 481;
    ProxyEnv("ORVAN_PROXY_ANSWER_DELAY_MS", "3000@" + std::to_string(DG_CONTROL) + "/" + std::to_string(DAT_IDENTITY) +
                                                "/" + std::to_string(MSG_GETFIRST));
    // The host's own options stay as they were for later proxies.
    const char* own = std::getenv("ASAN_OPTIONS");
    const std::string hostOptions = own ? own : "";
    if (kAddressSanitizer)
        SetProcessEnv("ASAN_OPTIONS", (hostOptions + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str());
    OpenSession(sub);
    ClearProxyEnv();
    if (kAddressSanitizer) SetProcessEnv("ASAN_OPTIONS", own ? hostOptions.c_str() : nullptr);
    const long base = ChildProxyPeakKiB();
    const Bytes first = IdentityRequest(sub, NextSeq(), MSG_GETFIRST, 0);
    SendGranted(first);
    const Bytes filler(60000, 0x5A);
    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < 200; ++i) {
        seqs.push_back(NextSeq());
        SendGranted(host::BuildRequest(sub, seqs.back(), DG_CONTROL, DAT_STATUS, MSG_GET, filler));
    }
    ASSERT_TRUE(WaitAnswer(sub, PayloadSeqNum(first.data())));
    for (std::uint32_t seq : seqs) {
        auto a = WaitAnswer(sub, seq);
        ASSERT_TRUE(a);
        EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
    }
    const long peak = ChildProxyPeakKiB();
    ASSERT_GE(base, 0) << "this platform tells no proxy's peak";
    ASSERT_GE(peak, 0);
    // The queue's 1 MiB, the request being read and the answer being
    // written, the threads' stacks; four times that under the thread
    // sanitizer's shadow. A proxy that took every request holds 12 MB
    // more (60 MB under the thread sanitizer).
    const long bound = (kThreadSanitizer ? 4 : 1) * 6 * 1024;
    std::printf("proxy peak beyond its start: %ld KiB (bound %ld KiB)\n", peak - base, bound);
    EXPECT_LT(peak - base, bound) << "KiB the proxy held";
}

// An answer with another session's Subchannel, from a registered proxy or
// from one that has not registered yet, never reaches the server; the
// proxy's own answers still do.
TEST_F(ProxyBounds, NoProxySpeaksForAnotherSessionOrBeforeRegistering) {
    Start();
    const std::uint32_t victim = 411, liar = 412, early = 413;
    OpenSession(victim);
    // The liar answers its status requests as the victim, and the rest
    // honestly.
    ProxyEnv("ORVAN_PROXY_ANSWER_AS", std::to_string(victim) + "@1/8/1");
    OpenSession(liar);
    ClearProxyEnv();
    const Bytes forged = StatusRequest(liar, NextSeq());
    SendGranted(forged);
    // Answered behind the forged one on the same pipe: when it arrives, the
    // driver has handled the forged answer.
    const Bytes second = OpenDsmRequest(liar, NextSeq());
    auto honest = Ask(second);
    ASSERT_TRUE(honest);
    ExpectAnswerTo(*honest, second);

    // Before its registration, an answer in the victim's name and one in its
    // own; the answer to the open comes behind them.
    ProxyEnv("ORVAN_PROXY_EARLY_ANSWER", std::to_string(victim) + ":777");
    OpenSession(early);
    ClearProxyEnv();
    ProxyEnv("ORVAN_PROXY_EARLY_ANSWER", std::to_string(early + 1) + ":778");
    OpenSession(early + 1);
    ClearProxyEnv();

    const Bytes mine = StatusRequest(victim, NextSeq());
    auto a = Ask(mine);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, mine);
    PollAll();
    EXPECT_FALSE(AnyWithSeq(victim, PayloadSeqNum(forged.data()))) << "an answer in the victim's name";
    EXPECT_FALSE(AnyWithSeq(victim, 777)) << "an unregistered proxy's answer in the victim's name";
    EXPECT_FALSE(AnyWithSeq(early + 1, 778)) << "an unregistered proxy's answer in its own name";
    EXPECT_EQ(server().stats().malformed, 0u);
}

// DriverClose returns in time whatever the proxies do: silent, never
// reading, stuck in a frame of 4 GiB, registered for another session and
// silent, or gone while a process it started keeps its pipes. Afterwards no
// thread of the driver is left, nor any process the proxies started.
TEST_F(ProxyBounds, DriverCloseEndsEveryProxyInTime) {
    const long threadsBefore = ThreadCount();
    Start();
    OpenWith(421, {{"ORVAN_PROXY_SILENT", "1"}});
    ProxyEnv("ORVAN_PROXY_STOP_READING", "0@1/8/1");
    OpenSession(422);
    ClearProxyEnv();
    ASSERT_TRUE(Ask(StatusRequest(422, NextSeq())));
    for (int i = 0; i < 100; ++i) SendGranted(StatusRequest(422, NextSeq()));
    OpenWith(423, {{"ORVAN_PROXY_HUGE_FRAME", "4294967295"}});
    OpenWith(424, {{"ORVAN_PROXY_REGISTER_AS", "421"}, {"ORVAN_PROXY_SILENT", "1"}});
    OpenWith(425, {{"ORVAN_PROXY_FORK_HOLDER", "1"}, {"ORVAN_PROXY_SILENT", "1"}});
    ProxyEnv("ORVAN_PROXY_FORK_HOLDER", "1");
    OpenSession(426);
    ClearProxyEnv();
    // 426's proxy ends at once; its holder keeps the pipes.
    const Bytes close = CloseDsmRequest(426, NextSeq());
    ASSERT_TRUE(Ask(close));
    for (int i = 0; i < 5; ++i) SendGranted(StatusRequest(421, NextSeq()));
    PollAll();

    const auto start = Clock::now();
    Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 3000) << "DriverClose took " << took.count() << " ms";
    if (threadsBefore >= 0) {
        EXPECT_EQ(ThreadCount(), threadsBefore) << "a thread of the driver is left";
    }
    if (HolderCount() >= 0) {
        EXPECT_EQ(HolderCount(), 0) << "a process that a proxy started is left";
    }
}

// A proxy's child that leaves the proxy's process group (where the platform
// lets it) and keeps the pipes for 5 s: DriverClose does not wait for it,
// neither for a reader whose pipe that child holds nor for a writer whose
// pipe it has filled and never reads.
TEST_F(ProxyBounds, DriverCloseIsNotHeldByAChildThatLeftTheGroup) {
    const long threadsBefore = ThreadCount();
    Start();
    OpenWith(431, {{"ORVAN_PROXY_FORK_HOLDER", "session:5000"}, {"ORVAN_PROXY_SILENT", "1"}});
    ProxyEnv("ORVAN_PROXY_FORK_HOLDER", "session:5000");
    ProxyEnv("ORVAN_PROXY_STOP_READING", "0@1/8/1");
    OpenSession(432);
    ClearProxyEnv();
    ASSERT_TRUE(Ask(StatusRequest(432, NextSeq())));
    // Far more than a pipe holds: the channel's writer waits in its write.
    const Bytes filler(4000, 0x3C);
    for (int i = 0; i < 200; ++i)
        SendGranted(host::BuildRequest(432, NextSeq(), DG_CONTROL, DAT_STATUS, MSG_GET, filler));
    PollAll();

    const auto start = Clock::now();
    Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("DriverClose took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 3000) << "DriverClose took " << took.count() << " ms";
    if (threadsBefore >= 0) {
        EXPECT_EQ(ThreadCount(), threadsBefore) << "a thread of the driver is left";
    }
}

// A second DriverOpen without a close keeps the first one's proxies; one
// DriverClose ends them all.
TEST_F(ProxyBounds, ASecondOpenKeepsWhatTheFirstStarted) {
    const long threadsBefore = ThreadCount();
    Start();
    OpenSession(431);
    ASSERT_EQ(host().Open(), HOST_STATUS_OK);
    const Bytes status = StatusRequest(431, NextSeq());
    auto a = Ask(status);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, status);
    OpenSession(432);
    Stop();
    if (threadsBefore >= 0) {
        EXPECT_EQ(ThreadCount(), threadsBefore) << "a thread of the driver is left";
    }
}

// A DriverOpen that fails after the arrival hook was registered: a request
// that arrives through the hook afterwards is dropped without a lock or a
// proxy; the close that follows finds nothing to end.
TEST_F(ProxyBounds, ARequestAfterAFailedOpenStartsNothing) {
    const long threadsBefore = ThreadCount();
    host::HostConfig config;
    config.classStatus[INFO_CLASS_CHANNEL_FLAGS] = 1016;
    host_ = std::make_unique<host::HostEngine>(config);
    std::string error;
    ASSERT_TRUE(host_->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
    ASSERT_EQ(host_->Open(), 1016);
    ASSERT_TRUE(host_->hookRegistered());
    server_ = std::make_unique<host::ServerChannel>(*host_);
    Send(OpenDsmRequest(441, NextSeq()));
    Send(StatusRequest(441, NextSeq()));
    if (threadsBefore >= 0) {
        EXPECT_EQ(ThreadCount(), threadsBefore) << "a proxy was started";
    }
    EXPECT_EQ(host_->Close(), HOST_STATUS_OK);
}

// A proxy answers one request, stops reading and ends a little later with
// five more written to it: each of them is answered once, in its place, as
// failed with TWCC_OPERATIONERROR.
TEST_F(ProxyBounds, EveryRequestOwedByAProxyThatEndsIsAnsweredOnce) {
    Start();
    const std::uint32_t sub = 451;
    ProxyEnv("ORVAN_PROXY_STOP_READING", "300@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    const Bytes first = StatusRequest(sub, NextSeq());
    auto a = Ask(first);
    ASSERT_TRUE(a);
    ExpectAnswerTo(*a, first);
    std::vector<Bytes> owed;
    for (int i = 0; i < 5; ++i) {
        owed.push_back(StatusRequest(sub, NextSeq()));
        SendGranted(owed.back());
    }
    for (const Bytes& r : owed) {
        auto answer = WaitAnswer(sub, PayloadSeqNum(r.data()));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, OwedAnswerInPlace(r, TWCC_OPERATIONERROR));
    }
    ASSERT_TRUE(WaitUntilNoProxy(sub));
    for (const ReceivedMessage& m : Unclaimed(sub))
        for (const Bytes& r : owed) EXPECT_NE(PayloadSeqNum(m.payload.data()), PayloadSeqNum(r.data()));
}

// An answer larger than the answer budget (1 GiB on a 64-bit host, 256 MiB
// on a 32-bit one, or half the available memory where that is less) is
// skipped whole instead of being built in the host: the server gets the
// answer in the proxy's place, and the proxy's next answer comes as usual.
TEST_F(ProxyBounds, AnAnswerOverTheBudgetIsSkippedAndAnsweredInItsPlace) {
#if defined(_WIN32)
    // wine64 moves a pipe's bytes through its server at about 20 MB/s: the
    // 1 GiB answer takes a minute alone and outlasts the guard beside other
    // tests. The same code and budget run on linux-x64.
    if (sizeof(void*) >= 8) GTEST_SKIP() << "a 1 GiB answer is too slow through wine64's pipes";
#endif
    const std::uint32_t size = sizeof(void*) >= 8 ? 1u << 30 : 300u << 20;
    Start();
    const std::uint32_t sub = 461;
    ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", std::to_string(size) + "@1/8/1");
    OpenSession(sub);
    ClearProxyEnv();
    const Bytes big = StatusRequest(sub, NextSeq());
    auto a = Ask(big);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, OwedAnswerInPlace(big, TWCC_LOWMEMORY));
    const Bytes again = OpenDsmRequest(sub, NextSeq());
    auto b = Ask(again);
    ASSERT_TRUE(b);
    ExpectAnswerTo(*b, again);
    EXPECT_EQ(server().stats().malformed, 0u);
}

// At most MAX_LIVE_PROXIES (64) proxies live at once; a MSG_OPENDSM beyond
// them is answered in the proxy's place, and DriverClose still ends them all
// in time.
TEST_F(ProxyBounds, ProxiesAreCapped) {
    constexpr std::uint32_t kCap = 64;
    Start();
    for (std::uint32_t sub = 500; sub < 500 + kCap; ++sub) OpenWith(sub, {{"ORVAN_PROXY_REGISTER_NEVER", "1"}});
    const Bytes over = OpenDsmRequest(500 + kCap, NextSeq());
    auto a = Ask(over);
    ASSERT_TRUE(a);
    Bytes refused = AnsweredInPlace(over, TWRC_FAILURE);
    StoreU16(&refused[OFF_CONDITION_CODE], TWCC_LOWMEMORY);
    EXPECT_EQ(*a, refused);
    // A session that has its proxy still reaches it.
    const Bytes again = OpenDsmRequest(500, NextSeq());
    Send(again);
    PollAll();
    EXPECT_FALSE(AnyWithSeq(500, PayloadSeqNum(again.data()))) << "held for the proxy, not answered in its place";
    const auto start = Clock::now();
    Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 3000) << "DriverClose took " << took.count() << " ms";
}

}  // namespace
}  // namespace orvan::test
