// The server end of the channel "QELTWN ", packet level: the bind, requests
// cut into TWAIN_REQUEST packets, and the client's TWAIN_RESPONSE and
// TWAIN_NOTIFY packets joined back into whole messages. Transport-agnostic:
// packets go out through the caller's PacketWriter and come in through
// Receive, one whole packet a call (static_channel.h joins the chunks of a
// WTS static-channel read). Every received packet is checked as strictly as
// the driver checks what it receives; a packet that fails is dropped with
// its reason, and what was being joined for its message is dropped too.
// Not thread-safe: ServerEnd (server_end.h) is, over one of these.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <tuple>

#include "channel_packets.h"
#include "join_buffers.h"

namespace orvan::server {

// Where the server end's packets go: WTSVirtualChannelWrite for the data
// source, the host engine for the simulator, FreeRDP's channel for the test
// RDP server. One whole packet a call; false when the transport refused it.
class PacketWriter {
public:
    virtual bool WritePacket(const std::uint8_t* packet, std::uint32_t length) = 0;

protected:
    ~PacketWriter() = default;
};

struct ChannelLimits {
    // Payload bytes a TWAIN_REQUEST packet carries: the channel's largest
    // packet less the 26-byte header (the driver takes up to 2018 by default).
    std::uint32_t requestPiece = 2000;
    // The largest message taken from the client (a page at 600 dpi, A4, RGB
    // is about 100 MiB); a longer one is refused from its first packet. The
    // messages being joined at once hold no more than this together.
    std::uint32_t maxMessage = 512u << 20;
    // Messages being joined at once; one more drops the oldest of them.
    std::uint32_t maxPartials = 256;
};

// Why a received packet was dropped.
enum class DropReason {
    Short,              // shorter than the header its command needs
    LengthMismatch,     // the header's Length is not the bytes received
    UnknownCommand,     // not BIND_RESPONSE, TWAIN_RESPONSE or TWAIN_NOTIFY
    BadBindResponse,    // not the driver's 40-byte BIND_RESPONSE with its four blocks
    UnexpectedBind,     // a BIND_RESPONSE when no bind was asked for
    NotBound,           // TWAIN data before the bind was committed
    BadPiece,           // PacketCount 0, PacketIndex beyond it, a piece size that does not add up
    OutOfOrder,         // a piece that is not the next of its message, or a first piece again
    TooLarge,           // TotalPayloadSize above the limit
    TooManyMessages,    // the oldest message being joined, to make room for a new one (count or bytes)
    BadMessage,         // a whole message whose own head disagrees with its packets
    NoMemory,           // no room for the message
    NotOwed,            // (ServerEnd) an answer no request is waiting for
    UnknownSubchannel,  // (ServerEnd) a notification for no open source
    BadAnswer,          // (ServerEnd) an answer whose triplet is not its request's, or whose image data does not restore
};
const char* DropReasonText(DropReason r);

struct ReceivedMessage {
    std::uint16_t command = 0;  // TWAIN_RESPONSE or TWAIN_NOTIFY
    Bytes payload;              // the whole TwainPayload
    std::uint32_t packets = 0;
    std::uint64_t firstPacketAt = 0;  // microseconds of a steady clock: its first packet
    std::uint64_t lastPacketAt = 0;   // and its last
};

struct ChannelStats {
    std::uint64_t packetsSent = 0, packetsReceived = 0, bytesReceived = 0, polls = 0;
    std::uint64_t malformed = 0;  // packets dropped
    std::uint64_t writeFailures = 0;
};

enum class BindState { None, Requested, Committed, Failed };

class ChannelEnd {
public:
    explicit ChannelEnd(PacketWriter& writer, ChannelLimits limits = {});

    // Writes BIND_REQUEST; the client's BIND_RESPONSE, when Receive gets it,
    // is checked and answered with BIND_COMMIT of what it offered. A new
    // bind (the channel came back) forgets every message being joined.
    bool StartBind(const Capabilities& requested);
    BindState bindState() const { return bind_; }
    // What the client offered and the server committed.
    const Capabilities& committed() const { return committed_; }
    // Raw: a BIND_RESPONSE is kept here instead of answered (tools that
    // commit something else themselves).
    void KeepBindResponses(bool keep) { keepBind_ = keep; }
    std::deque<Bytes>& bindResponses() { return bindResponses_; }

    // The payload cut into TWAIN_REQUEST packets and written; false when a
    // write failed (the rest of the payload is not written).
    bool SendPayload(const Bytes& payload);
    // Whether TWAIN data is taken before a bind was committed (tools that
    // bind by hand); off by default.
    void AcceptUnbound(bool accept) { acceptUnbound_ = accept; }

    // One whole packet from the client.
    void Receive(const std::uint8_t* packet, std::uint32_t length);
    bool HasMessage() const { return !inbox_.empty(); }
    ReceivedMessage TakeMessage();

    // Each dropped packet, with why and the Subchannel and SeqNum it named
    // (0 when it named none), for the caller's log.
    using DropHandler = std::function<void(DropReason, std::uint32_t subchannel, std::uint32_t seqNum)>;
    void OnDrop(DropHandler handler) { onDrop_ = std::move(handler); }
    void Drop(DropReason why, std::uint32_t subchannel, std::uint32_t seqNum);

    // The channel went away: every message being joined is dropped, the
    // bind is to be made again.
    void Reset();

    ChannelStats& stats() { return stats_; }
    const ChannelStats& stats() const { return stats_; }
    const ChannelLimits& limits() const { return limits_; }
    // Large messages joined into buffers made ahead (none: each reserves
    // its own). The buffers outlive this end, or are set back to none.
    void JoinLargeMessagesInto(JoinBuffers* buffers) { buffers_ = buffers; }
    // Bytes of a message of this Subchannel still being joined, for progress.
    std::uint64_t PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const;

private:
    void ReceiveBind(const std::uint8_t* packet, std::uint32_t length);
    void ReceivePiece(const std::uint8_t* packet, std::uint32_t length, std::uint16_t command);

    PacketWriter& writer_;
    ChannelLimits limits_;
    ChannelStats stats_;
    BindState bind_ = BindState::None;
    Capabilities committed_;
    bool keepBind_ = false;
    bool acceptUnbound_ = false;
    struct Partial {
        Bytes payload;  // the message so far, in one buffer
        std::uint32_t count = 0, next = 1, total = 0;
        std::uint64_t startedAt = 0;
    };
    using Key = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>;  // command, Subchannel, SeqNum
    std::map<Key, Partial> partial_;
    std::uint64_t inFlight_ = 0;  // the totals of the messages in partial_
    void Forget(std::map<Key, Partial>::iterator it);
    void DropOldest();
    std::deque<ReceivedMessage> inbox_;
    std::deque<Bytes> bindResponses_;
    DropHandler onDrop_;
    JoinBuffers* buffers_ = nullptr;
};

// Microseconds of a steady clock.
std::uint64_t SteadyMicros();

}  // namespace orvan::server
