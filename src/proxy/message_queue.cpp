/*
 * Hands messages from one thread to another through a linked list under a lock, with two events to
 * wait on. Push appends at the tail and signals event_; Pop unlinks the head and signals room_, so
 * that a Push held back by the bound looks again. Neither waits with the lock held, and both
 * recheck after waking, so a left-over signal does no harm. Between TryAnswerHere and
 * EndAnswerHere the pushing side answers a message itself, and Pop holds back.
 */
#include "message_queue.h"

#include <new>

namespace orvan::refproxy {

struct MessageQueue::Node {
    Bytes message;
    Node* next = nullptr;
};

MessageQueue::~MessageQueue() {
    if (!ready_) return;
    while (head_) {
        Node* n = head_;
        head_ = n->next;
        n->~Node();
        platform::HeapFree(n);
    }
    platform::EventClose(event_);
    platform::EventClose(room_);
    platform::LockDelete(&lock_);
}

bool MessageQueue::Init() {
    if (!platform::LockInit(&lock_)) return false;
    event_ = platform::EventCreate();
    room_ = platform::EventCreate();
    if (event_ == platform::kNoHandle || room_ == platform::kNoHandle) {
        platform::EventClose(event_);
        platform::EventClose(room_);
        platform::LockDelete(&lock_);
        return false;
    }
    ready_ = true;
    return true;
}

namespace {
// The four pointers stand for the node's cost, so empty messages count too: with 8-byte pointers,
// 100 bytes weigh 132.
std::uint64_t Weight(const Bytes& message) { return message.size() + sizeof(void*) * 4; }
}  // namespace

std::uint64_t MessageQueue::Held() {
    platform::LockEnter(&lock_);
    const std::uint64_t held = held_;
    platform::LockLeave(&lock_);
    return held;
}

void MessageQueue::Push(Bytes message) {
    const std::uint64_t weight = Weight(message);
    // An empty queue takes any message, so that one larger than the bound
    // still passes.
    for (;;) {
        platform::LockEnter(&lock_);
        const bool closed = closed_;
        const bool room = held_ == 0 || held_ + weight <= MESSAGE_QUEUE_BOUND;
        platform::LockLeave(&lock_);
        if (closed) return;
        if (room) break;
        platform::EventWait(room_);
    }
    void* block = platform::HeapAllocZero(sizeof(Node));
    if (!block) return;
    Node* n = new (block) Node{std::move(message), nullptr};
    platform::LockEnter(&lock_);
    held_ += weight;
    if (tail_)
        tail_->next = n;
    else
        head_ = n;
    tail_ = n;
    platform::LockLeave(&lock_);
    platform::EventSignal(event_);
}

void MessageQueue::Close() {
    platform::LockEnter(&lock_);
    closed_ = true;
    platform::LockLeave(&lock_);
    platform::EventSignal(event_);
    platform::EventSignal(room_);
}

bool MessageQueue::TryAnswerHere() {
    platform::LockEnter(&lock_);
    const bool here = !head_ && !poppedInAnswer_ && !answeredHere_ && !closed_;
    if (here) answeredHere_ = true;
    platform::LockLeave(&lock_);
    return here;
}

void MessageQueue::EndAnswerHere() {
    platform::LockEnter(&lock_);
    answeredHere_ = false;
    // A Push or Close during the answer may have spent its signal on a Pop that had to wait again,
    // so it is repeated here.
    const bool waiting = head_ != nullptr || closed_;
    platform::LockLeave(&lock_);
    if (waiting) platform::EventSignal(event_);
}

bool MessageQueue::Pop(Bytes* message) {
    platform::LockEnter(&lock_);
    // Coming back for more marks the previous message as answered; until then TryAnswerHere
    // refuses.
    poppedInAnswer_ = false;
    platform::LockLeave(&lock_);
    for (;;) {
        platform::LockEnter(&lock_);
        Node* n = answeredHere_ ? nullptr : head_;
        if (n) {
            head_ = n->next;
            if (!head_) tail_ = nullptr;
            poppedInAnswer_ = true;
            // Weighed before the message is moved out below, so that exactly what Push added is
            // taken off.
            held_ -= Weight(n->message);
        }
        bool closed = closed_ && !answeredHere_;
        platform::LockLeave(&lock_);
        if (n) {
            *message = std::move(n->message);
            n->~Node();
            platform::HeapFree(n);
            platform::EventSignal(room_);
            return true;
        }
        if (closed) return false;
        // Auto-reset: a signal given after the check above is kept for this wait.
        platform::EventWait(event_);
    }
}

}  // namespace orvan::refproxy
