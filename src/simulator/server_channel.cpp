#include "server_channel.h"

#include <algorithm>

#include "platform/platform.h"
#include "protocol/byte_order.h"

namespace orvan::host {

namespace {
constexpr std::uint32_t kTrustedReserve = 256u << 20;
}  // namespace

Bytes BuildBindPacket(std::uint16_t command, const Capabilities& caps) {
    Bytes p(40, 0);
    StoreU16(&p[0], 40);
    StoreU16(&p[2], command);
    StoreU16(&p[4], 8);
    p[6] = 4;
    auto block = [&](std::size_t at, std::uint16_t type) {
        StoreU16(&p[at], type);
        p[at + 2] = 8;
    };
    block(8, 1);
    StoreU32(&p[12], caps.cap1);
    block(16, 2);
    StoreU16(&p[20], static_cast<std::uint16_t>(caps.cap1));
    StoreU16(&p[22], caps.compressionLevel);
    block(24, 3);
    p[28] = caps.cap3;
    block(32, 4);
    p[36] = caps.cap4;
    return p;
}

Bytes BuildRequest(std::uint32_t subchannel, std::uint32_t seqNum, std::uint32_t dg, std::uint32_t dat,
                   std::uint32_t msg, const Bytes& data) {
    Bytes m(54 + data.size(), 0);
    StoreU32(&m[0], static_cast<std::uint32_t>(m.size()));
    StoreU32(&m[4], subchannel);
    StoreU32(&m[8], seqNum);
    StoreU32(&m[12], 1);
    StoreU32(&m[20], dg);
    StoreU32(&m[24], dat);
    StoreU32(&m[28], msg);
    std::copy(data.begin(), data.end(), m.begin() + 54);
    return m;
}

std::vector<Bytes> CutIntoPackets(const Bytes& payload, std::uint32_t piece) {
    std::vector<Bytes> out;
    const std::uint32_t total = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t count = (total + piece - 1) / piece;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t off = i * piece;
        std::uint32_t n = std::min(piece, total - off);
        Bytes p(26 + n);
        StoreU16(&p[0], static_cast<std::uint16_t>(26 + n));
        StoreU16(&p[2], WOX_TWAIN_REQUEST);
        StoreU32(&p[4], LoadU32(&payload[4]));
        StoreU32(&p[8], LoadU32(&payload[8]));
        StoreU32(&p[12], count);
        StoreU32(&p[16], i + 1);
        StoreU32(&p[20], total);
        StoreU16(&p[24], static_cast<std::uint16_t>(n));
        std::copy(payload.begin() + off, payload.begin() + off + n, p.begin() + 26);
        out.push_back(std::move(p));
    }
    return out;
}

bool ServerChannel::Bind(const Capabilities& requested, Capabilities* offered, std::uint64_t waitMicros) {
    link_.Send(BuildBindPacket(WOX_BIND_REQUEST, requested));
    stats_.packetsSent++;
    const std::uint64_t until = platform::MonotonicMicros() + waitMicros;
    do {
        Poll();
    } while (bindResponses_.empty() && platform::MonotonicMicros() < until);
    if (bindResponses_.empty()) return false;
    Bytes r = bindResponses_.front();
    bindResponses_.pop_front();
    if (r.size() != 40 || LoadU16(&r[0]) != 40 || LoadU16(&r[2]) != WOX_BIND_RESPONSE) return false;
    Capabilities o;
    o.cap1 = LoadU32(&r[12]);
    o.compressionLevel = LoadU16(&r[22]);
    o.cap3 = r[28];
    o.cap4 = r[36];
    if (offered) *offered = o;
    link_.Send(BuildBindPacket(WOX_BIND_COMMIT, o));
    stats_.packetsSent++;
    return true;
}

void ServerChannel::SendRequest(const Bytes& payload) {
    for (const Bytes& p : CutIntoPackets(payload, piece_)) {
        link_.Send(p);
        stats_.packetsSent++;
    }
}

std::int32_t HostLink::Poll(PacketReceiver& receiver) {
    // Taken only for this poll: the engine may outlive or predate us.
    host_.ReceiveWith(&receiver);
    std::int32_t r = host_.Poll();
    host_.ReceiveWith(nullptr);
    for (WrittenPacket& w : host_.TakeWritten())
        receiver.Receive(w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
    return r;
}

std::int32_t ServerChannel::Poll() {
    std::int32_t r = link_.Poll(*this);
    stats_.polls++;
    return r;
}

void ServerChannel::Receive(const std::uint8_t* packet, std::uint32_t length) { Accept(packet, length); }

ReceivedMessage ServerChannel::TakeMessage() {
    ReceivedMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

std::uint64_t ServerChannel::PartialBytes(std::uint32_t subchannel, std::uint32_t* total) const {
    for (const auto& [key, p] : partial_) {
        if (std::get<1>(key) == subchannel) {
            if (total) *total = p.total;
            return p.payload.size();
        }
    }
    if (total) *total = 0;
    return 0;
}

void ServerChannel::Accept(const std::uint8_t* packet, std::uint32_t length) {
    stats_.packetsReceived++;
    stats_.bytesReceived += length;
    if (length < 4 || LoadU16(&packet[0]) != length) {
        stats_.malformed++;
        return;
    }
    const std::uint16_t command = LoadU16(&packet[2]);
    if (command == WOX_BIND_RESPONSE) {
        bindResponses_.emplace_back(packet, packet + length);
        return;
    }
    if ((command != WOX_TWAIN_RESPONSE && command != WOX_TWAIN_NOTIFY) || length < 26 ||
        LoadU16(&packet[24]) + 26u != length) {
        stats_.malformed++;
        return;
    }
    const std::uint32_t sub = LoadU32(&packet[4]), seq = LoadU32(&packet[8]);
    const std::uint32_t count = LoadU32(&packet[12]), index = LoadU32(&packet[16]);
    const std::uint32_t total = LoadU32(&packet[20]);
    const Key key = std::make_tuple(command, sub, seq);
    Partial& p = partial_[key];
    if (index == 1) {
        p = Partial{};
        p.count = count;
        p.total = total;
        p.startedAt = platform::MonotonicMicros();
        // The whole message in one block from its first packet on; a length
        // beyond any page is not trusted that far, the buffer then grows.
        p.payload.reserve(total < kTrustedReserve ? total : kTrustedReserve);
    }
    if (index != p.next || count != p.count || total != p.total) {
        stats_.malformed++;
        partial_.erase(key);
        return;
    }
    p.payload.insert(p.payload.end(), packet + 26, packet + length);
    p.next++;
    if (index == count) {
        if (p.payload.size() == total)
            inbox_.push_back(
                ReceivedMessage{command, std::move(p.payload), count, p.startedAt, platform::MonotonicMicros()});
        else
            stats_.malformed++;
        partial_.erase(key);
    }
}

}  // namespace orvan::host
