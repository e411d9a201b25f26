// Plays a remote-desktop client's side of the static virtual channel
// interface for the plug-in, as Remote Desktop Connection does: it loads the
// plug-in and calls its entry (the classic one, or FreeRDP's extended one),
// sends INITIALIZED and CONNECTED, hands the server's messages over in
// 1600-byte chunks with CHANNEL_FLAG_FIRST / LAST, queues the plug-in's
// writes and completes them on its own thread, cancels what is still queued
// at the disconnection, then DISCONNECTED and TERMINATED. Every event
// reaches the plug-in on the thread that calls Connect, Poll and the rest.
// It is the server channel's link, as the connection would be.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rdp/channel_api.h"
#include "simulator/library_loader.h"
#include "simulator/server_channel.h"

namespace orvan::rdptest {

class ClientStandIn : public host::ChannelLink {
public:
    ClientStandIn();
    ~ClientStandIn() override;
    ClientStandIn(const ClientStandIn&) = delete;
    ClientStandIn& operator=(const ClientStandIn&) = delete;

    // The plug-in beside this program.
    static std::string PluginPath();
    // Loads the plug-in and calls its entry; false with *error when the
    // entry is missing, refuses, or declares no "QELTWN " channel.
    bool Load(const std::string& path, bool extended, std::string* error);
    void Connect(const char* serverName = "server.example");
    void Disconnect();
    void Terminate();

    void Send(const host::Bytes& message) override;
    // Completes the writes queued since, handing each to receiver.
    std::int32_t Poll(host::PacketReceiver& receiver) override;
    // Chunks as given, for the tests of bad sequences.
    void DeliverChunk(const std::uint8_t* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags);

    // What the plug-in did.
    std::uint32_t channelOptions() const { return options_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t largestWrite() const { return largestWrite_; }
    std::uint64_t cancelled() const { return cancelled_; }
    std::size_t pendingWrites();
    // A rule of the interface the plug-in broke, or empty.
    const std::string& misuse() const { return misuse_; }

    // The interface's procedures, with the stand-in found from their handles.
    static std::uint32_t ORVAN_VCAPI Init(void** initHandle, rdp::ChannelDef* channels, std::int32_t count,
                                          std::uint32_t version, rdp::ChannelInitEventProc proc);
    static std::uint32_t ORVAN_VCAPI Open(void* initHandle, std::uint32_t* openHandle, char* name,
                                          rdp::ChannelOpenEventProc proc);
    static std::uint32_t ORVAN_VCAPI Close(std::uint32_t openHandle);
    static std::uint32_t ORVAN_VCAPI Write(std::uint32_t openHandle, void* data, std::uint32_t length, void* user);
    static std::uint32_t ORVAN_VCAPI InitEx(void* userParam, void* clientContext, void* initHandle,
                                            rdp::ChannelDef* channels, std::int32_t count, std::uint32_t version,
                                            rdp::ChannelInitEventExProc proc);
    static std::uint32_t ORVAN_VCAPI OpenEx(void* initHandle, std::uint32_t* openHandle, char* name,
                                            rdp::ChannelOpenEventExProc proc);
    static std::uint32_t ORVAN_VCAPI CloseEx(void* initHandle, std::uint32_t openHandle);
    static std::uint32_t ORVAN_VCAPI WriteEx(void* initHandle, std::uint32_t openHandle, void* data,
                                             std::uint32_t length, void* user);

private:
    struct PendingWrite {
        void* data;
        std::uint32_t length;
        void* user;
    };
    void InitEvent(std::uint32_t event, void* data, std::uint32_t length);
    void OpenEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags);
    std::uint32_t DoInit(rdp::ChannelDef* channels, std::int32_t count);
    std::uint32_t DoOpen(std::uint32_t* openHandle, const char* name);
    std::uint32_t DoWrite(std::uint32_t openHandle, void* data, std::uint32_t length, void* user);
    void Misuse(const std::string& what);

    platform::Library library_;
    bool extended_ = false;
    bool inEntry_ = false, initialized_ = false, connected_ = false, open_ = false, terminated_ = false;
    std::uint32_t openHandle_;
    std::uint32_t options_ = 0;
    rdp::ChannelInitEventProc initProc_ = nullptr;
    rdp::ChannelInitEventExProc initProcEx_ = nullptr;
    rdp::ChannelOpenEventProc openProc_ = nullptr;
    rdp::ChannelOpenEventExProc openProcEx_ = nullptr;
    void* userParam_ = nullptr;

    std::mutex lock_;  // the plug-in writes from its own threads
    std::deque<PendingWrite> queue_;
    std::uint64_t writes_ = 0, largestWrite_ = 0, cancelled_ = 0;
    std::string misuse_;
};

}  // namespace orvan::rdptest
