// A static virtual channel's reads, joined into whole packets. On a WTS
// static channel each read gives one chunk behind a CHANNEL_PDU_HEADER
// (u32 length of the whole packet, u32 flags: CHANNEL_FLAG_FIRST on its
// first chunk, CHANNEL_FLAG_LAST on its last); the chunks of one packet
// come in order. The joiner checks each header against what came before
// and never holds more than the largest packet the channel carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "channel_packets.h"

namespace orvan::server {

inline constexpr std::uint32_t CHANNEL_PDU_HEADER_SIZE = 8;
inline constexpr std::uint32_t CHANNEL_FLAG_FIRST = 0x01;
inline constexpr std::uint32_t CHANNEL_FLAG_LAST = 0x02;
// Every packet on "QELTWN " has a 16-bit length.
inline constexpr std::uint32_t CHANNEL_MAX_PACKET = 0xFFFF;

class StaticChannelJoiner {
public:
    // Called with each whole packet; the bytes are the joiner's until it returns.
    using PacketHandler = std::function<void(const std::uint8_t* packet, std::uint32_t length)>;
    explicit StaticChannelJoiner(PacketHandler handler) : handler_(std::move(handler)) {}

    // One read: a CHANNEL_PDU_HEADER and its chunk. False when the read was
    // dropped (a header that does not fit what came before, a packet longer
    // than CHANNEL_MAX_PACKET); the packet being joined is dropped with it.
    bool Read(const std::uint8_t* data, std::size_t length);
    // The channel closed or reopened: a packet half joined is dropped.
    void Reset() {
        joined_.clear();
        expected_ = 0;
    }
    std::uint64_t dropped() const { return dropped_; }

private:
    bool Refuse();

    PacketHandler handler_;
    Bytes joined_;
    std::uint32_t expected_ = 0;  // the whole packet's length; 0 between packets
    std::uint64_t dropped_ = 0;
};

}  // namespace orvan::server
