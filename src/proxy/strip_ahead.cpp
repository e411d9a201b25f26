#include "strip_ahead.h"

#include <new>
#include <utility>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {

using namespace twain;

void MakeStrip(PageReader* page, PageEncoder* encoder, std::uint32_t maxBytes, std::uint32_t pieceBytes, Strip* out) {
    out->firstRow = page->RowsDone();
    out->count = 0;
    out->last = false;
    out->encoded = false;
    out->record.clear();
    const std::uint64_t from = platform::MonotonicMicros();
    out->cc = page->NextStrip(maxBytes, &out->rows, &out->count, &out->last);
    out->readMicros = platform::MonotonicMicros() - from;
    if (out->cc != TWCC_SUCCESS) return;
    out->encoded =
        encoder->Encode(out->rows.data(), static_cast<std::uint32_t>(out->rows.size()), pieceBytes, &out->record);
}

bool AheadTask::Start(std::function<void()> work) {
    Wait();
    work_ = std::move(work);
    thread_ = platform::ThreadStart(Run, this);
    return thread_ != platform::kNoHandle;
}

std::uint32_t AheadTask::Run(void* self) {
    static_cast<AheadTask*>(self)->work_();
    return 0;
}

void AheadTask::Wait() {
    if (thread_ == platform::kNoHandle) return;
    platform::ThreadWait(thread_);
    platform::ThreadClose(thread_);
    thread_ = platform::kNoHandle;
    work_ = nullptr;
}

StripAhead::StripAhead(StripAhead&& other) noexcept { *this = std::move(other); }

StripAhead& StripAhead::operator=(StripAhead&& other) noexcept {
    if (this == &other) return *this;
    Wait();
    other.Wait();
    pending_ = std::exchange(other.pending_, false);
    maxBytes_ = other.maxBytes_;
    pieceBytes_ = other.pieceBytes_;
    strip_ = std::move(other.strip_);
    return *this;
}

bool StripAhead::Start(PageReader* page, PageEncoder* encoder, std::uint32_t maxBytes, std::uint32_t pieceBytes) {
    Wait();
    page_ = page;
    encoder_ = encoder;
    maxBytes_ = maxBytes;
    pieceBytes_ = pieceBytes;
    thread_ = platform::ThreadStart(Run, this);
    pending_ = thread_ != platform::kNoHandle;
    return pending_;
}

std::uint32_t StripAhead::Run(void* self) {
    StripAhead* s = static_cast<StripAhead*>(self);
    MakeStrip(s->page_, s->encoder_, s->maxBytes_, s->pieceBytes_, &s->strip_);
    return 0;
}

void StripAhead::Wait() {
    if (thread_ == platform::kNoHandle) return;
    platform::ThreadWait(thread_);
    platform::ThreadClose(thread_);
    thread_ = platform::kNoHandle;
    page_ = nullptr;
    encoder_ = nullptr;
}

bool StripAhead::Take(std::uint32_t maxBytes, PageReader* page, Strip* out) {
    Wait();
    if (!pending_) return false;
    if (strip_.cc == TWCC_SUCCESS && strip_.rows.size() > maxBytes) {
        GiveBack(page);
        return false;
    }
    pending_ = false;
    *out = std::move(strip_);
    return true;
}

void StripAhead::GiveBack(PageReader* page) {
    Wait();
    if (pending_ && strip_.cc == TWCC_SUCCESS) page->Unread(strip_.count);
    pending_ = false;
}

}  // namespace orvan::refproxy
