/*
 * Lets several threads share one channel, with each blocking request matched to its own answer.
 * Call queues a request through the channel into outbox_, Flush writes it, and WaitUntil sleeps or
 * pumps until Receive has passed the matching answer to Deliver. mutex_ guards the channel, the
 * open sources and the queues. It is let go around transport writes, pump turns and handlers, so
 * whatever was looked up before such a gap must be looked up again after it. A bind must be
 * committed and a Subchannel opened before Call sends anything.
 */
#include "server_end.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "transfer_restore.h"
#include "twain/twain_values.h"

namespace orvan::server {

namespace {
// While a pump runs the channel, how long one turn may take before the
// waiting call looks again.
constexpr std::uint32_t kPumpSliceMs = 20;
}  // namespace

const char* CallResultText(CallResult r) {
    switch (r) {
    case CallResult::Answered: return "answered";
    case CallResult::TimedOut: return "no answer in time";
    case CallResult::NotBound: return "the channel is not bound";
    case CallResult::Closed: return "the channel closed";
    case CallResult::SendFailed: return "the request could not be written";
    case CallResult::NoSubchannel: return "no such source open";
    case CallResult::Busy: return "a request of this source is still waiting";
    case CallResult::BadAnswer: return "the answer's image data did not restore";
    case CallResult::NoMemory: return "no memory for the request";
    }
    // Reached only for a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new CallResult has no text.
    return "?";
}

// The channel is given outboxWriter_ and not the transport, so what it writes while mutex_ is held
// only lands in outbox_. Drops are noted the same way and reach the caller's handler later, from
// RunHandlers.
ServerEnd::ServerEnd(PacketWriter& writer, ServerLimits limits)
    : limits_(limits), writer_(writer), channel_(outboxWriter_, limits.channel) {
    // Called under mutex_, from the channel's Receive or from Deliver.
    channel_.OnDrop([this](DropReason why, std::uint32_t sub, std::uint32_t seq) {
        // Out of memory loses only this note for the caller's handler; the exception must not
        // travel back through the channel.
        try {
            drops_.push_back(DropNote{why, sub, seq});
        } catch (const std::bad_alloc&) {
        }
    });
}

ServerEnd::~ServerEnd() = default;

// Runs with mutex_ already held by whoever called the channel, so it must not lock it. The packet
// is copied because it is written only later, by Flush. False tells the channel that the packet
// was not queued.
bool ServerEnd::Outbox::WritePacket(const std::uint8_t* packet, std::uint32_t length) {
    try {
        owner.outbox_.emplace_back(packet, packet + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Must be called without mutex_. writeMutex_ is held from taking a batch to writing its last
// packet, so two flushing threads cannot mix their packets or swap their order.
bool ServerEnd::Flush() {
    std::lock_guard<std::mutex> order(writeMutex_);
    bool ok = true;
    // Goes round again because packets may be queued while a batch is being written, for instance
    // by a Receive that runs inside the transport's write. Only an empty outbox ends the loop,
    // even after a failure.
    for (;;) {
        std::deque<Bytes> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(outbox_);
        }
        if (batch.empty()) return ok;
        for (const Bytes& p : batch) {
            if (!writer_.WritePacket(p.data(), static_cast<std::uint32_t>(p.size()))) {
                ok = false;
                break;
            }
        }
    }
}

// Lets go of the caller's lock while writing and takes it again before returning. Iterators and
// references into sources_ may be stale afterwards.
bool ServerEnd::FlushUnlocked(std::unique_lock<std::mutex>& lock) {
    if (outbox_.empty()) return true;
    lock.unlock();
    const bool ok = Flush();
    lock.lock();
    return ok;
}

// Returns with the lock held, true once ready() holds and false at the deadline. ready runs under
// the lock and is tested before the clock, so a timeout of 0 still finds an answer that is already
// there. It must look its source up afresh each time, as the lock is let go between tests.
template <typename Ready>
bool ServerEnd::WaitUntil(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    FlushUnlocked(lock);
    while (!ready()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (pump_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            lock.unlock();
            // The turn is cut to what is left: with 7 ms to the deadline it is 7, with 500 ms it
            // is kPumpSliceMs, 20. Receive takes mutex_ itself, so the pump must run without it.
            pump_->PumpFor(static_cast<std::uint32_t>(std::min<long long>(left, kPumpSliceMs)));
            lock.lock();
        } else {
            changed_.wait_until(lock, deadline);
        }
        // What Receive made the channel write (the bind's commit).
        FlushUnlocked(lock);
    }
    return true;
}

bool ServerEnd::StartBind(const Capabilities& requested) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!channel_.StartBind(requested)) return false;
    return FlushUnlocked(lock);
}

bool ServerEnd::WaitBound(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is not needed, since the state is read again below. Failed ends the wait too, so
    // a refused bind does not use up the whole timeout.
    WaitUntil(lock, timeoutMs, [&] {
        return channel_.bindState() == BindState::Committed || channel_.bindState() == BindState::Failed;
    });
    // The commit leaves before the caller sends its first request.
    if (!FlushUnlocked(lock)) return false;
    return channel_.bindState() == BindState::Committed;
}

bool ServerEnd::Bound() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_.bindState() == BindState::Committed;
}

Capabilities ServerEnd::Committed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_.committed();
}

ChannelStats ServerEnd::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_.stats();
}

// Applies to notifications delivered from now on. Those already queued in a source stay there for
// TakeNotification.
void ServerEnd::OnNotify(NotifyHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onNotify_ = std::move(handler);
}

void ServerEnd::OnDrop(ChannelEnd::DropHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onDrop_ = std::move(handler);
}

std::uint32_t ServerEnd::OpenSubchannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sources_.size() >= limits_.maxSubchannels) return 0;
    const std::uint32_t count = limits_.subchannelCount;
    // Some of the range is free, so a free one comes within one round.
    if (count != 0 && sources_.size() >= count) return 0;
    // The counter moves on even past a number that is taken, so a number just closed is not handed
    // out again at once. With firstSubchannel 10 and subchannelCount 4, turns 0 to 3 give 10 to 13
    // and turn 4 gives 10 again, if it is free.
    for (;;) {
        const std::uint32_t turn = subchannelsHanded_++;
        const std::uint32_t candidate = limits_.firstSubchannel + (count == 0 ? turn : turn % count);
        if (candidate == 0 || sources_.count(candidate) != 0) continue;
        try {
            sources_.emplace(candidate, Source{});
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return candidate;
    }
}

bool ServerEnd::OpenSubchannelAt(std::uint32_t subchannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subchannel == 0 || sources_.size() >= limits_.maxSubchannels || sources_.count(subchannel) != 0) return false;
    try {
        sources_.emplace(subchannel, Source{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ServerEnd::CloseSubchannel(std::uint32_t subchannel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_.erase(subchannel);
    }
    // Wakes the waiting threads so that they find their source gone now and not at their deadline.
    changed_.notify_all();
}

void ServerEnd::ChannelClosed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted under the same lock that clears the sources. A waiter compares the count with
        // the one it started from, so it sees the close even if its Subchannel number was opened
        // again before it woke.
        closedCount_++;
        sources_.clear();
        channel_.Reset();
    }
    changed_.notify_all();
}

CallResult ServerEnd::Call(std::uint32_t subchannel, std::uint32_t dg, std::uint32_t dat, std::uint32_t msg,
                           const Bytes& data, std::uint32_t timeoutMs, Bytes* answer, std::string* error,
                           std::uint16_t returnCode) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (channel_.bindState() != BindState::Committed) return CallResult::NotBound;
    auto it = sources_.find(subchannel);
    if (it == sources_.end()) return CallResult::NoSubchannel;
    if (it->second.waiting) return CallResult::Busy;
    std::uint32_t seq = nextSeq_++;
    // SeqNum 0 is skipped when the counter wraps: after 0xFFFFFFFF the next request gets 1.
    if (seq == 0) seq = nextSeq_++;
    Bytes request;
    try {
        request = BuildRequest(subchannel, seq, dg, dat, msg, data, returnCode);
    } catch (const std::bad_alloc&) {
        return CallResult::NoMemory;
    }
    Source& s = it->second;
    // The source must be marked as waiting, with its SeqNum and triplet, before anything is sent.
    // The answer may arrive while the request is still being written, and Deliver drops an answer
    // that no source is waiting for.
    s.waiting = true;
    s.answered = s.badAnswer = false;
    s.seqNum = seq;
    s.dg = dg;
    s.dat = dat;
    s.msg = msg;
    s.answer.clear();
    s.error.clear();
    const std::uint64_t closedBefore = closedCount_;
    // FlushUnlocked lets go of the lock, so neither s nor it may be used from here on.
    if (!channel_.SendPayload(request) || !FlushUnlocked(lock)) {
        // The source may have gone while the request was written.
        auto again = sources_.find(subchannel);
        if (again != sources_.end()) again->second.waiting = false;
        return CallResult::SendFailed;
    }
    // The source may go (CloseSubchannel, ChannelClosed) while we wait:
    // look it up again each time.
    auto gone = [&] { return closedCount_ != closedBefore || sources_.count(subchannel) == 0; };
    // gone() is tested first because operator[] would create an entry for a Subchannel that has
    // been closed.
    WaitUntil(lock, timeoutMs, [&] { return gone() || sources_[subchannel].answered; });
    if (gone()) return CallResult::Closed;
    Source& after = sources_[subchannel];
    // Cleared on a timeout as well: the Subchannel can take its next request, and a late answer to
    // this one is dropped as NotOwed.
    after.waiting = false;
    if (!after.answered) return CallResult::TimedOut;
    after.answered = false;
    if (after.badAnswer) {
        if (error) *error = after.error;
        return CallResult::BadAnswer;
    }
    *answer = std::move(after.answer);
    return CallResult::Answered;
}

// Runs under mutex_ for each whole message. It stores results or notes but calls no caller's
// handler; waking and handing over are left to RunHandlers.
void ServerEnd::Deliver(ReceivedMessage&& m) {
    const std::uint8_t* p = m.payload.data();
    const std::uint32_t sub = PayloadSubchannel(p), seq = PayloadSeqNum(p);
    if (m.payload.size() < TWAIN_HEADER_SIZE) return channel_.Drop(DropReason::BadMessage, sub, seq);
    auto it = sources_.find(sub);
    if (m.command == TWAIN_NOTIFY) {
        if (it == sources_.end()) return channel_.Drop(DropReason::UnknownSubchannel, sub, seq);
        try {
            if (onNotify_) {
                notes_.emplace_back(sub, std::move(m.payload));
            } else {
                auto& queue = it->second.notifications;
                // The oldest notification makes room: with a limit of 64, the 65th pushes out the
                // first.
                if (queue.size() >= limits_.maxQueuedNotifications) queue.pop_front();
                queue.push_back(std::move(m.payload));
            }
        } catch (const std::bad_alloc&) {
            channel_.Drop(DropReason::NoMemory, sub, seq);
        }
        return;
    }
    // The test on answered drops a second answer with the same SeqNum, so it cannot replace the
    // first before Call has taken it.
    if (it == sources_.end() || !it->second.waiting || it->second.answered || it->second.seqNum != seq)
        return channel_.Drop(DropReason::NotOwed, sub, seq);
    Source& s = it->second;
    // A wrong triplet leaves the request waiting, so the right answer may still come before the
    // timeout.
    if (PayloadMessageType(p) != PA_RESPONSE || PayloadDG(p) != s.dg || PayloadDAT(p) != s.dat ||
        PayloadMSG(p) != s.msg)
        return channel_.Drop(DropReason::BadAnswer, sub, seq);
    const bool transfer = s.dg == DG_IMAGE && (s.dat == DAT_IMAGENATIVEXFER || s.dat == DAT_IMAGEMEMXFER);
    if (transfer) {
        Bytes plain;
        bool restored = false;
        std::string why;
        if (!RestoreTransferAnswer(m.payload, s.dat == DAT_IMAGEMEMXFER, &plain, &restored, &why,
                                   limits_.channel.maxMessage)) {
            // Unlike a wrong triplet, this counts as answered: Call ends at once with BadAnswer
            // and the reason, without waiting for its deadline.
            s.badAnswer = true;
            s.error = why;
            s.answered = true;
            return channel_.Drop(DropReason::BadAnswer, sub, seq);
        }
        if (restored) m.payload = std::move(plain);
    }
    s.answer = std::move(m.payload);
    s.answered = true;
}

// Takes the notes and copies the handlers under the lock, then lets it go for good. The handlers
// may therefore call back into this object, even to replace themselves.
void ServerEnd::RunHandlers(std::unique_lock<std::mutex>& lock) {
    std::vector<DropNote> drops;
    std::vector<std::pair<std::uint32_t, Bytes>> notes;
    drops.swap(drops_);
    notes.swap(notes_);
    const ChannelEnd::DropHandler onDrop = onDrop_;
    const NotifyHandler onNotify = onNotify_;
    lock.unlock();
    // Waiting calls are woken before the handlers run, so a slow handler does not hold up an
    // answer.
    changed_.notify_all();
    if (onDrop)
        for (const DropNote& d : drops) onDrop(d.why, d.subchannel, d.seqNum);
    if (onNotify)
        for (auto& [sub, message] : notes) onNotify(sub, std::move(message));
}

void ServerEnd::Receive(const std::uint8_t* packet, std::uint32_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    channel_.Receive(packet, length);
    while (channel_.HasMessage()) Deliver(channel_.TakeMessage());
    RunHandlers(lock);
}

bool ServerEnd::TakeNotification(std::uint32_t subchannel, Bytes* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(subchannel);
    if (it == sources_.end() || it->second.notifications.empty()) return false;
    *message = std::move(it->second.notifications.front());
    it->second.notifications.pop_front();
    return true;
}

bool ServerEnd::WaitNotification(std::uint32_t subchannel, std::uint32_t timeoutMs, Bytes* message) {
    std::unique_lock<std::mutex> lock(mutex_);
    // As in Call, the count catches a channel that closed and had the same Subchannel opened again
    // during the wait.
    const std::uint64_t closedBefore = closedCount_;
    auto ready = [&] {
        auto it = sources_.find(subchannel);
        return closedCount_ != closedBefore || it == sources_.end() || !it->second.notifications.empty();
    };
    WaitUntil(lock, timeoutMs, ready);
    auto it = sources_.find(subchannel);
    if (closedCount_ != closedBefore || it == sources_.end() || it->second.notifications.empty()) return false;
    *message = std::move(it->second.notifications.front());
    it->second.notifications.pop_front();
    return true;
}

}  // namespace orvan::server
