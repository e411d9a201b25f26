#include "join_buffers.h"

#include <new>

namespace orvan::server {

namespace {

constexpr std::uint32_t kRound = 64u << 10;
constexpr std::uint32_t kPage = 4096;

}  // namespace

JoinBuffers::JoinBuffers(std::uint32_t depth, std::uint32_t makers, std::uint32_t smallest, std::uint32_t largest)
    : depth_(depth), smallest_(smallest), largest_(largest) {
    for (std::uint32_t i = 0; i < makers; ++i) makers_.emplace_back([this] { Make(); });
}

JoinBuffers::~JoinBuffers() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : makers_) t.join();
}

Bytes JoinBuffers::Take(std::uint32_t total) {
    Bytes out;
    if (total < smallest_ || total > largest_) return out;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (total > size_) {
            // A larger kind of message: what is ready is too small for it.
            size_ = (total + kRound - 1) / kRound * kRound;
            ready_.clear();
        } else if (!ready_.empty()) {
            out = std::move(ready_.back());
            ready_.pop_back();
        }
    }
    wake_.notify_one();
    return out;
}

std::size_t JoinBuffers::Ready() {
    std::lock_guard<std::mutex> g(lock_);
    return ready_.size();
}

void JoinBuffers::Make() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return stop_ || (size_ != 0 && ready_.size() + making_ < depth_); });
        if (stop_) return;
        const std::uint32_t size = size_;
        ++making_;
        g.unlock();
        Bytes b;
        try {
            b.reserve(size);
        } catch (const std::bad_alloc&) {
            // No memory now: messages are joined into their own until a
            // message asks again.
            g.lock();
            --making_;
            if (size_ == size) size_ = 0;
            continue;
        }
        // One write a page brings it in; the message's bytes overwrite it.
        volatile std::uint8_t* p = b.data();
        for (std::uint32_t at = 0; at < size; at += kPage) p[at] = 0;
        g.lock();
        --making_;
        if (size_ == size && ready_.size() < depth_) ready_.push_back(std::move(b));
    }
}

}  // namespace orvan::server
