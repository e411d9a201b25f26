/*
 * Reads a strip on a worker thread while its owner does other work. StripAhead::Start hands
 * ReadStrip to an AheadTask; Take or GiveBack waits for it, then passes the rows on or returns
 * them to the page. From the go_ signal to done_ the strip and the page belong to the thread, so
 * the owner must Wait before touching them.
 */
#include "strip_ahead.h"

#include <new>
#include <utility>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {

using namespace twain;

void ReadStrip(PageReader* page, std::uint32_t maxBytes, Strip* out, const std::atomic<bool>* stop) {
    out->firstRow = page->RowsDone();
    out->count = 0;
    out->last = false;
    out->encoded = false;
    out->record.clear();
    out->cc = page->NextStrip(maxBytes, &out->rows, &out->count, &out->last, stop);
}

void EncodeStrip(PageEncoder* encoder, std::uint32_t pieceBytes, Strip* out) {
    out->record.clear();
    out->encoded =
        encoder->Encode(out->rows.data(), static_cast<std::uint32_t>(out->rows.size()), pieceBytes, &out->record);
}

AheadTask::~AheadTask() {
    Wait();
    // After Wait the thread sits at go_. stopping_ must be set before the signal, or Run would
    // call the emptied work_.
    if (thread_ != platform::kNoHandle) {
        stopping_.store(true);
        platform::EventSignal(go_);
        platform::ThreadWait(thread_);
        platform::ThreadClose(thread_);
    }
    if (go_ != platform::kNoHandle) platform::EventClose(go_);
    if (done_ != platform::kNoHandle) platform::EventClose(done_);
}

bool AheadTask::Start(std::function<void()> work) {
    Wait();
    if (thread_ == platform::kNoHandle) {
        if (go_ == platform::kNoHandle) go_ = platform::EventCreate();
        if (done_ == platform::kNoHandle) done_ = platform::EventCreate();
        if (go_ == platform::kNoHandle || done_ == platform::kNoHandle) return false;
        thread_ = platform::ThreadStart(Run, this);
        if (thread_ == platform::kNoHandle) return false;
    }
    work_ = std::move(work);
    busy_ = true;
    platform::EventSignal(go_);
    return true;
}

std::uint32_t AheadTask::Run(void* self) {
    auto* t = static_cast<AheadTask*>(self);
    for (;;) {
        platform::EventWait(t->go_);
        if (t->stopping_.load()) return 0;
        t->work_();
        platform::EventSignal(t->done_);
    }
}

void AheadTask::Wait() {
    if (!busy_) return;
    platform::EventWait(done_);
    busy_ = false;
    work_ = nullptr;
}

StripAhead::StripAhead(StripAhead&& other) noexcept { *this = std::move(other); }

StripAhead::~StripAhead() {
    // The wait belongs here: strip_ and abandon_ are destroyed before task_, whose own destructor
    // would wait too late.
    if (pending_) abandon_.store(true);
    Wait();
}

StripAhead& StripAhead::operator=(StripAhead&& other) noexcept {
    if (this == &other) return *this;
    // Work under way fills strip_ through a pointer to its own StripAhead, so both sides must be
    // idle. Each keeps its own thread.
    Wait();
    other.Wait();
    pending_ = std::exchange(other.pending_, false);
    maxBytes_ = other.maxBytes_;
    strip_ = std::move(other.strip_);
    return *this;
}

bool StripAhead::Start(PageReader* page, std::uint32_t maxBytes) {
    Wait();
    page_ = page;
    maxBytes_ = maxBytes;
    // Cleared only after the wait; a flag left by GiveBack would cut the new strip short.
    abandon_.store(false);
    pending_ = task_.Start([this] { ReadStrip(page_, maxBytes_, &strip_, &abandon_); });
    return pending_;
}

void StripAhead::Wait() {
    task_.Wait();
    page_ = nullptr;
}

bool StripAhead::Take(std::uint32_t maxBytes, PageReader* page, Strip* out) {
    Wait();
    if (!pending_) return false;
    // A strip of 262144 bytes does not fit a request for 65536, so its rows go back. A failed
    // strip is handed over whatever its size, so that the caller sees cc.
    if (strip_.cc == TWCC_SUCCESS && strip_.rows.size() > maxBytes) {
        GiveBack(page);
        return false;
    }
    pending_ = false;
    *out = std::move(strip_);
    return true;
}

void StripAhead::GiveBack(PageReader* page) {
    if (pending_) abandon_.store(true);
    Wait();
    if (pending_ && strip_.cc == TWCC_SUCCESS) page->Unread(strip_.count);
    pending_ = false;
}

}  // namespace orvan::refproxy
