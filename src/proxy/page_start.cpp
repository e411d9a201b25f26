#include "page_start.h"

#include <new>

namespace orvan::refproxy {

PageStart::Shared::~Shared() { platform::LockDelete(&lock); }

PageStart::~PageStart() {
    if (state_ && !Wait(kStartWaitBoundMs)) static_cast<void>(state_.release());
}

bool PageStart::Launch(Source* source, Bytes ready, Bytes closing, MessageWriter writer,
                       std::function<void()> afterReady) {
    std::unique_ptr<Shared> s(new (std::nothrow) Shared);
    if (!s || !platform::LockInit(&s->lock)) return false;
    s->source = source;
    s->ready = std::move(ready);
    s->closing = std::move(closing);
    s->writer = std::move(writer);
    s->afterReady = std::move(afterReady);
    s->thread = platform::ThreadStart(&PageStart::Run, s.get());
    if (s->thread == platform::kNoHandle) return false;
    state_ = std::move(s);
    return true;
}

// The lock is held. The thread's notification, once both the answer before
// it is out and the thread has its result.
void PageStart::WriteIfDue(Shared* s) {
    if (!s->released || !s->finished || s->written || !s->writer) return;
    if (s->cancelled.load(std::memory_order_acquire)) return;
    s->written = true;
    const bool page = s->result.cc == 0 && !s->result.noDocuments && !s->result.closeRequested;
    const Bytes& m = page ? s->ready : s->closing;
    if (!m.empty()) s->writer(m.data(), m.size());
    if (page && s->afterReady) s->afterReady();
}

std::uint32_t PageStart::Run(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    StartResult r;
    r.cc = s->source->StartPage(&r.shape, &r.noDocuments);
    r.closeRequested = r.cc != 0 && s->source->CloseRequested();
    s->result = r;
    // Done before the notification goes: the server's next request, which
    // may follow it at once, finds the page.
    s->done.store(true, std::memory_order_release);
    platform::LockEnter(&s->lock);
    s->finished = true;
    WriteIfDue(s);
    platform::LockLeave(&s->lock);
    return 0;
}

void PageStart::Release() {
    if (!state_) return;
    platform::LockEnter(&state_->lock);
    state_->released = true;
    WriteIfDue(state_.get());
    platform::LockLeave(&state_->lock);
}

void PageStart::Cancel() {
    if (!state_) return;
    platform::LockEnter(&state_->lock);
    state_->cancelled.store(true, std::memory_order_release);
    platform::LockLeave(&state_->lock);
    if (!Done()) state_->source->CancelStart();
}

void PageStart::Disconnect() {
    if (!state_) return;
    platform::LockEnter(&state_->lock);
    state_->writer = nullptr;
    platform::LockLeave(&state_->lock);
}

bool PageStart::Wait(std::uint32_t boundMs) {
    if (!state_) return true;
    const std::uint64_t until = platform::MonotonicMicros() + std::uint64_t{boundMs} * 1000;
    while (!Done()) {
        if (platform::MonotonicMicros() >= until) return false;
        platform::SleepMillis(2);
    }
    if (state_->thread != platform::kNoHandle) {
        platform::ThreadWait(state_->thread);
        platform::ThreadClose(state_->thread);
        state_->thread = platform::kNoHandle;
    }
    return true;
}

void PageStart::Clear() {
    if (state_ && Wait(0)) state_.reset();
}

}  // namespace orvan::refproxy
