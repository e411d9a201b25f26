// The queue between the proxy's pipe reader and its answering thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>

#include "proxy/message_queue.h"

namespace orvan::refproxy {
namespace {

Bytes Numbered(std::uint32_t n) {
    Bytes b = Bytes::Allocate(4);
    std::memcpy(b.data(), &n, 4);
    return b;
}

std::uint32_t NumberOf(const Bytes& b) {
    std::uint32_t n = 0;
    std::memcpy(&n, b.data(), 4);
    return n;
}

class QueueTest : public ::testing::Test {
protected:
    void TearDown() override { platform::FaultReset(); }
};

TEST_F(QueueTest, OldestFirstThenDrainedAfterClose) {
    MessageQueue q;
    ASSERT_TRUE(q.Init());
    for (std::uint32_t i = 1; i <= 3; ++i) q.Push(Numbered(i));
    q.Close();
    Bytes b;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(q.Pop(&b));
        EXPECT_EQ(NumberOf(b), i);
    }
    EXPECT_FALSE(q.Pop(&b));
    EXPECT_FALSE(q.Pop(&b));
}

// A reader may answer a message itself only while nothing else is queued
// or being answered, so that answers keep the messages' order.
TEST_F(QueueTest, AnsweredHereOnlyWhenNothingElseWaitsOrIsAnswered) {
    MessageQueue q;
    ASSERT_TRUE(q.Init());
    EXPECT_TRUE(q.TryAnswerHere());
    EXPECT_FALSE(q.TryAnswerHere()) << "one is answered here already";
    q.EndAnswerHere();
    q.Push(Numbered(1));
    EXPECT_FALSE(q.TryAnswerHere()) << "an older message is queued";
    Bytes b;
    ASSERT_TRUE(q.Pop(&b));
    EXPECT_FALSE(q.TryAnswerHere()) << "the main thread answers the message it took";
    q.Push(Numbered(2));
    ASSERT_TRUE(q.Pop(&b));  // the first one's answer is done
    EXPECT_EQ(NumberOf(b), 2u);
    q.Close();
    EXPECT_FALSE(q.Pop(&b));
    EXPECT_FALSE(q.TryAnswerHere()) << "closed";
}

TEST_F(QueueTest, PopWaitsForTheAnswerGivenHere) {
    MessageQueue q;
    ASSERT_TRUE(q.Init());
    ASSERT_TRUE(q.TryAnswerHere());
    q.Push(Numbered(7));  // came while the reader answers
    std::atomic<bool> ended{false};
    auto popped = std::async(std::launch::async, [&] {
        Bytes b;
        const bool got = q.Pop(&b);
        EXPECT_TRUE(ended.load()) << "given before the answer here ended";
        return got ? NumberOf(b) : 0u;
    });
    ended = true;
    q.EndAnswerHere();
    EXPECT_EQ(popped.get(), 7u);
}

TEST_F(QueueTest, MessagesLeftAtTheEndAreReleased) {
    MessageQueue q;  // LSan checks the release
    ASSERT_TRUE(q.Init());
    q.Push(Numbered(1));
    q.Push(Bytes::Allocate(100000));
}

TEST_F(QueueTest, NoNodeDropsTheMessage) {
    MessageQueue q;
    ASSERT_TRUE(q.Init());
    Bytes m = Numbered(1);
    platform::FaultFailNth(platform::Fault::Heap, 1);
    q.Push(std::move(m));
    q.Push(Numbered(2));
    q.Close();
    Bytes b;
    ASSERT_TRUE(q.Pop(&b));
    EXPECT_EQ(NumberOf(b), 2u);
    EXPECT_FALSE(q.Pop(&b));
}

TEST_F(QueueTest, InitFailsCleanly) {
    for (platform::Fault f : {platform::Fault::Lock, platform::Fault::Event}) {
        MessageQueue q;
        platform::FaultFailNth(f, 1);
        EXPECT_FALSE(q.Init());
        platform::FaultReset();
    }
}

struct Producer {
    MessageQueue* q;
    std::uint32_t count;
};

std::uint32_t Produce(void* arg) {
    auto* p = static_cast<Producer*>(arg);
    for (std::uint32_t i = 0; i < p->count; ++i) p->q->Push(Numbered(i));
    p->q->Close();
    return 0;
}

// Reader and answering thread as in the proxy: nothing lost, nothing out of
// order, and the waiting side wakes for every message and for the close.
TEST_F(QueueTest, AcrossThreads) {
    MessageQueue q;
    ASSERT_TRUE(q.Init());
    Producer p{&q, 20000};
    platform::OsHandle t = platform::ThreadStart(Produce, &p);
    ASSERT_NE(t, platform::kNoHandle);
    Bytes b;
    std::uint32_t next = 0;
    while (q.Pop(&b)) {
        EXPECT_EQ(NumberOf(b), next);
        ++next;
    }
    EXPECT_EQ(next, p.count);
    platform::ThreadWait(t);
    platform::ThreadClose(t);
}

}  // namespace
}  // namespace orvan::refproxy
