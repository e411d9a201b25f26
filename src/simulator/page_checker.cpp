/*
 * Checks pages on worker threads and hands the results back on the thread that collects them.
 * Submit queues a job, a worker checks it and marks it finished, and DeliverFinished takes it off
 * the queue and calls its done function. The job stays queued until then, and lock_ guards the
 * queue, the flags and the results.
 */
#include "page_checker.h"

#include <utility>

namespace orvan::host {

PageChecker::PageChecker(unsigned workers, std::function<void()> finished) : finished_(std::move(finished)) {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

PageChecker::~PageChecker() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void PageChecker::Submit(ReceivedPage page, Done done) {
    // With no workers the check runs right here, and done is called before Submit returns.
    if (workers_.empty()) {
        std::string note;
        const PageResult r = CheckReceivedPage(page, &note);
        done(r, note);
        return;
    }
    auto job = std::make_shared<Job>();
    job->page = std::move(page);
    job->done = std::move(done);
    {
        std::lock_guard<std::mutex> g(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void PageChecker::Work() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        std::shared_ptr<Job> job;
        // Pages handed in before the stop are still checked: their results
        // may be waited for.
        wake_.wait(g, [&] {
            if (stopping_) return true;
            // A hold keeps new checks from starting until more than kHeldMax jobs are queued,
            // counting those under way or not yet delivered.
            if (held_ && jobs_.size() <= kHeldMax) return false;
            for (auto& j : jobs_)
                if (!j->started) return true;
            return false;
        });
        for (auto& j : jobs_)
            if (!j->started) {
                job = j;
                break;
            }
        if (!job) return;
        job->started = true;
        g.unlock();
        std::string note;
        PageResult result = CheckReceivedPage(job->page, &note);
        job->page = ReceivedPage{};  // its bytes are not needed any more
        g.lock();
        job->result = std::move(result);
        job->note = std::move(note);
        job->finished = true;
        // Called with lock_ held, so the callback must not call back into the checker: it would
        // deadlock.
        if (finished_) finished_();
    }
}

bool PageChecker::DeliverFinished() {
    std::vector<std::shared_ptr<Job>> ready;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Takes from the front alone, so results come in the order submitted: a finished second
        // job waits for the first.
        while (!jobs_.empty() && jobs_.front()->finished) {
            ready.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
    }
    // The lock is released by now, so done may submit another page.
    for (auto& j : ready) j->done(j->result, j->note);
    return !ready.empty();
}

void PageChecker::Hold(bool held) {
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = held;
    }
    if (!held) wake_.notify_all();
}

std::size_t PageChecker::Pending() {
    std::lock_guard<std::mutex> g(lock_);
    return jobs_.size();
}

}  // namespace orvan::host
