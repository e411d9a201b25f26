// Plays the server side of the channel "QELTWN ": the bind exchange, requests
// cut into TWAIN_REQUEST packets, and the driver's TWAIN_RESPONSE and
// TWAIN_NOTIFY packets joined back into whole messages.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "host_engine.h"

namespace orvan::host {

using Bytes = std::vector<std::uint8_t>;

// Channel commands.
enum : std::uint16_t {
    WOX_BIND_REQUEST = 1,
    WOX_BIND_COMMIT = 2,
    WOX_TWAIN_REQUEST = 3,
    WOX_BIND_RESPONSE = 4,
    WOX_TWAIN_RESPONSE = 5,
    WOX_TWAIN_NOTIFY = 6,
};

struct Capabilities {
    std::uint32_t cap1 = 3;
    std::uint16_t compressionLevel = 0;
    std::uint8_t cap3 = 1;
    std::uint8_t cap4 = 1;
};

// A bind packet with the four capability blocks.
Bytes BuildBindPacket(std::uint16_t command, const Capabilities& caps);
// A request TwainPayload: head, TWAIN header and data.
Bytes BuildRequest(std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t dg, std::uint32_t dat,
                   std::uint32_t msg, const Bytes& data = {});
// The request cut into packets carrying at most piece payload bytes each.
std::vector<Bytes> CutIntoPackets(const Bytes& payload, std::uint32_t piece);

struct ReceivedMessage {
    std::uint16_t command;  // WOX_TWAIN_RESPONSE or WOX_TWAIN_NOTIFY
    Bytes payload;
    std::uint32_t packets;
    std::uint64_t firstPacketAt = 0;  // when its first packet came, microseconds of the monotonic clock
    std::uint64_t lastPacketAt = 0;   // when its last packet came
};

struct ChannelStats {
    std::uint64_t packetsSent = 0, packetsReceived = 0, bytesReceived = 0, polls = 0;
    std::uint64_t malformed = 0;
};

// How the server's packets reach the driver and the driver's come back: the
// host engine in this process, or a real remote-desktop connection.
class ChannelLink {
public:
    virtual ~ChannelLink() = default;
    virtual void Send(const Bytes& packet) = 0;
    // Hands receiver each packet that came since the last poll, as it
    // crossed; the status of the host's poll of the driver, where there is one.
    virtual std::int32_t Poll(PacketReceiver& receiver) = 0;
};

// The host engine in this process as the link.
class HostLink : public ChannelLink {
public:
    explicit HostLink(HostEngine& host) : host_(host) {}
    void Send(const Bytes& packet) override { host_.Deliver(packet); }
    std::int32_t Poll(PacketReceiver& receiver) override;

private:
    HostEngine& host_;
};

class ServerChannel : private PacketReceiver {
public:
    explicit ServerChannel(HostEngine& host, std::uint32_t pieceSize = 2000)
        : ownLink_(std::make_unique<HostLink>(host)), link_(*ownLink_), piece_(pieceSize) {}
    explicit ServerChannel(ChannelLink& link, std::uint32_t pieceSize = 2000) : link_(link), piece_(pieceSize) {}

    // Sends BIND_REQUEST, polls for the BIND_RESPONSE, sends BIND_COMMIT
    // with what the driver offered. False when no valid response came.
    // waitMicros: how long to keep polling for the response (0: one poll,
    // as a driver in this process answers at once).
    bool Bind(const Capabilities& requested, Capabilities* offered, std::uint64_t waitMicros = 0);
    void SendRequest(const Bytes& payload);
    // Polls the driver once; completed messages join the inbox. Each packet
    // is joined into its message as the host accepts it.
    std::int32_t Poll();
    bool HasMessage() const { return !inbox_.empty(); }
    ReceivedMessage TakeMessage();
    // Bind responses received (raw packets).
    std::deque<Bytes>& bindResponses() { return bindResponses_; }
    const ChannelStats& stats() const { return stats_; }
    // Bytes of messages still being joined, for progress.
    std::uint64_t PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const;

private:
    void Receive(const std::uint8_t* packet, std::uint32_t length) override;
    void Accept(const std::uint8_t* packet, std::uint32_t length);

    std::unique_ptr<HostLink> ownLink_;
    ChannelLink& link_;
    std::uint32_t piece_;
    ChannelStats stats_;
    struct Partial {
        Bytes payload;  // the message so far, in one buffer
        std::uint32_t count = 0, next = 1, total = 0;
        std::uint64_t startedAt = 0;
    };
    using Key = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>;
    std::map<Key, Partial> partial_;
    std::deque<ReceivedMessage> inbox_;
    std::deque<Bytes> bindResponses_;
};

}  // namespace orvan::host
