/*
 * Runs queued functions one after another on a single thread. Call, CallFor and Post put a Task in
 * the queue; Loop runs it and sets done, which the callers wait for. One mutex guards the queue,
 * the flags and each task's done. After MarkHung or Stop new tasks are refused, but those already
 * queued still run if the thread gets to them.
 */
#include "worker.h"

#include <chrono>

namespace orvan::refproxy::sane {

std::shared_ptr<Worker> Worker::Start() {
    auto worker = std::make_shared<Worker>();
    // The thread keeps its own reference: a hung worker outlives its owner.
    auto* self = new std::shared_ptr<Worker>(worker);
    worker->thread_ = platform::ThreadStart(&Worker::ThreadMain, self);
    if (worker->thread_ == platform::kNoHandle) {
        delete self;
        return nullptr;
    }
    return worker;
}

std::uint32_t Worker::ThreadMain(void* self) {
    auto* worker = static_cast<std::shared_ptr<Worker>*>(self);
    (*worker)->Loop();
    // Drops the thread's own reference; if the owner has already let go, the Worker is destroyed
    // here.
    delete worker;
    return 0;
}

void Worker::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {  // stopping and drained
            finished_ = true;
            done_.notify_all();
            return;
        }
        std::shared_ptr<Task> task = queue_.front();
        queue_.pop_front();
        // Released while fn runs, so that callers can still post, time out or mark the worker hung
        // during a long call.
        lock.unlock();
        task->fn();
        lock.lock();
        task->done = true;
        done_.notify_all();
    }
}

bool Worker::Enqueue(const std::shared_ptr<Task>& task) {
    if (hung_ || stopping_) return false;
    queue_.push_back(task);
    wake_.notify_one();
    return true;
}

// The wait has no bound. A call from the worker thread itself would wait for ever, since only that
// thread can run the task.
bool Worker::Call(const std::function<void()>& fn) {
    auto task = std::make_shared<Task>();
    task->fn = fn;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Enqueue(task)) return false;
    done_.wait(lock, [&] { return task->done; });
    return true;
}

bool Worker::CallFor(std::function<void()> fn, std::uint32_t timeoutMs) {
    std::shared_ptr<Task> task = Post(std::move(fn));
    if (!task) return false;
    if (Wait(task, timeoutMs)) return true;
    MarkHung();
    return false;
}

std::shared_ptr<Worker::Task> Worker::Post(std::function<void()> fn) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Enqueue(task)) return nullptr;
    return task;
}

bool Worker::Wait(const std::shared_ptr<Task>& task, std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return task->done; });
}

void Worker::MarkHung() {
    std::lock_guard<std::mutex> lock(mutex_);
    hung_ = true;
}

bool Worker::Stop(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    bool finished = done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
    lock.unlock();
    // A thread that has left its loop still has its own exit to run, which
    // a lock left held by a library's dead thread could stall: no join.
    platform::ThreadClose(thread_);
    thread_ = platform::kNoHandle;
    // A loop that ended in time still answers false after an earlier timeout, because hung_ is
    // never cleared.
    return finished && !Hung();
}

bool Worker::Hung() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_;
}

}  // namespace orvan::refproxy::sane
