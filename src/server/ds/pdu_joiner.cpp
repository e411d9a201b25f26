/*
 * Rebuilds packets from channel reads, one Add per read. A FIRST chunk sets total_, each chunk
 * appends to packet_, and the packet is handed out when its size reaches total_ on a LAST chunk.
 * For a packet of 3000 bytes, chunks of 1600 and 1400 give Partial, then Packet.
 */
#include "server/ds/pdu_joiner.h"

#include "protocol/byte_order.h"

namespace orvan::ds {

PduJoiner::Result PduJoiner::Drop(const char* reason) {
    reason_ = reason;
    packet_.clear();
    total_ = 0;
    done_ = false;
    return Result::Dropped;
}

PduJoiner::Result PduJoiner::Add(const std::uint8_t* read, std::uint32_t n) {
    // The finished packet was kept for the caller until now. Resetting total_ also keeps the next
    // FIRST chunk from being taken for an interruption.
    if (done_) {
        packet_.clear();
        total_ = 0;
        done_ = false;
    }
    if (n < CHANNEL_PDU_HEADER_SIZE) return Drop("a read shorter than its chunk header");
    const std::uint32_t length = LoadU32(read);
    const std::uint32_t flags = LoadU32(read + 4);
    const std::uint32_t piece = n - CHANNEL_PDU_HEADER_SIZE;
    if (flags & CHANNEL_FLAG_FIRST) {
        if (total_ != 0) {
            // The packet under way lost its end; this one starts clean.
            packet_.clear();
            total_ = 0;
        }
        if (length == 0 || length > kLargestChannelPacket) return Drop("a packet length the channel cannot carry");
        total_ = length;
        packet_.reserve(length);
    } else if (total_ == 0) {
        // After a drop total_ is 0, so the rest of the broken packet ends here until a FIRST chunk
        // comes.
        return Drop("a chunk with no first chunk before it");
    } else if (length != total_) {
        return Drop("a chunk whose packet length differs from its first chunk's");
    }
    // packet_ never exceeds total_, so the subtraction cannot wrap.
    if (piece > total_ - packet_.size()) return Drop("a chunk beyond its packet's length");
    packet_.insert(packet_.end(), read + CHANNEL_PDU_HEADER_SIZE, read + n);
    const bool full = packet_.size() == total_;
    const bool last = (flags & CHANNEL_FLAG_LAST) != 0;
    // The LAST flag and the full length must arrive together; either one alone drops the packet.
    if (last != full) return Drop(last ? "a last chunk before its packet is whole" : "a whole packet with no last chunk");
    if (!full) return Result::Partial;
    done_ = true;
    return Result::Packet;
}

}  // namespace orvan::ds
