// One proxy's conversation with the driver, without the pipe: what to write
// to register, and what each message from the driver makes the proxy write,
// with the test behaviours applied.
#pragma once

#include <cstdint>

#include "behaviour.h"
#include "bytes.h"
#include "settings.h"
#include "twain_session.h"

namespace orvan::refproxy {

enum class OutKind {
    Frame,                 // one whole frame
    PartialFrameThenExit,  // the frame announces all bytes, carries `partial`, then the process ends
    PingsThenReport,       // `partial` pings; once their pongs came, the frame with the pong count at its end
    DelayThenFrame,        // `partial` milliseconds, then the whole frame
};

struct Outgoing {
    Bytes bytes;
    OutKind kind = OutKind::Frame;
    std::uint32_t partial = 0;
};

// What one message makes the proxy write, in order.
class Outbox {
public:
    static constexpr int kCapacity = 10;
    // A block the heap refused (empty) is left out.
    void Add(Bytes bytes, OutKind kind = OutKind::Frame, std::uint32_t partial = 0);
    int Count() const { return count_; }
    Outgoing& operator[](int i) { return items_[i]; }
    void Clear();

private:
    Outgoing items_[kCapacity];
    int count_ = 0;
};

enum class Step { Continue, End };

class ProxySession {
public:
    // The back-ends are those the settings turn on.
    ProxySession(std::uint32_t subchannel, const Behaviour& behaviour, const Settings& settings);
    // The back-ends given instead, in their order (a test's own devices).
    ProxySession(std::uint32_t subchannel, const Behaviour& behaviour, std::vector<std::unique_ptr<Backend>> backends,
                 std::string defaultSource = {});

    // PA_REGISTER as the behaviour wants it (24 bytes normally).
    Bytes RegisterMessage() const;
    // ORVAN_PROXY_EARLY_ANSWER's message: a bare TWAIN header.
    Bytes EarlyAnswer() const;
    // One whole message from the driver. End: the proxy is done (terminate,
    // or a test behaviour that ends it).
    Step OnMessage(const std::uint8_t* message, std::uint32_t length, Outbox* out);

    const TwainSession& Twain() const { return twain_; }
    // Where a streamed page's messages go as they are made, ahead of the
    // Outbox of the request that asked for it.
    void SetMessageWriter(TwainSession::MessageWriter writer) { twain_.SetMessageWriter(std::move(writer)); }
    // Everything OnMessage put in the outbox is written.
    void AnswersWritten() { twain_.AnswersWritten(); }
    // Before the channel closes.
    void DisconnectNotifications() { twain_.DisconnectNotifications(); }
    bool Shutdown() { return twain_.Shutdown(); }

private:
    Bytes ShortMessage(const std::uint8_t* answer) const;
    Bytes Notification(const std::uint8_t* request) const;
    Bytes PingReport(const std::uint8_t* request) const;

    std::uint32_t subchannel_;
    Behaviour behaviour_;
    TwainSession twain_;
};

// Whether the reader stops at this message (ORVAN_PROXY_STOP_READING):
// without a triplet at the first message of any kind, else at the first
// request of that triplet.
bool StopsReadingAt(const Behaviour& behaviour, const std::uint8_t* message, std::uint32_t length);
// The same for ORVAN_PROXY_PING_FLOOD.
bool FloodsAt(const Behaviour& behaviour, const std::uint8_t* message, std::uint32_t length);

// The message resized to size bytes (at least 20): cut, or padded with
// PadByte; PayloadLength says size. Unchanged when the heap refuses.
Bytes ResizeMessage(Bytes message, std::uint32_t size);
// ORVAN_PROXY_ANSWER_STAMP: the clock now in the message's last 8 bytes
// (none when it has no room for them beyond its head).
void StampEnd(Bytes& message);

}  // namespace orvan::refproxy
