// Runs page checks on worker threads, so that the thread that polls the
// driver never stops for a page; each result comes back on the polling
// thread, in the order the pages were handed in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_check.h"

namespace orvan::host {

class PageChecker {
public:
    using Done = std::function<void(const PageResult& result, const std::string& note)>;

    // workers 0: each page is checked at once, on the caller's thread.
    // finished is called on a worker thread whenever a result is ready.
    explicit PageChecker(unsigned workers, std::function<void()> finished = {});
    // Finishes every page handed in; results not delivered are dropped.
    ~PageChecker();
    PageChecker(const PageChecker&) = delete;
    PageChecker& operator=(const PageChecker&) = delete;

    void Submit(ReceivedPage page, Done done);
    // Hands every result ready, up to the first still being checked, to its
    // done; true when there was any.
    bool DeliverFinished();
    // Pages handed in whose results were not delivered yet.
    std::size_t Pending();
    // held: pages are arriving, and checks wait until none is (so that they
    // do not take the CPUs the transfers need), unless more than kHeldMax
    // pages wait, which are then checked as they come.
    void Hold(bool held);
    static constexpr std::size_t kHeldMax = 16;

private:
    struct Job {
        ReceivedPage page;
        Done done;
        bool started = false, finished = false;
        PageResult result;
        std::string note;
    };
    void Work();

    std::function<void()> finished_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;  // oldest first, till delivered
    bool stopping_ = false;
    bool held_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvan::host
