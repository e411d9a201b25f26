// The server end of the channel "QELTWN ", session level, for a data source
// or anything else that carries an application's TWAIN calls: one
// Subchannel per open source, unique on the channel; a SeqNum per request;
// a blocking call that sends a request and waits, within a bound, for its
// answer; notifications handed to the caller. Only what a request is owed
// is taken: an answer must name the Subchannel and SeqNum of the request
// waiting on that Subchannel, with its triplet; a notification must name an
// open Subchannel. Everything else is dropped with its reason. Compressed
// image data of transfer answers is restored before the caller sees it.
//
// Thread-safe. Receive and ChannelClosed may run on a reading thread while
// the application's thread waits in Call; or, for a caller whose one thread
// also feeds the channel (the simulator), Call runs the caller's Pump while
// it waits. Nothing here blocks without a bound, and nothing throws.
//
// Packets are written with no lock of this object held (in order, one
// writer at a time): a transport may call Receive from inside its write, or
// write into a driver whose own lock is held while it calls Receive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel_end.h"

namespace orvan::server {

struct ServerLimits {
    ChannelLimits channel;
    // Sources open at once on the channel.
    std::uint32_t maxSubchannels = 64;
    // Notifications kept for a Subchannel that nobody takes; older ones go.
    std::uint32_t maxQueuedNotifications = 64;
    // The Subchannels OpenSubchannel hands out: firstSubchannel and the
    // subchannelCount - 1 after it, in turn (0: every value). Processes that
    // share one client's channel each number their sources in a range of
    // their own.
    std::uint32_t firstSubchannel = 1;
    std::uint32_t subchannelCount = 0;
};

// How a Call ended.
enum class CallResult {
    Answered,       // *answer holds the whole answer, image data restored
    TimedOut,       // no answer within the bound; the request is forgotten (a late answer is dropped)
    NotBound,       // no committed bind on the channel
    Closed,         // the channel closed while waiting (or before)
    SendFailed,     // the transport refused a packet of the request
    NoSubchannel,   // the Subchannel is not open here
    Busy,           // a request of this Subchannel is still waiting
    BadAnswer,      // the answer's image data did not restore; *error says why
    NoMemory,       // the request could not be built
};
const char* CallResultText(CallResult r);

// For a caller whose own thread delivers received packets: runs the channel
// for up to waitMs (it may return sooner), calling Receive for what arrived.
class Pump {
public:
    virtual void PumpFor(std::uint32_t waitMs) = 0;

protected:
    ~Pump() = default;
};

class ServerEnd {
public:
    explicit ServerEnd(PacketWriter& writer, ServerLimits limits = {});
    ~ServerEnd();
    ServerEnd(const ServerEnd&) = delete;
    ServerEnd& operator=(const ServerEnd&) = delete;

    // While waiting, Call runs pump instead of sleeping (nullptr: another
    // thread calls Receive).
    void UsePump(Pump* pump) { pump_ = pump; }

    // ---------------------------------------------------------------- bind
    // BIND_REQUEST with requested (its compression level from the caller's
    // settings), then, on the client's BIND_RESPONSE, BIND_COMMIT with what
    // it offered. False when the request could not be written.
    bool StartBind(const Capabilities& requested);
    // Waits up to timeoutMs for the bind to be committed, and writes the
    // commit (Receive, which may run inside the transport's own write,
    // leaves it to the waiting thread).
    bool WaitBound(std::uint32_t timeoutMs);
    bool Bound() const;
    Capabilities Committed() const;

    // ---------------------------------------------------------------- channel
    // One whole packet from the client (any thread).
    void Receive(const std::uint8_t* packet, std::uint32_t length);
    // The channel is gone: every waiting Call ends with Closed, every
    // Subchannel is forgotten, the bind is to be made again.
    void ChannelClosed();

    // ---------------------------------------------------------------- sources
    // A new Subchannel for a source being opened: unique among the open
    // ones, never 0, within the limits' range, not reused until the whole
    // range was handed out. 0 when maxSubchannels are open.
    std::uint32_t OpenSubchannel();
    // Opens this very Subchannel (one that another process left behind, to
    // be cleared); false when it is 0, open already, or maxSubchannels are.
    bool OpenSubchannelAt(std::uint32_t subchannel);
    // Forgets a Subchannel: a Call waiting on it ends with Closed, its
    // queued notifications go.
    void CloseSubchannel(std::uint32_t subchannel);

    // ---------------------------------------------------------------- requests
    // Sends the request (dg, dat, msg and the TWAIN data behind the header)
    // on the Subchannel with the next SeqNum and waits up to timeoutMs for
    // its answer. One request at a time per Subchannel. returnCode goes in
    // the request's return-code field (0 for every ordinary request).
    CallResult Call(std::uint32_t subchannel, std::uint32_t dg, std::uint32_t dat, std::uint32_t msg,
                    const Bytes& data, std::uint32_t timeoutMs, Bytes* answer, std::string* error = nullptr,
                    std::uint16_t returnCode = 0);

    // ---------------------------------------------------------------- notifications
    // Each notification (a whole TWAIN_NOTIFY message) of an open
    // Subchannel goes to handler, called on the thread that called Receive
    // with no lock held; without a handler they queue for TakeNotification.
    using NotifyHandler = std::function<void(std::uint32_t subchannel, Bytes&& message)>;
    void OnNotify(NotifyHandler handler);
    bool TakeNotification(std::uint32_t subchannel, Bytes* message);
    // Waits up to timeoutMs for a notification of the Subchannel (queued
    // ones first); false when none came, or the Subchannel or channel closed.
    bool WaitNotification(std::uint32_t subchannel, std::uint32_t timeoutMs, Bytes* message);

    // Each dropped packet or message, with why (for the caller's log; called
    // with no lock held, on the thread that called Receive).
    void OnDrop(ChannelEnd::DropHandler handler);

    ChannelStats Stats() const;

private:
    struct Source {
        bool waiting = false;  // a request is owed its answer
        std::uint32_t seqNum = 0, dg = 0, dat = 0, msg = 0;
        bool answered = false;
        Bytes answer;
        std::string error;
        bool badAnswer = false;
        std::deque<Bytes> notifications;
    };
    void Deliver(ReceivedMessage&& m);
    void RunHandlers(std::unique_lock<std::mutex>& lock);
    template <typename Ready>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs, Ready ready);

    // What the channel writes under mutex_ waits here until Flush writes it.
    struct Outbox final : PacketWriter {
        explicit Outbox(ServerEnd& owner) : owner(owner) {}
        bool WritePacket(const std::uint8_t* packet, std::uint32_t length) override;
        ServerEnd& owner;
    };
    // Writes what waits in the outbox; false when the transport refused a
    // packet (the rest of that batch is dropped).
    bool Flush();
    bool FlushUnlocked(std::unique_lock<std::mutex>& lock);

    ServerLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    PacketWriter& writer_;
    std::mutex writeMutex_;  // taken before mutex_, never while holding it
    std::deque<Bytes> outbox_;
    Outbox outboxWriter_{*this};
    ChannelEnd channel_;
    Pump* pump_ = nullptr;
    std::uint32_t subchannelsHanded_ = 0;  // OpenSubchannel's turn within the range
    std::uint32_t nextSeq_ = 1;
    std::uint64_t closedCount_ = 0;  // ChannelClosed calls so far
    std::map<std::uint32_t, Source> sources_;
    NotifyHandler onNotify_;
    ChannelEnd::DropHandler onDrop_;
    // What Receive found, handed to the handlers once the lock is let go.
    struct DropNote {
        DropReason why;
        std::uint32_t subchannel, seqNum;
    };
    std::vector<DropNote> drops_;
    std::vector<std::pair<std::uint32_t, Bytes>> notes_;
};

}  // namespace orvan::server
