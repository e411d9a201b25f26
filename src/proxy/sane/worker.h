// The one thread that calls libsane, and the queue that hands it calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace orvan::refproxy::sane {

class Worker {
public:
    // Starts the thread; null when it cannot be started.
    static std::shared_ptr<Worker> Start();

    // Runs fn on the worker and waits for it. False, without running it,
    // once the worker has hung or stopped.
    bool Call(const std::function<void()>& fn);
    // The same with a bounded wait. fn must own what it touches: after a
    // timeout it may still run, or never finish. A timeout marks the
    // worker hung for good.
    bool CallFor(std::function<void()> fn, std::uint32_t timeoutMs);

    // The two halves of CallFor, for a caller that acts between a first
    // wait and a last one (a read that stalls is cancelled from outside,
    // then given time to come back). Post: null, without queueing fn, once
    // the worker has hung or stopped. Wait: true once the task is done;
    // a false answer changes nothing until MarkHung.
    struct Task;
    std::shared_ptr<Task> Post(std::function<void()> fn);
    bool Wait(const std::shared_ptr<Task>& task, std::uint32_t timeoutMs);
    void MarkHung();
    // Ends the thread once the queue is empty, waiting at most timeoutMs
    // for it to leave its loop; false when it did not (or had hung). The
    // thread is never joined: its last steps (and a hung call) run on
    // detached, holding its own reference to the worker.
    bool Stop(std::uint32_t timeoutMs);
    bool Hung();

    struct Task {
        std::function<void()> fn;
        bool done = false;
    };

private:
    static std::uint32_t ThreadMain(void* self);  // takes a heap-held shared_ptr
    void Loop();
    bool Enqueue(const std::shared_ptr<Task>& task);

    std::mutex mutex_;
    std::condition_variable wake_;  // the worker waits for tasks
    std::condition_variable done_;  // callers wait for their task
    std::deque<std::shared_ptr<Task>> queue_;
    bool stopping_ = false;
    bool hung_ = false;
    bool finished_ = false;  // the loop has ended
    platform::OsHandle thread_ = platform::kNoHandle;
};

}  // namespace orvan::refproxy::sane
