// One connection of the client, from the plug-in's entry to TERMINATED: the
// channel's handles, the join of incoming chunks, the writes in flight, the
// driver it hosts and the worker that makes every call into that driver.
//
// Threads: the client calls the init- and open-event procedures on its own
// thread; those only join chunks, account for completed writes and hand
// work over. The worker delivers packets, polls, and gives access
// decisions; a prompt thread waits on the user's answer. lock_ guards what
// they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_api.h"
#include "chunk_joiner.h"
#include "config/log_file.h"
#include "driver_host.h"
#include "plugin_settings.h"

namespace orvan::rdp {

// What one VirtualWrite may hand the client, and how much may wait in the
// client for the link at once (docs/rdp-plugin.md).
inline constexpr std::uint32_t kMaxWriteSize = 32768;
inline constexpr std::uint32_t kWriteWindowBytes = 32 * kMaxWriteSize;
// The longest message the server may send: a few of the driver's packets.
inline constexpr std::uint32_t kLargestMessage = 1u << 20;

// The client's side of the interface the connection was entered through.
struct ClientApi {
    bool extended = false;
    ChannelEntryPoints classic{};
    ChannelEntryPointsEx ex{};
    void* initHandle = nullptr;
};

class Connection : private ChannelWriter {
public:
    Connection(const ClientApi& api, std::uint32_t id);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // At the entry: settings, log and the driver's Load. False when the
    // plug-in cannot serve (logged).
    bool Start();
    std::uint32_t id() const { return id_; }
    ClientApi& api() { return api_; }
    std::uint32_t openHandle() const { return openHandle_; }

    void OnInitEvent(std::uint32_t event, const void* data, std::uint32_t length);
    void OnOpenEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total,
                     std::uint32_t flags);
    // From the driver's access-request callback, on the worker.
    void OnAccessRequest();

    void Log(const std::string& line);

private:
    std::int32_t WritePacket(const Segment* segments, std::uint32_t count) override;
    void Connected(const void* data, std::uint32_t length);
    void Disconnected();
    void Run();
    void HandleAsks(std::uint32_t asks);
    void Prompt();
    void Wake();

    ClientApi api_;
    const std::uint32_t id_;
    PluginSettings settings_;
    config::LogFile log_;
    DriverHost host_;
    bool loaded_ = false;
    std::uint32_t openHandle_ = 0;
    bool channelOpen_ = false;
    std::string server_;
    ChunkJoiner joiner_{kLargestMessage};

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool accepting_ = false;  // a worker is there, or coming, to take messages
    std::uint64_t ignored_ = 0;  // messages dropped for want of one
    // The worker waits for room: a write was refused for the window, and the
    // completions have not yet drained it to half (only then is it woken,
    // so that it refills in one burst rather than once a completion).
    bool windowFull_ = false;
    bool written_ = false;  // room was made since the worker last looked
    std::deque<std::vector<std::uint8_t>> messages_;
    std::deque<std::uint32_t> decisions_;
    std::uint32_t asks_ = 0;
    std::vector<std::pair<void*, std::uint32_t>> inFlight_;  // buffers the client holds, and their lengths
    std::uint64_t inFlightBytes_ = 0;
    // Completed writes' buffers (kMaxWriteSize each), for the next writes:
    // at most a window's worth, since no more are ever out at once.
    std::vector<void*> spare_;
    std::thread worker_;

    // Worker only.
    std::uint32_t unanswered_ = 0;  // asks not answered yet
    bool decided_ = false;          // decision_ holds for the connection
    std::uint32_t decision_ = ACCESS_DENIED;
    bool prompting_ = false;
    std::thread prompt_;
    std::atomic<bool> cancelPrompt_{false};
};

}  // namespace orvan::rdp
