/*
 * Shares one bound channel among the sources of a process. Acquire opens and binds it when needed
 * and counts a user, Route names the handler for a Subchannel, and Release undoes both, closing
 * the transport with the last user. Packets travel from the transport into end_, whose
 * notifications are looked up in routes_. lock_ covers the channel's life and routesLock_ the
 * handlers, and neither is taken while the other is held.
 */
#include "server/ds/shared_channel.h"

#include "server/ds/ds_log.h"

namespace orvan::ds {

namespace {

// Changes only the numbering and leaves the other limits at their defaults. First 641 and count
// 128 give the Subchannels 641 to 768.
server::ServerLimits Numbered(std::uint32_t first, std::uint32_t count) {
    server::ServerLimits limits;
    limits.firstSubchannel = first;
    limits.subchannelCount = count;
    return limits;
}

}  // namespace

SharedChannel::SharedChannel(ChannelTransport& transport, std::uint32_t firstSubchannel, std::uint32_t subchannelCount)
    : transport_(transport), end_(transport, Numbered(firstSubchannel, subchannelCount)) {
    end_.OnNotify([this](std::uint32_t subchannel, server::Bytes&& message) {
        // The handler is copied under routesLock_ and run after it is let go, so a slow handler
        // does not hold up Route. A notification with no route is discarded.
        server::ServerEnd::NotifyHandler handler;
        {
            std::lock_guard<std::mutex> g(routesLock_);
            auto it = routes_.find(subchannel);
            if (it != routes_.end()) handler = it->second;
        }
        if (handler) handler(subchannel, std::move(message));
    });
    end_.OnDrop([](server::DropReason why, std::uint32_t subchannel, std::uint32_t seqNum) {
        DsLog(std::string("dropped from the client: ") + server::DropReasonText(why) + " (Subchannel " +
              std::to_string(subchannel) + ", SeqNum " + std::to_string(seqNum) + ")");
    });
}

SharedChannel::~SharedChannel() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_) transport_.Close();
}

server::ServerEnd* SharedChannel::Acquire(std::uint16_t compression, std::uint32_t timeoutMs,
                                          std::uint32_t* subchannel, std::string* why) {
    std::lock_guard<std::mutex> g(lock_);
    // A channel that is open but no longer bound has failed, so it is closed and opened anew.
    // Compression counts only in this branch: a source that joins a bound channel shares the level
    // already asked for.
    if (!open_ || !end_.Bound()) {
        if (open_) transport_.Close();
        open_ = false;
        // The failure exits below close the transport without telling end_, so it is told here,
        // before the next opening.
        end_.ChannelClosed();
        if (!transport_.Open([this](const std::uint8_t* p, std::uint32_t n) { end_.Receive(p, n); },
                             [this] { end_.ChannelClosed(); }, why))
            return nullptr;
        open_ = true;
        server::Capabilities caps;
        caps.compressionLevel = compression;
        // The wait runs with lock_ held, so other calls to Acquire and Release may stand still for
        // up to timeoutMs. The sinks do not take lock_, so the client's answer still gets through.
        if (!end_.StartBind(caps) || !end_.WaitBound(timeoutMs)) {
            *why = "the client did not answer the bind: no orvan on the client, or it is not answering";
            transport_.Close();
            open_ = false;
            return nullptr;
        }
    }
    *subchannel = end_.OpenSubchannel();
    if (*subchannel == 0) {
        *why = "too many sources open on the channel";
        // With other users the channel stays open for them; with none, nobody would call Release
        // to close it.
        if (users_ == 0) {
            transport_.Close();
            open_ = false;
        }
        return nullptr;
    }
    ++users_;
    return &end_;
}

void SharedChannel::Route(std::uint32_t subchannel, server::ServerEnd::NotifyHandler handler) {
    std::lock_guard<std::mutex> g(routesLock_);
    routes_[subchannel] = std::move(handler);
}

void SharedChannel::Release(std::uint32_t subchannel) {
    {
        std::lock_guard<std::mutex> g(routesLock_);
        routes_.erase(subchannel);
    }
    // Taken only after routesLock_ is free: Close waits for the reading thread, which may need
    // routesLock_ to finish a notification.
    std::lock_guard<std::mutex> g(lock_);
    end_.CloseSubchannel(subchannel);
    // The test for users_ above 0 keeps a surplus Release from wrapping the count.
    if (users_ > 0 && --users_ == 0 && open_) {
        transport_.Close();
        open_ = false;
        end_.ChannelClosed();
    }
}

}  // namespace orvan::ds
