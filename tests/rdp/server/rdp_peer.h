// The tests' RDP server: one connection on 127.0.0.1, made with FreeRDP's
// server library (TLS with the certificate it is given), and the static
// channel "QELTWN " opened through its WTS API once the client has joined
// it. The channel is the server channel's link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "simulator/server_channel.h"

namespace orvan::rdptest {

struct PeerState;

// Writes port to path whole or not at all, for whoever waits on the file.
bool WritePortFile(const std::string& path, std::uint16_t port);

class RdpPeer : public host::ChannelLink {
public:
    RdpPeer();
    ~RdpPeer() override;
    RdpPeer(const RdpPeer&) = delete;
    RdpPeer& operator=(const RdpPeer&) = delete;

    // Listens on 127.0.0.1 on a port the system picks; 0 on failure.
    std::uint16_t Listen(std::string* error);
    // Takes one client and runs the connection until the channel is open.
    bool Accept(const std::string& certificate, const std::string& key, std::uint32_t timeoutSeconds,
                std::string* error);
    // The client's name and its channel.
    std::string ClientName() const;

    void Send(const host::Bytes& packet) override;
    // Waits up to a millisecond for traffic, runs the connection, and hands
    // on every channel message that came.
    std::int32_t Poll(host::PacketReceiver& receiver) override;
    // Cuts the connection as a lost network would.
    void Drop();
    bool Connected() const;
    // Bytes that crossed the channel each way.
    std::uint64_t bytesIn() const { return bytesIn_; }
    std::uint64_t bytesOut() const { return bytesOut_; }

private:
    bool Run(std::uint32_t waitMs);

    std::unique_ptr<PeerState> state_;
    int listener_ = -1;
    std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
};

}  // namespace orvan::rdptest
