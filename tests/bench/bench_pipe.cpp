// Pipe channel throughput: frames written to a channel in this process and
// read by its reader thread in pieces of 2018 bytes, as the driver streams
// a proxy's answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "pipe/pipe_internal.h"
#include "platform/platform.h"

using namespace orvan;

namespace {
// Bytes read so far, added to by the reader's callback and watched by the benchmark loop. Relaxed
// order is enough because only the count is compared and no other data depends on it.
std::atomic<std::uint64_t> g_read{0};

std::uint32_t Reader(PipeChannel* ch, std::uintptr_t, std::uint32_t event, std::uint32_t value) {
    if (event != PIPE_EVENT_MESSAGE) return 0;
    static thread_local std::vector<std::uint8_t> buf(2018);
    std::uint32_t got = 0;
    // Here value is the number of bytes waiting. A frame of 1 << 20 bytes takes 519 full reads and
    // a last one of 1234.
    while (value > 0) {
        std::uint32_t n = value < 2018 ? value : 2018;
        if (!PipeChannelRead(ch, buf.data(), n, &got)) break;
        value -= n;
        g_read.fetch_add(n, std::memory_order_relaxed);
    }
    return 0;
}

std::uint32_t Ignore(PipeChannel*, std::uintptr_t, std::uint32_t, std::uint32_t) { return 0; }

void BM_PipeFrames(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    platform::OsHandle r1, w1, r2, w2;
    platform::PipeCreate(&r1, &w1, 0);
    platform::PipeCreate(&r2, &w2, 0);
    // The pipes are crossed: what writer puts into w1 arrives at r1, where reader takes it.
    PipeChannel* reader = PipeChannelCreateOver(Reader, 0, r1, w2, 1);
    PipeChannel* writer = PipeChannelCreateOver(Ignore, 0, r2, w1, 1);
    std::vector<std::uint8_t> body(size, 0x42);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        PipeChannelWrite(writer, body.data(), size, nullptr);
        expected += size;
        // Waits until the whole frame has been read, so each iteration covers delivery too and
        // frames never pile up.
        while (g_read.load(std::memory_order_relaxed) < expected) {}
    }
    PipeChannelClose(writer);
    PipeChannelClose(reader);
    // The next run counts expected from 0 again, so the shared counter must start there too.
    g_read.store(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_PipeFrames)->Arg(2018)->Arg(1 << 20)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
