// When the demo's host polls the driver next. The driver does not tell its
// host that a proxy's answer is waiting: a host finds it by polling. Fast
// (the default): poll again at once while anything moves; once a poll
// finds nothing, keep looking without sleeping for a short while (an
// answer to a small request comes within it), then wait in growing steps up
// to a bound. A wait ends early on Wake (this process's own events: a page
// check done); while a packet waits for link capacity, every wait lasts
// exactly as long as the link needs. Fixed: one poll every period, whatever moves, as
// a host on a timer polls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvan::host {

class PollPacer {
public:
    // periodMicros 0: fast.
    explicit PollPacer(std::uint32_t periodMicros = 0) : period_(periodMicros) {}

    // After a round of polling: moved says whether it did anything;
    // linkMicros, how long a packet still waits for link capacity (0: none).
    void Pause(bool moved, std::uint64_t linkMicros);
    // From any thread: the wait under way, or the next, ends at once.
    void Wake();

    // Idle time spent looking without sleeping, and the longest wait.
    static constexpr std::uint64_t kSpinMicros = 2000;
    static constexpr std::uint64_t kLongestWaitMicros = 1000;

private:
    void WaitFor(std::uint64_t micros);

    const std::uint32_t period_;
    std::uint64_t idleSince_ = 0, nextTick_ = 0, step_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;
};

}  // namespace orvan::host
