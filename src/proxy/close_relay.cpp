#include "close_relay.h"

#include <new>

namespace orvan::refproxy {

CloseRelay::Shared::~Shared() {
    if (lockReady) platform::LockDelete(&lock);
}

CloseRelay::CloseRelay() {
    // Without memory or a lock no request is relayed: the source's close
    // request then shows as it did before, at its next page.
    std::shared_ptr<Shared> s(new (std::nothrow) Shared);
    if (s && platform::LockInit(&s->lock)) {
        s->lockReady = true;
        s_ = std::move(s);
    }
}

std::function<void()> CloseRelay::Handler() const {
    std::shared_ptr<Shared> s = s_;
    if (!s) return {};
    return [s] {
        platform::LockEnter(&s->lock);
        if (s->armed) s->heard = true;
        WriteIfDue(s.get());
        platform::LockLeave(&s->lock);
    };
}

void CloseRelay::WriteIfDue(Shared* s) {
    if (!s->armed || !s->open || !s->heard || s->written || !s->writer || s->message.empty()) return;
    s->written = true;
    s->writer(s->message.data(), s->message.size());
}

void CloseRelay::Arm(Bytes message, MessageWriter writer) {
    if (!s_) return;
    platform::LockEnter(&s_->lock);
    s_->message = std::move(message);
    s_->writer = std::move(writer);
    s_->armed = true;
    s_->open = s_->heard = s_->written = false;
    platform::LockLeave(&s_->lock);
}

void CloseRelay::Open() { OpenShared(s_.get()); }

std::function<void()> CloseRelay::Opener() const {
    std::shared_ptr<Shared> s = s_;
    if (!s) return {};
    return [s] { OpenShared(s.get()); };
}

void CloseRelay::OpenShared(Shared* s) {
    if (!s) return;
    platform::LockEnter(&s->lock);
    s->open = s->armed;
    WriteIfDue(s);
    platform::LockLeave(&s->lock);
}

void CloseRelay::Disarm() {
    if (!s_) return;
    platform::LockEnter(&s_->lock);
    s_->armed = s_->open = s_->heard = false;
    s_->writer = nullptr;
    s_->message = Bytes();
    platform::LockLeave(&s_->lock);
}

}  // namespace orvan::refproxy
