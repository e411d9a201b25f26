/*
 * Runs the server side of the bind and joins the client's packets into whole messages. Receive
 * checks the common header and sends a packet on by its command: a BIND_RESPONSE moves bind_ on
 * and is answered with a commit, while TWAIN data is joined in partial_ until its last piece moves
 * the message to inbox_, where the caller takes it. StartBind comes first, since data before the
 * commit is refused unless AcceptUnbound was set. inFlight_ must stay the sum of the totals in
 * partial_, so entries leave through Forget or with the whole map.
 */
#include "channel_end.h"

#include <chrono>
#include <new>

#include "protocol/byte_order.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"

namespace orvan::server {

namespace {

// The whole message in one block from its first packet on; a length beyond
// any page is not trusted that far, the buffer then grows.
constexpr std::uint32_t kTrustedReserve = 256u << 20;

// The driver's BIND_RESPONSE: four 8-byte blocks of types 1 to 4 in order
// behind the 8-byte head. Anything else is not the driver's.
bool ReadBindResponse(const std::uint8_t* p, std::uint32_t length, BindCaps* offered) {
    BindPacketHead head;
    if (length != BIND_RESPONSE_SIZE || !ReadBindPacketHead(p, length, &head)) return false;
    if (head.Length != length || head.WoxCommand != BIND_RESPONSE || head.FirstCapOffset != BIND_HEAD_SIZE ||
        head.CapCount != 4)
        return false;
    // Filled here and copied out at the end, so a response that fails at a later block leaves
    // *offered untouched.
    BindCaps caps;
    std::uint32_t at = head.FirstCapOffset;
    for (std::uint16_t type = CAP_TYPE_CAP1; type <= CAP_TYPE_CAP4; ++type) {
        // The blocks lie at offsets 8, 16, 24 and 32, and the last ends at 40, the length checked
        // above.
        CapBlockHead block;
        if (!ReadCapBlockHead(p, length, at, &block) || block.CapType != type ||
            block.CapSize != DRIVER_CAP_BLOCK_SIZE || !ReadCapValue(p, length, at, type, &caps))
            return false;
        at += block.CapSize;
    }
    *offered = caps;
    return true;
}

}  // namespace

std::uint64_t SteadyMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const char* DropReasonText(DropReason r) {
    switch (r) {
    case DropReason::Short: return "shorter than its header";
    case DropReason::LengthMismatch: return "its Length is not the bytes received";
    case DropReason::UnknownCommand: return "a command the server end does not take";
    case DropReason::BadBindResponse: return "not the driver's BIND_RESPONSE";
    case DropReason::UnexpectedBind: return "a BIND_RESPONSE nobody asked for";
    case DropReason::NotBound: return "TWAIN data before the bind";
    case DropReason::BadPiece: return "piece count, index or size does not add up";
    case DropReason::OutOfOrder: return "not the next piece of its message";
    case DropReason::TooLarge: return "message larger than the server end takes";
    case DropReason::TooManyMessages: return "too many messages being joined";
    case DropReason::BadMessage: return "the message's head disagrees with its packets";
    case DropReason::NoMemory: return "no memory for the message";
    case DropReason::NotOwed: return "an answer no request waits for";
    case DropReason::UnknownSubchannel: return "a notification for no open source";
    case DropReason::BadAnswer: return "an answer that does not fit its request";
    }
    return "?";
}

ChannelEnd::ChannelEnd(PacketWriter& writer, ChannelLimits limits) : writer_(writer), limits_(limits) {
    // A piece of 0 means the largest here; CutIntoPackets alone would raise it to 1 and send one
    // byte a packet.
    if (limits_.requestPiece == 0 || limits_.requestPiece > MAX_PACKET_PIECE) limits_.requestPiece = MAX_PACKET_PIECE;
}

// Only counts and reports. Whatever was being joined must already be gone through Forget, so that
// the handler sees the state after the drop.
void ChannelEnd::Drop(DropReason why, std::uint32_t subchannel, std::uint32_t seqNum) {
    stats_.malformed++;
    if (onDrop_) onDrop_(why, subchannel, seqNum);
}

// Whole messages already in inbox_ stay there and can still be taken.
void ChannelEnd::Reset() {
    partial_.clear();
    inFlight_ = 0;
    bind_ = BindState::None;
}

// The total is taken off before the erase, which destroys the entry; the iterator and any
// reference to the entry are invalid afterwards.
void ChannelEnd::Forget(std::map<Key, Partial>::iterator it) {
    inFlight_ -= it->second.total;
    partial_.erase(it);
}

// Needs a non-empty partial_. The map is ordered by key, not by age, so the smallest startedAt is
// searched for; on a tie the first in key order goes.
void ChannelEnd::DropOldest() {
    auto oldest = partial_.begin();
    for (auto o = partial_.begin(); o != partial_.end(); ++o)
        if (o->second.startedAt < oldest->second.startedAt) oldest = o;
    // Copied out first, because Forget destroys the key they come from.
    const std::uint32_t sub = std::get<1>(oldest->first), seq = std::get<2>(oldest->first);
    Forget(oldest);
    Drop(DropReason::TooManyMessages, sub, seq);
}

bool ChannelEnd::StartBind(const Capabilities& requested) {
    partial_.clear();
    inFlight_ = 0;
    const Bytes p = BuildBindPacket(BIND_REQUEST, requested);
    // Set before the write, so that a BIND_RESPONSE delivered while WritePacket still runs is not
    // dropped as unexpected.
    bind_ = BindState::Requested;
    stats_.packetsSent++;
    if (!writer_.WritePacket(p.data(), static_cast<std::uint32_t>(p.size()))) {
        stats_.writeFailures++;
        bind_ = BindState::Failed;
        return false;
    }
    return true;
}

// packetsSent counts attempts, the refused one included. An empty payload gives no packets and
// returns true.
bool ChannelEnd::SendPayload(const Bytes& payload) {
    for (const Bytes& p : CutIntoPackets(payload, limits_.requestPiece)) {
        stats_.packetsSent++;
        if (!writer_.WritePacket(p.data(), static_cast<std::uint32_t>(p.size()))) {
            stats_.writeFailures++;
            return false;
        }
    }
    return true;
}

// Call only when HasMessage is true: front() of an empty deque is undefined.
ReceivedMessage ChannelEnd::TakeMessage() {
    ReceivedMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

// Reports the first match in key order, so where several messages of one Subchannel are being
// joined it speaks for one of them. *total is set to 0 when there is none.
std::uint64_t ChannelEnd::PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const {
    for (const auto& [key, p] : partial_) {
        if (std::get<1>(key) == subchannel) {
            if (total) *total = p.total;
            return p.payload.size();
        }
    }
    if (total) *total = 0;
    return 0;
}

void ChannelEnd::Receive(const std::uint8_t* packet, std::uint32_t length) {
    // Counted before the checks, so dropped packets are in both numbers.
    stats_.packetsReceived++;
    stats_.bytesReceived += length;
    PacketHeader head;
    if (!ReadPacketHeader(packet, length, &head)) return Drop(DropReason::Short, 0, 0);
    if (head.Length != length) return Drop(DropReason::LengthMismatch, 0, 0);
    switch (head.WoxCommand) {
    case BIND_RESPONSE: return ReceiveBind(packet, length);
    case TWAIN_RESPONSE:
    case TWAIN_NOTIFY: return ReceivePiece(packet, length, head.WoxCommand);
    default: return Drop(DropReason::UnknownCommand, 0, 0);
    }
}

void ChannelEnd::ReceiveBind(const std::uint8_t* packet, std::uint32_t length) {
    // bind_ is left as it was, so a tool that commits by hand also needs AcceptUnbound before its
    // TWAIN data is taken.
    if (keepBind_) {
        bindResponses_.emplace_back(packet, packet + length);
        return;
    }
    // A second response after the commit ends here too, and the committed bind stays in force.
    if (bind_ != BindState::Requested) return Drop(DropReason::UnexpectedBind, 0, 0);
    BindCaps offered;
    if (!ReadBindResponse(packet, length, &offered)) {
        bind_ = BindState::Failed;
        return Drop(DropReason::BadBindResponse, 0, 0);
    }
    committed_ = FromBindCaps(offered);
    const Bytes commit = BuildBindPacket(BIND_COMMIT, committed_);
    stats_.packetsSent++;
    if (!writer_.WritePacket(commit.data(), static_cast<std::uint32_t>(commit.size()))) {
        stats_.writeFailures++;
        bind_ = BindState::Failed;
        return;
    }
    bind_ = BindState::Committed;
}

void ChannelEnd::ReceivePiece(const std::uint8_t* packet, std::uint32_t length, std::uint16_t command) {
    TWAIN_REQUEST_PACKET h;
    if (!ReadTwainRequestPacket(packet, length, &h)) return Drop(DropReason::Short, 0, 0);
    const std::uint32_t sub = h.Subchannel, seq = h.SeqNum;
    if (bind_ != BindState::Committed && !acceptUnbound_) return Drop(DropReason::NotBound, sub, seq);
    if (h.PacketPayloadSize + TWAIN_PACKET_HEADER_SIZE != length) return Drop(DropReason::BadPiece, sub, seq);
    // The command is part of the key, so a response and a notification with the same Subchannel
    // and SeqNum are joined apart.
    const Key key = std::make_tuple(command, sub, seq);
    auto it = partial_.find(key);
    if (h.PacketIndex == 1) {
        if (it != partial_.end()) {
            // A first piece again: the message before it never ended.
            Forget(it);
            Drop(DropReason::OutOfOrder, sub, seq);
        }
        // All of a first piece's numbers are checked before room is made, so a bad one pushes out
        // no other message. With 65509 payload bytes a packet at most, a total of 100000 needs a
        // count of at least 2, and a count of 100002 is refused as more pieces than the bytes
        // could fill.
        if (h.PacketCount == 0) return Drop(DropReason::BadPiece, sub, seq);
        if (h.TotalPayloadSize > limits_.maxMessage) return Drop(DropReason::TooLarge, sub, seq);
        // Every piece but the last is full at most; the count must be able
        // to carry the total, and the total the pieces.
        if (h.TotalPayloadSize < h.PacketPayloadSize ||
            std::uint64_t{h.PacketCount} * MAX_PACKET_PIECE < h.TotalPayloadSize ||
            h.PacketCount - 1 > h.TotalPayloadSize)
            return Drop(DropReason::BadPiece, sub, seq);
        // The oldest go, not the new one: messages that never end must not
        // shut out every answer after them. What all messages being joined
        // say they hold stays within maxMessage, so that a client cannot make
        // the server end reserve more by starting many.
        while (!partial_.empty() &&
               (partial_.size() >= limits_.maxPartials || inFlight_ + h.TotalPayloadSize > limits_.maxMessage))
            DropOldest();
        // The loop above ends at the latest with an empty map, where inFlight_ is 0 and the total,
        // already held to maxMessage, fits.
        Partial fresh;
        fresh.count = h.PacketCount;
        fresh.total = h.TotalPayloadSize;
        fresh.startedAt = SteadyMicros();
        try {
            // The buffer must come empty: pieces are appended to it, and its size() is taken as
            // the bytes received so far.
            if (buffers_) fresh.payload = buffers_->Take(h.TotalPayloadSize);
            fresh.payload.reserve(h.TotalPayloadSize < kTrustedReserve ? h.TotalPayloadSize : kTrustedReserve);
            it = partial_.emplace(key, std::move(fresh)).first;
        } catch (const std::bad_alloc&) {
            return Drop(DropReason::NoMemory, sub, seq);
        }
        // Added only once the entry is in the map, so a failed allocation above leaves the sum
        // right.
        inFlight_ += h.TotalPayloadSize;
    } else if (it == partial_.end()) {
        return Drop(DropReason::OutOfOrder, sub, seq);
    }
    Partial& p = it->second;
    // Each later piece must repeat the count and total of the first and carry the next index; a
    // gap or a repeat ends the whole message, as nothing is put back in order here.
    if (h.PacketIndex != p.next || h.PacketCount != p.count || h.TotalPayloadSize != p.total) {
        Forget(it);
        return Drop(DropReason::OutOfOrder, sub, seq);
    }
    // With a total of 4500 and 2000 bytes a piece, 4000 are held before the third: it may carry no
    // more than 500, and as the last it must carry exactly 500. The subtraction cannot wrap, since
    // this check keeps the size within the total.
    if (h.PacketPayloadSize > p.total - p.payload.size() ||
        (h.PacketIndex == p.count && p.payload.size() + h.PacketPayloadSize != p.total)) {
        Forget(it);
        return Drop(DropReason::BadPiece, sub, seq);
    }
    try {
        p.payload.insert(p.payload.end(), packet + TWAIN_PACKET_HEADER_SIZE, packet + length);
    } catch (const std::bad_alloc&) {
        Forget(it);
        return Drop(DropReason::NoMemory, sub, seq);
    }
    p.next++;
    if (h.PacketIndex != p.count) return;
    // The payload is moved out before Forget erases the entry; Forget counts by total, not by the
    // payload's size, so the move does not disturb inFlight_.
    ReceivedMessage m{command, std::move(p.payload), p.count, p.startedAt, SteadyMicros()};
    Forget(it);
    // The message's own head must say what its packets said.
    if (m.payload.size() < PAYLOAD_HEAD_SIZE || PayloadLength(m.payload.data()) != m.payload.size() ||
        PayloadSubchannel(m.payload.data()) != sub || PayloadSeqNum(m.payload.data()) != seq)
        return Drop(DropReason::BadMessage, sub, seq);
    try {
        inbox_.push_back(std::move(m));
    } catch (const std::bad_alloc&) {
        return Drop(DropReason::NoMemory, sub, seq);
    }
}

}  // namespace orvan::server
