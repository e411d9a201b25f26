// Plays the server side of the channel "QELTWN " over the host engine (or
// another link: a real remote-desktop connection), with the server end's
// library: the bind exchange, requests cut into
// TWAIN_REQUEST packets, and the driver's TWAIN_RESPONSE and TWAIN_NOTIFY
// packets joined back into whole messages. As a test tool it takes every
// message the driver sends, owed or not, and lets tests bind by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "host_engine.h"
#include "server/channel_end.h"
#include "server/channel_packets.h"

namespace orvan::host {

using server::Bytes;
using server::BuildBindPacket;
using server::BuildRequest;
using server::Capabilities;
using server::ChannelStats;
using server::CutIntoPackets;
using server::ReceivedMessage;

// The channel commands under the simulator's earlier names, for tools and
// tests written with them; the values are packet_formats.h's.
inline constexpr std::uint16_t WOX_BIND_REQUEST = BIND_REQUEST;
inline constexpr std::uint16_t WOX_BIND_COMMIT = BIND_COMMIT;
inline constexpr std::uint16_t WOX_TWAIN_REQUEST = TWAIN_REQUEST;
inline constexpr std::uint16_t WOX_BIND_RESPONSE = BIND_RESPONSE;
inline constexpr std::uint16_t WOX_TWAIN_RESPONSE = TWAIN_RESPONSE;
inline constexpr std::uint16_t WOX_TWAIN_NOTIFY = TWAIN_NOTIFY;

// How the server's packets reach the driver and the driver's come back when
// the driver is not in this process.
class ChannelLink {
public:
    virtual ~ChannelLink() = default;
    virtual void Send(const Bytes& packet) = 0;
    // Hands receiver each packet that came since the last poll, as it
    // crossed; negative when the link has gone.
    virtual std::int32_t Poll(PacketReceiver& receiver) = 0;
};

class ServerChannel : private PacketReceiver, private server::PacketWriter {
public:
    explicit ServerChannel(HostEngine& host, std::uint32_t pieceSize = 2000);
    explicit ServerChannel(ChannelLink& link, std::uint32_t pieceSize = 2000);

    // Sends BIND_REQUEST, polls for the BIND_RESPONSE, sends BIND_COMMIT
    // with what the driver offered. False when no valid response came.
    // waitMicros: how long to keep polling for the response (0: one poll,
    // as a driver in this process answers at once).
    bool Bind(const Capabilities& requested, Capabilities* offered, std::uint64_t waitMicros = 0);
    void SendRequest(const Bytes& payload) { channel_.SendPayload(payload); }
    // Polls the driver once; completed messages join the inbox. Each packet
    // is joined into its message as the host accepts it.
    std::int32_t Poll();
    bool HasMessage() const { return channel_.HasMessage(); }
    ReceivedMessage TakeMessage() { return channel_.TakeMessage(); }
    void JoinLargeMessagesInto(server::JoinBuffers* buffers) { channel_.JoinLargeMessagesInto(buffers); }
    const ChannelStats& stats() const { return channel_.stats(); }
    // Bytes of messages still being joined, for progress.
    std::uint64_t PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const {
        return channel_.PartialBytes(subchannel, total);
    }

private:
    void Receive(const std::uint8_t* packet, std::uint32_t length) override { channel_.Receive(packet, length); }
    bool WritePacket(const std::uint8_t* packet, std::uint32_t length) override;

    HostEngine* host_ = nullptr;  // the driver in this process, or
    ChannelLink* link_ = nullptr;  // the link to it
    server::ChannelEnd channel_;
    // Packets written while the driver is inside its own write (the bind's
    // commit, answering its BIND_RESPONSE): delivered once the poll returns,
    // never into the driver from within its call.
    bool polling_ = false;
    std::deque<Bytes> deferred_;
};

}  // namespace orvan::host
