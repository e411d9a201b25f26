/*
 * Joins the chunks of a channel's reads into whole packets and hands each to the handler; any read
 * that breaks the sequence throws away the packet begun.
 */
#include "static_channel.h"

#include <new>

#include "twain/wire_reader.h"

namespace orvan::server {

// With expected_ at 0, the remaining chunks of a refused packet are refused too, and counted,
// until a read with CHANNEL_FLAG_FIRST.
bool StaticChannelJoiner::Refuse() {
    joined_.clear();
    expected_ = 0;
    ++dropped_;
    return false;
}

bool StaticChannelJoiner::Read(const std::uint8_t* data, std::size_t length) {
    const twain::WireReader r(data, length);
    std::uint32_t total = 0, flags = 0;
    if (!r.U32(0, &total) || !r.U32(4, &flags)) return Refuse();
    const std::size_t chunk = length - CHANNEL_PDU_HEADER_SIZE;
    const bool first = (flags & CHANNEL_FLAG_FIRST) != 0, last = (flags & CHANNEL_FLAG_LAST) != 0;
    if (total == 0 || total > CHANNEL_MAX_PACKET) return Refuse();
    if (first) {
        // A packet that never ended is dropped with the read that follows it.
        if (expected_ != 0) ++dropped_;
        joined_.clear();
        expected_ = total;
    } else if (expected_ == 0 || total != expected_) {
        return Refuse();
    }
    // joined_ never outgrows expected_, so this cannot wrap. After 1600 of 3000 bytes, a chunk of
    // 1401 is refused.
    if (chunk > expected_ - joined_.size()) return Refuse();
    try {
        joined_.insert(joined_.end(), data + CHANNEL_PDU_HEADER_SIZE, data + length);
    } catch (const std::bad_alloc&) {
        return Refuse();
    }
    if (!last) return true;
    if (joined_.size() != expected_) return Refuse();
    expected_ = 0;
    // The handler must not call Read or Reset here, as both can clear the bytes it is reading.
    handler_(joined_.data(), static_cast<std::uint32_t>(joined_.size()));
    joined_.clear();
    return true;
}

}  // namespace orvan::server
