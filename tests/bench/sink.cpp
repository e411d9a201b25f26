/*
 * Joins the pieces of channel packets into one preallocated buffer and notes when a message's last
 * packet has been copied. Packets must come in order, since each piece goes behind the one before
 * and its index only marks the first and the last.
 */
#include "sink.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/byte_order.h"

namespace orvan::bench {

Sink::Sink(std::uint32_t capacity) : bytes_(capacity, 0) {}

// The buffer keeps its size and old bytes. Only here does the packet count return to zero; a new
// message's first packet leaves it running.
void Sink::Reset() {
    filled_ = 0;
    seq_ = 0;
    done_ = false;
    doneMicros_ = 0;
    packets_ = 0;
}

void Sink::Take(const std::uint8_t* packet, std::uint32_t length) {
    // TWAIN_RESPONSE and TWAIN_NOTIFY packets only.
    if (length < PACKET_HEADER) return;
    const std::uint16_t command = LoadU16(packet + 2);
    if (command != 5 && command != 6) return;
    const std::uint32_t count = LoadU32(packet + 12), index = LoadU32(packet + 16);
    std::uint32_t piece = LoadU16(packet + 24);
    // The declared piece is cut to what the packet really holds, so the copy stays inside it.
    if (piece > length - PACKET_HEADER) piece = length - PACKET_HEADER;
    if (index == 1) {
        filled_ = 0;
        done_ = false;
    }
    const auto room = static_cast<std::uint32_t>(bytes_.size()) - filled_;
    // Bytes beyond the capacity are dropped, and size() then stays at the capacity.
    const std::uint32_t n = piece < room ? piece : room;
    std::memcpy(bytes_.data() + filled_, packet + PACKET_HEADER, n);
    filled_ += n;
    ++packets_;
    if (index == count) {
        seq_ = LoadU32(packet + 8);
        doneMicros_ = platform::MonotonicMicros();
        done_ = true;
    }
}

std::uint64_t Sink::Stamp() const {
    if (filled_ < 8) return 0;
    const std::uint8_t* end = bytes_.data() + filled_;
    return LoadU32(end - 8) | static_cast<std::uint64_t>(LoadU32(end - 4)) << 32;
}

void WritePacketHeader(std::uint8_t* packet, std::uint32_t seq, std::uint32_t count, std::uint32_t index,
                       std::uint32_t total, std::uint16_t piece) {
    // The length field covers header and piece, so a piece may have at most 65,509 bytes before
    // the 16-bit sum wraps.
    StoreU16(packet, static_cast<std::uint16_t>(PACKET_HEADER + piece));
    StoreU16(packet + 2, 5);
    StoreU32(packet + 4, 1);
    StoreU32(packet + 8, seq);
    StoreU32(packet + 12, count);
    StoreU32(packet + 16, index);
    StoreU32(packet + 20, total);
    StoreU16(packet + 24, piece);
}

}  // namespace orvan::bench
