// The start of an enable's first page on a thread of its own, so that the
// proxy goes on answering the server while a source waits for its user's
// dialog, a device warms up, or a slow scan runs: MSG_ENABLEDS is answered
// at once, and the ready notification (or the source's close request) goes
// out when the source has its page. Every wait for that thread is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "bytes.h"
#include "platform/platform.h"
#include "sources/source.h"

namespace orvan::refproxy {

// Writes one whole message to the server's side; any thread.
using MessageWriter = std::function<bool(const std::uint8_t* message, std::uint32_t size)>;

// How long a request that needs the source waits for a start on its way,
// and how long the proxy's end waits for it, before it gives up on it.
inline constexpr std::uint32_t kStartWaitBoundMs = 30000;

// What the start came to.
struct StartResult {
    std::uint16_t cc = 0;  // TWCC_SUCCESS, or why no page came
    bool noDocuments = false;
    bool closeRequested = false;
    PageShape shape;
};

class PageStart {
public:
    PageStart() = default;
    PageStart(PageStart&&) = default;
    PageStart& operator=(PageStart&&) = default;
    // Waits for the thread within kStartWaitBoundMs; a thread still in the
    // source past it keeps what it shares (left, not freed).
    ~PageStart();

    // Starts source->StartPage on a thread. When it ends, ready (the page is
    // there) or closing (no page: the source asked to be closed, or failed)
    // is written through writer, unless cancelled first, and never before
    // Release; afterReady (if any) is called once ready is out. False when
    // no thread could start.
    bool Launch(Source* source, Bytes ready, Bytes closing, MessageWriter writer,
                std::function<void()> afterReady = {});
    // The answer to MSG_ENABLEDS is out: the notification may follow it.
    void Release();
    // MSG_DISABLEDS: no notification goes out; the source is asked to stop
    // waiting (Source::CancelStart).
    void Cancel();
    // Nothing more is written (the channel closes).
    void Disconnect();

    bool Running() const { return state_ != nullptr; }
    bool Done() const { return state_ && state_->done.load(std::memory_order_acquire); }
    bool Cancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }
    // Waits up to boundMs for the thread; true when it has ended (or none
    // ran). The result is then Result().
    bool Wait(std::uint32_t boundMs);
    const StartResult& Result() const { return state_->result; }
    // Forgets an ended start.
    void Clear();

private:
    // What the thread shares with the session; on the heap, so that the
    // session may move.
    struct Shared {
        Source* source = nullptr;
        Bytes ready, closing;
        MessageWriter writer;
        std::function<void()> afterReady;
        platform::Lock lock;  // writer, released, written
        bool released = false;
        bool finished = false;  // the thread stored its result (under lock)
        bool written = false;   // the notification went out
        std::atomic<bool> cancelled{false};
        std::atomic<bool> done{false};
        StartResult result;
        platform::OsHandle thread = platform::kNoHandle;
        ~Shared();
    };
    static std::uint32_t Run(void* arg);
    static void WriteIfDue(Shared* s);  // lock held

    std::unique_ptr<Shared> state_;
};

}  // namespace orvan::refproxy
