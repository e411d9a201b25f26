// The one channel "QELTWN " of the application's process, shared by every
// source it opens (each its own Subchannel on it): opened and bound for
// the first, closed after the last, opened again after it failed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/server_end.h"

namespace orvan::ds {

// The transport of the channel, from the OS-facing side: the Remote Desktop
// Services virtual channel.
class ChannelTransport : public server::PacketWriter {
public:
    using PacketSink = std::function<void(const std::uint8_t* packet, std::uint32_t length)>;
    using ClosedSink = std::function<void()>;
    // Opens the channel and starts reading it: each whole packet to packet,
    // and closed once when the channel fails. False with *why.
    virtual bool Open(PacketSink packet, ClosedSink closed, std::string* why) = 0;
    // Stops reading and closes; no sink runs after it returns.
    virtual void Close() = 0;

protected:
    ~ChannelTransport() = default;
};

class SharedChannel {
public:
    // Its sources are numbered in [firstSubchannel, firstSubchannel +
    // subchannelCount) (SubchannelRangeOf: the process's own range).
    explicit SharedChannel(ChannelTransport& transport, std::uint32_t firstSubchannel = 1,
                           std::uint32_t subchannelCount = 0);
    ~SharedChannel();

    // A bound channel for one more source, with its Subchannel in *subchannel;
    // nullptr with *why when the channel cannot be opened or bound within
    // timeoutMs.
    server::ServerEnd* Acquire(std::uint16_t compression, std::uint32_t timeoutMs, std::uint32_t* subchannel,
                               std::string* why);
    // The source of that Subchannel is closed; the last one closes the channel.
    void Release(std::uint32_t subchannel);
    // Each notification of the Subchannel goes to handler (on the reading
    // thread) until Release.
    void Route(std::uint32_t subchannel, server::ServerEnd::NotifyHandler handler);

private:
    ChannelTransport& transport_;
    server::ServerEnd end_;
    std::mutex lock_;  // users_, open_; held while the transport opens or closes
    std::uint32_t users_ = 0;
    bool open_ = false;
    // Apart from lock_: the reading thread takes it, and closing the
    // transport waits for that thread.
    std::mutex routesLock_;
    std::map<std::uint32_t, server::ServerEnd::NotifyHandler> routes_;
};

}  // namespace orvan::ds
