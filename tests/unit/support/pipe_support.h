// Helpers of the pipe channel tests: a callback that records what it is
// told, a watch on the channel's own pipe I/O and releases, raw pipes, and
// the count of the process's open handles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_internal.h"
#include "platform/platform.h"
#include "protocol/byte_order.h"
#include "unit/pipe_peer/peer_protocol.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace orvan::test {

using platform::OsHandle;

// ---------------------------------------------------------------- callback
struct CallbackEvent {
    std::uint32_t event;
    std::uint32_t value;
    std::uint32_t parseState;  // as the callback saw it
};

// The context of a channel under test. Handlers run on the reader thread
// before the event is recorded, so a waiter that sees an event knows that
// its handler has returned.
class Recorder {
public:
    std::function<void(PipeChannel*, std::uint32_t)> onMessage;  // default: keep the body
    std::function<void(PipeChannel*)> onOpened;
    std::function<void(PipeChannel*)> onClosed;

    std::uintptr_t Context() { return reinterpret_cast<std::uintptr_t>(this); }

    static std::uint32_t Callback(PipeChannel* ch, std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
        auto* self = reinterpret_cast<Recorder*>(context);
        std::uint32_t state = ch->ParseState;
        if (event == PIPE_EVENT_OPENED && self->onOpened) self->onOpened(ch);
        if (event == PIPE_EVENT_CLOSED && self->onClosed) self->onClosed(ch);
        std::string body;
        if (event == PIPE_EVENT_MESSAGE) {
            if (self->onMessage) {
                self->onMessage(ch, value);
            } else {
                body = ReadBody(ch, value);
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({event, value, state});
        if (event == PIPE_EVENT_MESSAGE) self->bodies_.push_back(body);
        self->changed_.notify_all();
        return 0;
    }

    static std::string ReadBody(PipeChannel* ch, std::uint32_t n) {
        std::string body(n, '\0');
        std::uint32_t got = 0;
        if (n > 0) {
            EXPECT_EQ(PipeChannelRead(ch, body.data(), n, &got), 1);
        }
        body.resize(got);
        return body;
    }

    std::vector<CallbackEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    std::size_t Count(std::uint32_t event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(event);
    }
    void WaitFor(std::uint32_t event, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return CountLocked(event) >= count; });
    }
    void WaitClosed() { WaitFor(PIPE_EVENT_CLOSED); }

private:
    std::size_t CountLocked(std::uint32_t event) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.event == event;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CallbackEvent> events_;
    std::vector<std::string> bodies_;
};

// ---------------------------------------------------------------- I/O watch
struct IoRecord {
    PipeIoEvent event;
    std::uint32_t bytes;
    std::thread::id thread;
};

// Sees every write and flush of one chosen channel and every release.
class PipeWatch {
public:
    static PipeWatch& Get() {
        static PipeWatch watch;
        return watch;
    }
    void Install() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_.clear();
            io_.clear();
            tracked_ = nullptr;
        }
        SetPipeIoObserver(&Observe);
    }
    void Track(const PipeChannel* ch) {
        std::lock_guard<std::mutex> lock(mutex_);
        tracked_ = ch;
        io_.clear();
    }
    std::vector<IoRecord> Io() {
        std::lock_guard<std::mutex> lock(mutex_);
        return io_;
    }
    // The records once there are count of them, or what there is after a
    // few seconds: a writer thread may record a flush just after the peer
    // has read the bytes it flushed.
    std::vector<IoRecord> WaitIo(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return io_.size() >= count; });
        return io_;
    }
    int TotalReleased() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& r : released_) n += r.second;
        return n;
    }
    int Released(const PipeChannel* ch) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = released_.find(ch);
        return it == released_.end() ? 0 : it->second;
    }
    void WaitReleased(const PipeChannel* ch) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return released_.count(ch) != 0; });
    }

private:
    static void Observe(const PipeChannel* ch, PipeIoEvent event, std::uint32_t bytes) {
        PipeWatch& w = Get();
        std::lock_guard<std::mutex> lock(w.mutex_);
        if (event == PipeIoEvent::Released) {
            ++w.released_[ch];
            w.changed_.notify_all();
        } else if (ch == w.tracked_) {
            w.io_.push_back({event, bytes, std::this_thread::get_id()});
            w.changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const PipeChannel*, int> released_;
    std::vector<IoRecord> io_;
    const PipeChannel* tracked_ = nullptr;
};

// ---------------------------------------------------------------- raw pipes
inline void CloseRaw(OsHandle* h) {
    if (*h != platform::kNoHandle) platform::HandleClose(*h);
    *h = platform::kNoHandle;
}

inline void WriteRaw(OsHandle h, const std::string& bytes) {
    std::uint32_t written = 0;
    ASSERT_TRUE(platform::PipeWrite(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written));
    ASSERT_EQ(written, bytes.size());
}

// Exactly n bytes, or fewer when the pipe breaks first.
inline std::string ReadRaw(OsHandle h, std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
        std::uint32_t got = 0;
        if (!platform::PipeRead(h, out.data() + have, static_cast<std::uint32_t>(n - have), &got)) break;
        have += got;
    }
    out.resize(have);
    return out;
}

// Everything until the other end is closed.
inline std::string ReadRawToEnd(OsHandle h) {
    std::string out;
    char buf[4096];
    for (;;) {
        std::uint32_t got = 0;
        if (!platform::PipeRead(h, buf, sizeof buf, &got)) break;
        out.append(buf, got);
    }
    return out;
}

// 'f', the length, the body.
inline std::string Frame(const std::string& body) {
    std::string f(5, '\0');
    f[0] = 'f';
    StoreU32(f.data() + 1, static_cast<std::uint32_t>(body.size()));
    return f + body;
}

inline std::string Pattern(std::uint32_t seed, std::size_t n, std::uint64_t from = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternByte(seed, from + i));
    return s;
}

// ---------------------------------------------------------------- handles
// Open handles (descriptors) of this process, to show that a path closed
// everything it opened.
// -1 where it cannot be told (wine reports no handle count).
inline long OpenHandleCount() {
#if defined(_WIN32)
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
    return static_cast<long>(count);
#else
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    long n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
#endif
}

// Reads a pipe on a thread of its own until it breaks. A channel's flush
// can wait until its peer has read everything (it does on Windows), so a
// raw peer always reads what it is sent.
class Collector {
public:
    void Start(OsHandle h) {
        handle_ = h;
        thread_ = std::thread([this] { Run(); });
    }
    // The next n bytes; fewer only when the pipe broke first.
    std::string Take(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_ || data_.size() - taken_ >= n; });
        std::string out = data_.substr(taken_, n);
        taken_ += out.size();
        return out;
    }
    // Everything not yet taken, once the writer's end has closed.
    std::string Rest() {
        Join();
        std::string out = data_.substr(taken_);
        taken_ = data_.size();
        return out;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    ~Collector() { Join(); }

private:
    void Run() {
        std::vector<char> buf(65536);
        for (;;) {
            std::uint32_t got = 0;
            if (!platform::PipeRead(handle_, buf.data(), static_cast<std::uint32_t>(buf.size()), &got)) break;
            std::lock_guard<std::mutex> lock(mutex_);
            data_.append(buf.data(), got);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    OsHandle handle_ = platform::kNoHandle;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    std::size_t taken_ = 0;
    bool done_ = false;
};

// ---------------------------------------------------------------- channels
// A parent-side channel whose child ends the test keeps as a raw peer:
// peerIn gets what the channel writes (read by a Collector unless asked
// not to), peerOut carries what the channel reads.
struct RawPeerChannel {
    PipeChannel* ch = nullptr;
    OsHandle peerIn = platform::kNoHandle;
    OsHandle peerOut = platform::kNoHandle;
    Collector sent;

    bool Create(Recorder* rec, std::uint32_t wantWriter, std::uint32_t size = 0, bool collect = true) {
        ch = PipeChannelCreate(&Recorder::Callback, rec->Context(), size, wantWriter);
        if (!ch) return false;
        peerIn = ch->ChildInput;
        peerOut = ch->ChildOutput;
        ch->ChildInput = platform::kNoHandle;
        ch->ChildOutput = platform::kNoHandle;
        if (collect) sent.Start(peerIn);
        return true;
    }
    // The peer goes away: the channel's reader sees its pipe break.
    void ClosePeerOut() { CloseRaw(&peerOut); }
    // After the channel is closed.
    void ClosePeer() {
        sent.Join();
        CloseRaw(&peerIn);
        CloseRaw(&peerOut);
    }
    ~RawPeerChannel() { ClosePeer(); }
};

// A parent-side channel and, over its child ends, a channel built as the
// child side builds its own.
struct ChannelPair {
    PipeChannel* parent = nullptr;
    PipeChannel* child = nullptr;

    bool Create(Recorder* parentRec, std::uint32_t parentWriter, Recorder* childRec, std::uint32_t childWriter) {
        parent = PipeChannelCreate(&Recorder::Callback, parentRec->Context(), 0, parentWriter);
        if (!parent) return false;
        OsHandle in = DuplicateNonInheritable(parent->ChildInput);
        OsHandle out = DuplicateNonInheritable(parent->ChildOutput);
        parent->ChildInput = platform::kNoHandle;
        parent->ChildOutput = platform::kNoHandle;
        child = PipeChannelCreateOver(&Recorder::Callback, childRec->Context(), in, out, childWriter);
        return child != nullptr;
    }
};

// Installs the watch and disarms faults around every test.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::FaultReset();
        PipeWatch::Get().Install();
    }
    void TearDown() override {
        platform::FaultReset();
        SetPipeIoObserver(nullptr);
    }
    PipeWatch& Watch() { return PipeWatch::Get(); }

    // A close from outside is deferred while the reader is inside a
    // callback, so the release may come after the close returns.
    void CloseAndWait(PipeChannel* ch) {
        PipeChannelClose(ch);
        Watch().WaitReleased(ch);
        EXPECT_EQ(Watch().Released(ch), 1);
    }
    // For a test of the immediate close: once the callback that the recorder
    // has seen returns, the reader is out of callbacks until it reads again.
    static void WaitOutOfCallback(Recorder& rec, std::uint32_t event, const PipeChannel* ch) {
        rec.WaitFor(event);
        while (ch->CloseState.load() == CLOSE_IN_CALLBACK) std::this_thread::yield();
    }
};

// A channel with a writer thread whose raw peer reads nothing until
// Collect (or from the start when asked). A peer that never read goes first
// at the end, so that a writer blocked on the full pipe fails; the reader
// sees its pipe break; then the close.
class WriterPeerTest : public PipeTest {
protected:
    void TearDown() override {
        if (peer_.ch) {
            if (!collecting_) CloseRaw(&peer_.peerIn);
            peer_.ClosePeerOut();
            CloseAndWait(peer_.ch);
        }
        peer_.ClosePeer();
        PipeTest::TearDown();
    }
    void MakeWriterPeer(std::uint32_t size, bool collect) {
        ASSERT_TRUE(peer_.Create(&rec_, 1, size, collect));
        collecting_ = collect;
    }
    void Collect() {
        peer_.sent.Start(peer_.peerIn);
        collecting_ = true;
    }

    Recorder rec_;
    RawPeerChannel peer_;
    bool collecting_ = false;
};

}  // namespace orvan::test
