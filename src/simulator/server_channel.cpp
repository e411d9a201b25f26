/*
 * Drives the server's end of the channel against a driver that is either in this process, behind a
 * HostEngine, or across a ChannelLink. What channel_ sends leaves through WritePacket, and what
 * the driver sends enters channel_ during Poll, so messages arrive only while someone polls. Bind
 * does its own polling.
 */
#include "server_channel.h"

#include "platform/platform.h"

namespace orvan::host {

namespace {
server::ChannelLimits Limits(std::uint32_t piece) {
    server::ChannelLimits l;
    l.requestPiece = piece;
    return l;
}
}  // namespace

ServerChannel::ServerChannel(HostEngine& host, std::uint32_t pieceSize)
    : host_(&host), channel_(*this, Limits(pieceSize)) {
    // Tests bind by hand and watch what the driver sends before or without it.
    channel_.AcceptUnbound(true);
}

ServerChannel::ServerChannel(ChannelLink& link, std::uint32_t pieceSize)
    : link_(&link), channel_(*this, Limits(pieceSize)) {
    channel_.AcceptUnbound(true);
}

bool ServerChannel::WritePacket(const std::uint8_t* packet, std::uint32_t length) {
    if (link_)
        link_->Send(Bytes(packet, packet + length));
    else if (polling_)
        deferred_.emplace_back(packet, packet + length);
    else
        host_->Deliver(Bytes(packet, packet + length));
    return true;
}

bool ServerChannel::Bind(const Capabilities& requested, Capabilities* offered, std::uint64_t waitMicros) {
    channel_.StartBind(requested);
    const std::uint64_t until = platform::MonotonicMicros() + waitMicros;
    do {
        Poll();
    } while (channel_.bindState() == server::BindState::Requested && platform::MonotonicMicros() < until);
    // A wait that ran out leaves the state at Requested and fails here like any other state short
    // of Committed.
    if (channel_.bindState() != server::BindState::Committed) return false;
    if (offered) *offered = channel_.committed();
    return true;
}

std::int32_t ServerChannel::Poll() {
    if (link_) {
        channel_.stats().polls++;
        // polling_ stays false with a link, so an answer written while packets come in goes
        // straight to Send.
        return link_->Poll(*this);
    }
    // Taken only for this poll: the engine may outlive or predate us.
    host_->ReceiveWith(this);
    polling_ = true;
    std::int32_t r = host_->Poll();
    host_->ReceiveWith(nullptr);
    channel_.stats().polls++;
    // polling_ is still set here, so an answer provoked by these packets is queued behind the
    // earlier ones and delivered below in order.
    for (WrittenPacket& w : host_->TakeWritten())
        channel_.Receive(w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
    polling_ = false;
    while (!deferred_.empty()) {
        host_->Deliver(deferred_.front());
        deferred_.pop_front();
    }
    return r;
}

}  // namespace orvan::host
