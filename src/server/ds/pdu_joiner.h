// Joins what a static virtual channel's reads give (each a CHANNEL_PDU_HEADER,
// the whole packet's length and the chunk's flags, then the chunk) back into
// the client's packets. Whatever does not fit the packet it claims to belong
// to is dropped with a reason, and the next FIRST chunk starts afresh.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::ds {

inline constexpr std::uint32_t CHANNEL_PDU_HEADER_SIZE = 8;
inline constexpr std::uint32_t CHANNEL_FLAG_FIRST = 0x01;
inline constexpr std::uint32_t CHANNEL_FLAG_LAST = 0x02;
// A channel packet's own length field is 16 bits.
inline constexpr std::uint32_t kLargestChannelPacket = 0xFFFF;

class PduJoiner {
public:
    enum class Result { Partial, Packet, Dropped };

    // One read. Packet: packet() holds it until the next Add. Dropped:
    // dropReason() says why, and what was joined so far is gone.
    Result Add(const std::uint8_t* read, std::uint32_t n);
    const std::vector<std::uint8_t>& packet() const { return packet_; }
    const char* dropReason() const { return reason_; }

private:
    Result Drop(const char* reason);

    std::vector<std::uint8_t> packet_;
    std::uint32_t total_ = 0;  // 0: no packet under way
    bool done_ = false;
    const char* reason_ = "";
};

}  // namespace orvan::ds
