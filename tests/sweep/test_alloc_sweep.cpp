// Every allocation of one whole scripted session failing in turn, and every
// pipe, thread, event, lock and process creation: each run, in a child of
// its own, must end without a crash, a hang or a leak, with every request
// that reached proxy management answered once. ORVAN_SWEEP=full takes every
// allocation index; by default every ORVAN_SWEEP_STEP-th (4) is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sweep/support/forked_run.h"
#include "sweep/support/scripted_session.h"

namespace orvan::test {
namespace {

using platform::Fault;

constexpr unsigned kLimitSeconds = 120;
constexpr const char* kKindNames[] = {"allocation", "pipe", "thread", "event", "lock", "process"};

unsigned EnvNumber(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

bool FullSweep() {
    const char* v = std::getenv("ORVAN_SWEEP");
    return v && std::string(v) == "full";
}

struct Armed {
    Fault kind;
    std::uint32_t nth;
};

int RunArmed(const Armed& a, int reportFd) {
    platform::FaultReset();
    platform::FaultFailNth(a.kind, a.nth);
    const SessionOutcome o = RunScriptedSession();
    const std::string line = EncodeOutcome(o);
    if (write(reportFd, line.data(), line.size()) < 0) return 3;
    return o.failures.empty() ? 0 : 1;
}

std::vector<ForkedResult> RunAll(const std::vector<Armed>& runs) {
    return RunForked(
        runs.size(), [&](std::size_t job, int fd) { return RunArmed(runs[job], fd); }, EnvNumber("ORVAN_SWEEP_JOBS", 3),
        kLimitSeconds);
}

// The run with nothing failing, armed only to count what it creates.
SessionOutcome CountingRun() {
    const std::vector<ForkedResult> r = RunAll({{Fault::Heap, 0xFFFFFFFFu}});
    EXPECT_TRUE(r[0].ok) << r[0].Describe();
    return DecodeOutcome(r[0].report);
}

void ExpectAllPassed(const std::vector<Armed>& runs, const std::vector<ForkedResult>& results) {
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_TRUE(results[i].ok) << kKindNames[static_cast<unsigned>(runs[i].kind)] << " " << runs[i].nth
                                   << " failing: " << results[i].Describe();
}

// The script itself: a whole session with a page checked against its
// regeneration, every request answered, nothing left once closed.
TEST(AllocationSweep, TheScriptedSessionRunsWholeWithNothingFailing) {
    const SessionOutcome o = CountingRun();
    EXPECT_TRUE(o.opened);
    EXPECT_TRUE(o.bound);
    EXPECT_TRUE(o.pageChecked);
    EXPECT_GT(o.delivered, 0u);
    EXPECT_EQ(o.answered, o.delivered);
    EXPECT_EQ(o.failures, "");
    std::printf("one session: %u requests;", o.delivered);
    for (unsigned k = 0; k < static_cast<unsigned>(Fault::Count); ++k) std::printf(" %u %s", o.seen[k], kKindNames[k]);
    std::printf("\n");
}

TEST(AllocationSweep, EveryAllocationFailingInTurnEndsCleanly) {
    const SessionOutcome count = CountingRun();
    const std::uint32_t total = count.seen[static_cast<unsigned>(Fault::Heap)];
    ASSERT_GT(total, 0u);
    const unsigned step = FullSweep() ? 1 : EnvNumber("ORVAN_SWEEP_STEP", 4);
    std::vector<Armed> runs;
    // The first few always: DriverOpen's own.
    for (std::uint32_t n = 1; n <= total; n += (n < 16 ? 1 : step)) runs.push_back({Fault::Heap, n});
    if (const unsigned only = EnvNumber("ORVAN_SWEEP_ONLY", 0)) runs = {{Fault::Heap, only}};
    const std::vector<ForkedResult> results = RunAll(runs);
    ExpectAllPassed(runs, results);
    std::printf("allocation sweep: %zu of %u indices\n", runs.size(), total);
}

// A close of a session whose proxy has registered, with each of its first
// allocations failing in turn: the request, the memory to keep its answer,
// the copy for the proxy. Exactly one answer each time.
TEST(AllocationSweep, ACloseWithoutMemoryIsAnsweredOnce) {
    const std::vector<ForkedResult> results = RunForked(
        8,
        [](std::size_t job, int fd) {
            platform::FaultReset();
            SessionScript script;
            script.failAtClose = static_cast<std::uint32_t>(job + 1);
            const SessionOutcome o = RunScriptedSession(script);
            const std::string line = EncodeOutcome(o);
            if (write(fd, line.data(), line.size()) < 0) return 3;
            return o.failures.empty() && o.pageChecked ? 0 : 1;
        },
        EnvNumber("ORVAN_SWEEP_JOBS", 3), kLimitSeconds);
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_TRUE(results[i].ok) << "allocation " << i + 1 << " of the close failing: " << results[i].Describe();
}

TEST(AllocationSweep, EveryResourceCreationFailingInTurnEndsCleanly) {
    const SessionOutcome count = CountingRun();
    std::vector<Armed> runs;
    for (Fault kind : {Fault::Pipe, Fault::Thread, Fault::Event, Fault::Lock, Fault::Process}) {
        const std::uint32_t total = count.seen[static_cast<unsigned>(kind)];
        EXPECT_GT(total, 0u) << kKindNames[static_cast<unsigned>(kind)];
        for (std::uint32_t n = 1; n <= total; ++n) runs.push_back({kind, n});
    }
    const std::vector<ForkedResult> results = RunAll(runs);
    ExpectAllPassed(runs, results);
    std::printf("resource sweep: %zu creations\n", runs.size());
}

}  // namespace
}  // namespace orvan::test
