// The next strip of a memory transfer, its rows read on a thread of their
// own while the last strip is compressed and its answer written, so that
// reading the device overlaps compression and the transfer. Only for
// sources that may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "page_deflate.h"
#include "page_reader.h"
#include "platform/platform.h"

namespace orvan::refproxy {

// One piece of work at a time on a thread of its own, waited for before
// what it makes is used (and at the latest when the task goes). The thread
// is made at the first piece and serves every later one: a thread started
// for every strip cost more than reading it (under wine most of all).
class AheadTask {
public:
    AheadTask() = default;
    AheadTask(const AheadTask&) = delete;
    AheadTask& operator=(const AheadTask&) = delete;
    ~AheadTask();
    // False when no thread could be had: the caller then does the work.
    bool Start(std::function<void()> work);
    void Wait();

private:
    static std::uint32_t Run(void* self);
    platform::OsHandle thread_ = platform::kNoHandle;
    platform::OsHandle go_ = platform::kNoHandle, done_ = platform::kNoHandle;
    bool busy_ = false;                  // a piece was handed over and not waited for
    std::atomic<bool> stopping_{false};  // read by the thread after go_
    std::function<void()> work_;
};

// One strip of rows and, when they were compressed, their record.
struct Strip {
    std::uint16_t cc = 0;  // TWCC_SUCCESS, or why the read failed
    std::uint32_t firstRow = 0, count = 0;
    bool last = false;
    std::vector<std::uint8_t> rows;
    bool encoded = false;
    std::vector<std::uint8_t> record;
};

// Reads the rows of the next strip of at most maxBytes (PageReader::NextStrip),
// cut short once *stop is set.
void ReadStrip(PageReader* page, std::uint32_t maxBytes, Strip* out, const std::atomic<bool>* stop = nullptr);
// Compresses a strip read in pieces of pieceBytes at the encoder's level
// (its record stays empty when the rows go plain).
void EncodeStrip(PageEncoder* encoder, std::uint32_t pieceBytes, Strip* out);

class StripAhead {
public:
    StripAhead() = default;
    // A strip on its way is waited for before anything moves.
    StripAhead(StripAhead&& other) noexcept;
    StripAhead& operator=(StripAhead&& other) noexcept;
    // A strip on its way is stopped at its source's current Read.
    ~StripAhead();

    // Starts reading the next strip of page as ReadStrip does; false when no
    // thread could start (the strip is then read when it is asked for).
    bool Start(PageReader* page, std::uint32_t maxBytes);
    bool Pending() const { return pending_; }
    // Waits for the strip on its way, if any.
    void Wait();
    // The made strip when it holds at most maxBytes of rows; else its rows
    // go back to page (the one it was read from, wherever that now lives),
    // to be read again. Nothing is pending afterwards.
    bool Take(std::uint32_t maxBytes, PageReader* page, Strip* out);
    // Gives the made strip's rows back to page: the transfer took another
    // turn. A strip still being read stops at its source's current Read, so
    // that a cancel waits for one read of a slow device, not a whole strip.
    void GiveBack(PageReader* page);
    // Whether a GiveBack is stopping the strip on its way (for tests).
    bool Abandoning() const { return abandon_.load(); }

private:
    // Idle whenever the strip-ahead moves (a move waits for it first).
    AheadTask task_;
    bool pending_ = false;        // a strip is made or on its way
    PageReader* page_ = nullptr;  // only while the thread runs
    std::uint32_t maxBytes_ = 0;
    Strip strip_;
    std::atomic<bool> abandon_{false};  // read by the thread while it makes strip_
};

}  // namespace orvan::refproxy
