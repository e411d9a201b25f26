#include "poll_pacer.h"

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace orvan::host {

namespace {
constexpr std::uint64_t kFirstWaitMicros = 50;
}  // namespace

void PollPacer::Pause(bool moved, std::uint64_t linkMicros) {
    const std::uint64_t now = platform::MonotonicMicros();
    if (period_ > 0) {
        // The next tick of the timer; a round that overran it starts the count anew.
        nextTick_ = nextTick_ == 0 || now >= nextTick_ + period_ ? now + period_ : nextTick_ + period_;
        if (nextTick_ > now) std::this_thread::sleep_for(std::chrono::microseconds(nextTick_ - now));
        return;
    }
    if (linkMicros > 0) {
        // Nothing can leave before the link has room: no use looking sooner,
        // even right after a round that moved.
        WaitFor(linkMicros < 100000 ? linkMicros : 100000);
        return;
    }
    if (moved) {
        idleSince_ = 0;
        step_ = 0;
        return;
    }
    if (idleSince_ == 0) idleSince_ = now;
    if (now - idleSince_ < kSpinMicros) {
        std::this_thread::yield();
        return;
    }
    step_ = step_ == 0 ? kFirstWaitMicros : step_ * 2 > kLongestWaitMicros ? kLongestWaitMicros : step_ * 2;
    WaitFor(step_);
}

void PollPacer::WaitFor(std::uint64_t micros) {
    std::unique_lock<std::mutex> g(lock_);
    wake_.wait_for(g, std::chrono::microseconds(micros), [this] { return woken_; });
    woken_ = false;
}

void PollPacer::Wake() {
    {
        std::lock_guard<std::mutex> g(lock_);
        woken_ = true;
    }
    wake_.notify_one();
}

}  // namespace orvan::host
