// The SANE layer's worker thread: calls run there one at a time, and a call
// that never comes back makes every later wait bounded.
#include "proxy/sane/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "proxy/sane/sane_api.h"

namespace orvan::refproxy::sane {
namespace {

// The tests hand lambdas to a worker and then read the state those lambdas changed, while a false
// from Call, CallFor or Stop reports a call that was refused or did not end in time. A worker that
// cannot get a thread is a null pointer. The last test leaves the thread aside and fills a table
// of entry points from a library given by name.
TEST(SaneWorker, RunsEveryCallOnItsOwnThreadInTurn) {
    auto worker = Worker::Start();
    std::thread::id seen{};
    std::atomic<int> inside{0};
    // These locals need no lock: the worker's thread alone touches them until the callers are
    // joined. If calls did overlap, inside would show it, which is why it is the atomic one.
    bool overlapped = false;
    int calls = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(worker->Call([&] {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // another call was still inside.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    if (seen == std::thread::id{}) seen = std::this_thread::get_id();
                    if (seen != std::this_thread::get_id()) overlapped = true;
                    ++calls;
                    inside.fetch_sub(1);
                }));
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(calls, 200);
    EXPECT_NE(seen, std::this_thread::get_id());
    EXPECT_TRUE(worker->Stop(1000));
    EXPECT_FALSE(worker->Call([] {}));  // stopped
}

TEST(SaneWorker, ACallThatDoesNotReturnBoundsEveryLaterWait) {
    auto worker = Worker::Start();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto start = std::chrono::steady_clock::now();
    // The lambda holds its own copy of the shared future, so the stuck thread does not depend on
    // this test's locals.
    EXPECT_FALSE(worker->CallFor([released] { released.wait(); }, 50));
    EXPECT_TRUE(worker->Hung());
    bool ran = false;
    EXPECT_FALSE(worker->Call([&] { ran = true; }));
    EXPECT_FALSE(worker->Stop(50));
    EXPECT_FALSE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    release->set_value();  // lets the detached thread end before the program does
}

// The halves of CallFor: a wait that gives up changes nothing, so a call
// that comes back later (a read cancelled from outside) leaves the worker
// usable; only MarkHung ends it.
TEST(SaneWorker, AWaitThatGivesUpLeavesTheWorkerUntilMarkedHung) {
    auto worker = Worker::Start();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto task = worker->Post([released] { released.wait(); });
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(worker->Wait(task, 20));
    EXPECT_FALSE(worker->Hung());
    release->set_value();
    EXPECT_TRUE(worker->Wait(task, 5000));
    bool ran = false;
    EXPECT_TRUE(worker->Call([&] { ran = true; }));
    EXPECT_TRUE(ran);
    worker->MarkHung();
    EXPECT_TRUE(worker->Hung());
    EXPECT_EQ(worker->Post([] {}), nullptr);
    EXPECT_FALSE(worker->Stop(50));
}

TEST(SaneWorker, NoThreadNoWorker) {
    platform::FaultFailNth(platform::Fault::Thread, 1);
    EXPECT_EQ(Worker::Start(), nullptr);
    platform::FaultReset();
    auto worker = Worker::Start();
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(worker->Stop(1000));
}

TEST(SaneApi, NeedsTheLibraryAndEveryEntryPoint) {
    SaneApi api;
    EXPECT_FALSE(LoadSaneApi("liborvan-no-such-library.so.1", &api));
    EXPECT_EQ(api.init, nullptr);
#ifndef _WIN32
    // A library that is there but is not libsane.
    EXPECT_FALSE(LoadSaneApi("libz.so.1", &api));
    EXPECT_EQ(api.init, nullptr);
    EXPECT_TRUE(LoadSaneApi("libsane.so.1", &api));
    EXPECT_NE(api.read, nullptr);
    EXPECT_NE(api.cancel, nullptr);
#endif
}

}  // namespace
}  // namespace orvan::refproxy::sane
