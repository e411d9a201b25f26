#include "proxy_session.h"

#include <csignal>
#include <cstring>
#include <utility>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "sources/backends.h"

namespace orvan::refproxy {

using namespace twain;

namespace {
// Empty when the heap refuses.
Bytes CopyOf(const Bytes& b) {
    Bytes c = Bytes::Allocate(b.size(), false);
    if (!c.empty() && b.size() > 0) std::memcpy(c.data(), b.data(), b.size());
    return c;
}
}  // namespace

void Outbox::Add(Bytes bytes, OutKind kind, std::uint32_t partial) {
    // Empty blocks and anything beyond kCapacity are dropped silently, so callers need not check
    // their allocations first.
    if (bytes.empty() || count_ == kCapacity) return;
    items_[count_].bytes = std::move(bytes);
    items_[count_].kind = kind;
    items_[count_].partial = partial;
    ++count_;
}

void Outbox::Clear() {
    for (int i = 0; i < count_; ++i) items_[i] = Outgoing{};
    count_ = 0;
}

ProxySession::ProxySession(std::uint32_t subchannel, const Behaviour& behaviour, const Settings& settings)
    : subchannel_(subchannel),
      behaviour_(behaviour),
      twain_(MakeBackends(settings, behaviour.seed), settings.defaultSource, behaviour.corruptEncoded) {}

ProxySession::ProxySession(std::uint32_t subchannel, const Behaviour& behaviour,
                           std::vector<std::unique_ptr<Backend>> backends, std::string defaultSource)
    : subchannel_(subchannel),
      behaviour_(behaviour),
      twain_(std::move(backends), std::move(defaultSource), behaviour.corruptEncoded) {}

Bytes ProxySession::RegisterMessage() const {
    std::uint8_t full[PA_REGISTER_SIZE];
    // The head announces the configured size even when that differs from PA_REGISTER_SIZE. It is
    // built in a full local buffer and then cut to fit, so a small size cannot make the writes
    // overrun the block.
    const std::uint32_t size = behaviour_.registerSize;
    WritePayloadHead(full, size, subchannel_, 0, PA_REGISTER);
    StoreU32(full + OFF_REGISTER_SUBCHANNEL, behaviour_.registerAsSet ? behaviour_.registerAs : subchannel_);
    Bytes r = Bytes::Allocate(size);
    if (!r.empty()) std::memcpy(r.data(), full, size < PA_REGISTER_SIZE ? size : PA_REGISTER_SIZE);
    return r;
}

Bytes ProxySession::EarlyAnswer() const {
    Bytes a = Bytes::Allocate(TWAIN_HEADER_SIZE);
    if (a.empty()) return a;
    WritePayloadHead(a.data(), TWAIN_HEADER_SIZE, behaviour_.earlyAnswer.subchannel, behaviour_.earlyAnswer.seq,
                     PA_RESPONSE);
    return a;
}

Bytes ProxySession::ShortMessage(const std::uint8_t* answer) const {
    const std::uint32_t size = behaviour_.shortMessage.size;  // below 20
    // The message is smaller than a head, so the head is written in full here and only its first
    // bytes are copied. The size must therefore not exceed PAYLOAD_HEAD_SIZE.
    std::uint8_t head[PAYLOAD_HEAD_SIZE];
    WritePayloadHead(head, size, PayloadSubchannel(answer), PayloadSeqNum(answer), PA_RESPONSE);
    Bytes s = Bytes::Allocate(size);
    if (!s.empty()) std::memcpy(s.data(), head, size);
    return s;
}

Bytes ProxySession::Notification(const std::uint8_t* request) const {
    const std::uint32_t size = behaviour_.notify.size;  // at least 20
    Bytes n = Bytes::Allocate(size, false);
    if (n.empty()) return n;
    std::uint8_t* m = n.data();
    // The pattern fills the whole block first and the header then overwrites its start, so bytes
    // after the header stay recognisable. A size too small for a TWAIN header gets only the
    // payload head.
    for (std::uint32_t i = 0; i < size; ++i) m[i] = PadByte(i);
    if (size >= TWAIN_HEADER_SIZE)
        WriteTwainHeader(m, size, PayloadSubchannel(request), PayloadSeqNum(request), behaviour_.notify.type,
                         PayloadDG(request), PayloadDAT(request), PayloadMSG(request), TWRC_SUCCESS, TWCC_SUCCESS,
                         twain_.State());
    else
        WritePayloadHead(m, size, PayloadSubchannel(request), PayloadSeqNum(request), behaviour_.notify.type);
    return n;
}

Bytes ProxySession::PingReport(const std::uint8_t* request) const {
    // The 4 extra bytes at the end are room for the pong count, known only once the pongs have
    // come.
    const std::uint32_t size = TWAIN_HEADER_SIZE + 4;
    Bytes r = Bytes::Allocate(size);
    if (r.empty()) return r;
    WriteTwainHeader(r.data(), size, PayloadSubchannel(request), PayloadSeqNum(request), PING_REPORT_TYPE,
                     PayloadDG(request), PayloadDAT(request), PayloadMSG(request), TWRC_SUCCESS, TWCC_SUCCESS,
                     twain_.State());
    return r;
}

Step ProxySession::OnMessage(const std::uint8_t* m, std::uint32_t length, Outbox* out) {
    if (length < PAYLOAD_HEAD_SIZE || behaviour_.silent) return Step::Continue;
    switch (PayloadMessageType(m)) {
    case PA_TERMINATE: return Step::End;
    case PA_CAPABILITY: twain_.TakeCapabilityMessage(m, length); return Step::Continue;
    case PA_REQUEST: break;
    default: return Step::Continue;  // nothing else is meant for the proxy
    }
    if (length < TWAIN_HEADER_SIZE) return Step::Continue;
    if (behaviour_.raise.on && behaviour_.raise.when.Matches(m)) std::raise(static_cast<int>(behaviour_.raise.signal));

    Reply reply = twain_.Handle(m, length);
    if (reply.message.empty()) return Step::Continue;
    const Behaviour& b = behaviour_;
    if (b.shortMessage.on && b.shortMessage.when.Matches(m)) out->Add(ShortMessage(reply.message.data()));
    if (b.pings.on && b.pings.when.Matches(m)) out->Add(PingReport(m), OutKind::PingsThenReport, b.pings.count);
    Bytes answer = std::move(reply.message);
    if (b.answerAs.on && b.answerAs.when.Matches(m)) StoreU32(answer.data() + OFF_SUBCHANNEL, b.answerAs.subchannel);
    if (b.answerSize.on && b.answerSize.when.Matches(m)) {
        answer = ResizeMessage(std::move(answer), b.answerSize.size);
        if (b.answerStamp) StampEnd(answer);
    }
    if (b.exitMid.on && b.exitMid.when.Matches(m)) {
        std::uint32_t part = b.exitMid.bytes < answer.size() ? b.exitMid.bytes : answer.size() - 1;
        out->Add(std::move(answer), OutKind::PartialFrameThenExit, part);
        return Step::End;
    }
    const bool duplicate = b.duplicate.on && b.duplicate.when.Matches(m);
    const bool unasked = b.unasked.on && b.unasked.when.Matches(m);
    Bytes copy = duplicate || unasked ? CopyOf(answer) : Bytes{};
    if (b.answerDelay.on && b.answerDelay.when.Matches(m))
        out->Add(std::move(answer), OutKind::DelayThenFrame, b.answerDelay.ms);
    else
        out->Add(std::move(answer));
    for (std::uint32_t i = 0; duplicate && i < b.duplicate.count; ++i) out->Add(CopyOf(copy));
    if (unasked && !copy.empty()) {
        StoreU32(copy.data() + OFF_SEQNUM, b.unasked.seq);
        out->Add(std::move(copy));
    }
    if (reply.xferReady) out->Add(twain_.XferReadyNotification(PayloadSubchannel(m), PayloadSeqNum(m)));
    if (reply.closeRequest) out->Add(twain_.CloseRequestNotification(PayloadSubchannel(m), PayloadSeqNum(m)));
    if (b.notify.on && b.notify.when.Matches(m)) out->Add(Notification(m));
    // Nothing more can be served: this answer goes out, then the process
    // ends, and the driver's next open starts a fresh proxy.
    if (twain_.Wedged()) return Step::End;
    return Step::Continue;
}

namespace {
// Without a triplet the first message of any kind, else a request of it.
bool AppliesAt(bool on, const TripletFilter& when, const std::uint8_t* m, std::uint32_t length) {
    if (!on) return false;
    if (when.any) return true;
    // The length is tested first, since the triplet lies beyond the payload head.
    return length >= TWAIN_HEADER_SIZE && PayloadMessageType(m) == PA_REQUEST && when.Matches(m);
}
}  // namespace

bool StopsReadingAt(const Behaviour& b, const std::uint8_t* m, std::uint32_t length) {
    return AppliesAt(b.stopReading.on, b.stopReading.when, m, length);
}

bool FloodsAt(const Behaviour& b, const std::uint8_t* m, std::uint32_t length) {
    return AppliesAt(b.pingFlood.on, b.pingFlood.when, m, length);
}

void StampEnd(Bytes& message) {
    // The room required is a head plus 8 bytes, so the stamp cannot overwrite head fields.
    if (message.empty() || message.size() < PAYLOAD_HEAD_SIZE + 8) return;
    const std::uint64_t now = platform::MonotonicMicros();
    std::uint8_t* end = message.data() + message.size();
    StoreU32(end - 8, static_cast<std::uint32_t>(now));
    StoreU32(end - 4, static_cast<std::uint32_t>(now >> 32));
}

Bytes ResizeMessage(Bytes message, std::uint32_t size) {
    // A size below the head is refused, as the length field written at the end would not be sure
    // to fit.
    if (size < PAYLOAD_HEAD_SIZE || message.empty()) return message;
    if (size <= message.size()) {
        message.Shrink(size);
    } else {
        Bytes bigger = Bytes::Allocate(size, false);
        if (bigger.empty()) return message;
        std::memcpy(bigger.data(), message.data(), message.size());
        // The pad value depends on the offset within the whole message, not on where the padding
        // starts.
        for (std::uint32_t i = message.size(); i < size; ++i) bigger.data()[i] = PadByte(i);
        message = std::move(bigger);
    }
    // Reached only when the size really changed hands; if the heap refused, the early return keeps
    // the old length with the old bytes.
    StoreU32(message.data() + OFF_PAYLOAD_LENGTH, size);
    return message;
}

}  // namespace orvan::refproxy
