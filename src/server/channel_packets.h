// The packets the server end writes on the channel "QELTWN ": the bind
// packets with their four capability blocks, a request TwainPayload, and
// the request cut into TWAIN_REQUEST packets.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/bind_caps.h"
#include "protocol/packet_formats.h"

namespace orvan::server {

using Bytes = std::vector<std::uint8_t>;

// What the server asks for in BIND_REQUEST (compressionLevel from its
// settings: 0 none, 1 to 3) and what the client offers in BIND_RESPONSE.
struct Capabilities {
    std::uint32_t cap1 = 3;
    std::uint16_t compressionLevel = 0;
    std::uint8_t cap3 = 1;
    std::uint8_t cap4 = 1;
};
BindCaps ToBindCaps(const Capabilities& c);
Capabilities FromBindCaps(const BindCaps& c);

// The largest payload a TWAIN_REQUEST packet carries: its length is 16 bits.
inline constexpr std::uint32_t MAX_PACKET_PIECE = 0xFFFF - 26;

// A bind packet (BIND_REQUEST or BIND_COMMIT) with the four 8-byte blocks.
Bytes BuildBindPacket(std::uint16_t command, const Capabilities& caps);
// A request TwainPayload: the 20-byte head (PA_REQUEST), the TWAIN header
// with the triplet and returnCode (0 for every ordinary request), then data.
Bytes BuildRequest(std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t dg, std::uint32_t dat,
                   std::uint32_t msg, const Bytes& data = {}, std::uint16_t returnCode = 0);
// The payload cut into TWAIN_REQUEST packets of at most piece payload bytes
// each (1 to MAX_PACKET_PIECE; others are brought into that range). Its
// Subchannel and SeqNum are the payload's own (0 where it is too short to
// hold them): tools send broken payloads on purpose. None for an empty one.
std::vector<Bytes> CutIntoPackets(const Bytes& payload, std::uint32_t piece);

}  // namespace orvan::server
