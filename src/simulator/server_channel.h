// Plays the server side of the channel "QELTWN " over the host engine, with
// the server end's library: the bind exchange, requests cut into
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

class ServerChannel : private PacketReceiver, private server::PacketWriter {
public:
    explicit ServerChannel(HostEngine& host, std::uint32_t pieceSize = 2000);

    // Sends BIND_REQUEST, polls for the BIND_RESPONSE, sends BIND_COMMIT
    // with what the driver offered. False when no valid response came.
    bool Bind(const Capabilities& requested, Capabilities* offered);
    void SendRequest(const Bytes& payload) { channel_.SendPayload(payload); }
    // Polls the driver once; completed messages join the inbox. Each packet
    // is joined into its message as the host accepts it.
    std::int32_t Poll();
    bool HasMessage() const { return channel_.HasMessage(); }
    ReceivedMessage TakeMessage() { return channel_.TakeMessage(); }
    const ChannelStats& stats() const { return channel_.stats(); }
    // Bytes of messages still being joined, for progress.
    std::uint64_t PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const {
        return channel_.PartialBytes(subchannel, total);
    }

private:
    void Receive(const std::uint8_t* packet, std::uint32_t length) override { channel_.Receive(packet, length); }
    bool WritePacket(const std::uint8_t* packet, std::uint32_t length) override;

    HostEngine& host_;
    server::ChannelEnd channel_;
    // Packets written while the driver is inside its own write (the bind's
    // commit, answering its BIND_RESPONSE): delivered once the poll returns,
    // never into the driver from within its call.
    bool polling_ = false;
    std::deque<Bytes> deferred_;
};

}  // namespace orvan::host
