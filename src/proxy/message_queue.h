// Messages handed from the pipe's reader thread to the thread that answers
// them, oldest first, so that the reader never waits for an answer's write.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "platform/platform.h"

namespace orvan::refproxy {

// What the queue holds at most (messages and their nodes): past it the
// reader waits before it takes the next message from the pipe, so that the
// driver's own bound on what a proxy leaves unread applies. Far above what
// a session that is answered in turn ever leaves waiting.
inline constexpr std::uint64_t MESSAGE_QUEUE_BOUND = 1u << 20;

class MessageQueue {
public:
    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // False when the lock or the event cannot be made.
    bool Init();
    // Takes the message; when no node can be allocated it is dropped. Past
    // the bound it first waits until Pop has made room, or the queue is
    // closed (the message is then dropped).
    void Push(Bytes message);
    // Bytes held now (messages and nodes).
    std::uint64_t Held();
    // No more messages will come; Pop answers false once the queue is empty.
    void Close();
    // Waits for the oldest message, once no message is answered elsewhere.
    // False: closed and drained. The message taken is being answered until
    // the next call.
    bool Pop(Bytes* message);

    // For the reader that took a message: true when it may answer it on its
    // own thread, because nothing is queued or being answered and the queue
    // is open. Pop then gives nothing until EndAnswerHere, so answers keep
    // the order of the messages.
    bool TryAnswerHere();
    void EndAnswerHere();

private:
    struct Node;
    bool ready_ = false;
    platform::Lock lock_{};
    platform::OsHandle event_ = platform::kNoHandle;
    platform::OsHandle room_ = platform::kNoHandle;  // Pop made room, or Close
    std::uint64_t held_ = 0;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    bool closed_ = false;
    bool poppedInAnswer_ = false;  // the last message Pop gave is being answered
    bool answeredHere_ = false;    // a reader answers one itself
};

}  // namespace orvan::refproxy
