// Joins the chunks of one channel message, as data-received events hand
// them over: CHANNEL_FLAG_FIRST starts a message of the announced total
// length, LAST ends it once it is whole. Anything else is dropped with the
// reason and the joiner starts afresh with the next FIRST.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::rdp {

class ChunkJoiner {
public:
    // Messages longer than largest are refused whole.
    explicit ChunkJoiner(std::uint32_t largest) : largest_(largest) {}

    enum class Result { Partial, Complete, Dropped };
    // On Complete, Take() gives the message. *why says what was wrong: why
    // the chunk was dropped, or which earlier message a FIRST cut short.
    Result Add(const std::uint8_t* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags,
               std::string* why);
    std::vector<std::uint8_t> Take();

private:
    Result Drop(std::string* why, const std::string& reason);

    const std::uint32_t largest_;
    bool joining_ = false;
    std::uint32_t total_ = 0;
    std::vector<std::uint8_t> message_;
};

// The channel packets one message carries back to back, each led by its
// 16-bit length: calls each(packet, length) in order. False, with *why, when
// the rest does not hold a whole packet; what came before it was handed on.
template <typename Each>
bool ForEachPacket(const std::uint8_t* data, std::size_t length, std::string* why, Each each);

}  // namespace orvan::rdp

#include "protocol/byte_order.h"

namespace orvan::rdp {

template <typename Each>
bool ForEachPacket(const std::uint8_t* data, std::size_t length, std::string* why, Each each) {
    std::size_t at = 0;
    while (at < length) {
        if (length - at < 4) {
            *why = "a message ends with " + std::to_string(length - at) + " bytes that are no packet";
            return false;
        }
        const std::uint16_t n = LoadU16(data + at);
        if (n < 4 || n > length - at) {
            *why = "a packet of length " + std::to_string(n) + " with " + std::to_string(length - at) +
                   " bytes of the message left";
            return false;
        }
        each(data + at, n);
        at += n;
    }
    return true;
}

}  // namespace orvan::rdp
