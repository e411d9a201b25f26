// Messages handed from the pipe's reader thread to the thread that answers
// them, oldest first, so that the reader never waits for an answer's write.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "platform/platform.h"

namespace orvan::refproxy {

class MessageQueue {
public:
    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // False when the lock or the event cannot be made.
    bool Init();
    // Takes the message; when no node can be allocated it is dropped.
    void Push(Bytes message);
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
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    bool closed_ = false;
    bool poppedInAnswer_ = false;  // the last message Pop gave is being answered
    bool answeredHere_ = false;    // a reader answers one itself
};

}  // namespace orvan::refproxy
