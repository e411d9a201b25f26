// Plays the host engine: builds the host records, answers the driver's
// information requests and library look-ups, records every VirtualWrite,
// and calls the driver's slots.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/core/host_interface.h"
#include "library_loader.h"

namespace orvan::host {

struct HostConfig {
    std::uint16_t channel = 3;
    std::uint32_t largestPacket = 2048;
    // Status each host information class answers with (0: success).
    std::map<std::uint32_t, std::int32_t> classStatus;
    bool noProcedures = false;
    bool noLibraryDirectory = false;
    // Class 66: switch 0 maps every window to sharedWindow; else the
    // "QELSRCC" window table below is consulted.
    std::uint32_t windowSwitch = 1;
    std::uint32_t sharedWindow = 0;
    std::map<std::uint32_t, std::uint32_t> windows;
};

struct WrittenPacket {
    std::vector<std::uint8_t> bytes;
    std::uint32_t channel;
    std::uint32_t more;
};

// Takes each packet the host accepts, as VirtualWrite hands it over, on the
// thread that polls; the bytes are the driver's until Receive returns.
class PacketReceiver {
public:
    virtual ~PacketReceiver() = default;
    virtual void Receive(const std::uint8_t* packet, std::uint32_t length) = 0;
};

// What crossed the host's link to the server.
struct LinkStats {
    std::uint64_t bytes = 0, packets = 0;
    std::uint64_t refused = 0;  // writes refused for want of link capacity
};

class HostEngine {
public:
    explicit HostEngine(HostConfig config = {});
    ~HostEngine();
    HostEngine(const HostEngine&) = delete;
    HostEngine& operator=(const HostEngine&) = delete;

    // Loads the driver by path and calls its Load.
    bool LoadDriver(const std::string& path, std::string* error);
    // The driver beside this program.
    static std::string DefaultDriverPath();
    void UnloadDriver();

    std::int32_t Open();
    // The size word DriverOpen left.
    std::uint16_t openSizeWord() const { return openSizeWord_; }
    std::int32_t Close();
    std::int32_t Poll();
    std::int32_t Info(std::uint8_t* buffer, std::uint16_t* length, std::uint16_t* sizeWord = nullptr);
    std::int32_t Query(std::uint32_t cls, void* buffer, std::uint32_t length, std::uint32_t* returned,
                       std::uint16_t sizeWord = sizeof(QueryRequest));
    std::int32_t Set(std::uint32_t cls, const void* buffer, std::uint32_t length,
                     std::uint16_t sizeWord = sizeof(SetRequest));
    // Grants (0xFF000F) or refuses the oldest request waiting for access.
    std::int32_t Decide(std::uint32_t access);

    // Delivers one channel packet through the arrival hook.
    void Deliver(const std::vector<std::uint8_t>& packet, void* context = nullptr);
    void Deliver(const std::uint8_t* packet, std::uint16_t length, void* context = nullptr);

    // What the host saw.
    std::vector<WrittenPacket> TakeWritten();
    std::size_t WrittenCount();
    std::uint32_t AccessRequests() const { return accessRequests_; }
    const std::vector<std::string>& TablesAsked() const { return tablesAsked_; }
    // The next VirtualWrite results, oldest first; 0 once exhausted.
    void ScriptWriteResults(std::deque<std::int32_t> results);
    // Accepted packets go to receiver instead of being recorded (null:
    // recorded again, for TakeWritten).
    void ReceiveWith(PacketReceiver* receiver);
    // A link of bitsPerSecond (0: unlimited): a write finding too little
    // capacity is refused as a busy host refuses it, and the driver keeps
    // the packet for a later poll.
    void LimitLink(std::uint64_t bitsPerSecond);
    // How long until the packet last refused fits the link; 0 when nothing
    // waits for capacity.
    std::uint64_t MicrosUntilLinkFree();
    LinkStats linkStats();

    HostConfig& config() { return config_; }
    LinkRecord& link() { return link_; }
    DriverContext& context() { return ctx_; }
    OpenParams& openParams() { return open_; }
    ChannelHookSet& hookSet() { return hook_; }
    bool hookRegistered() const { return hook_.ArrivalHook != nullptr; }
    const ProcedureTable* procedures() const { return link_.Procedures; }
    // Called when the driver asks for access (code 67).
    void (*onAccessRequest)(HostEngine&, std::uint32_t code) = nullptr;
    std::vector<std::uint32_t> accessCodes;

private:
    static std::int32_t ORVAN_CDECL QueryInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL SetInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL VirtualWrite(void* writeContext, std::uint32_t channel, const Segment* segments,
                                                 std::uint32_t count, std::uint32_t more);
    static std::int32_t ORVAN_CDECL AccessRequest(std::uint32_t context, std::uint32_t code);
    static std::int32_t ORVAN_CDECL GetLibraryTable(const char* name, std::uint32_t zero, void** table);
    static std::int32_t ORVAN_CDECL FindWindow(std::uint32_t window, void** record);
    std::int32_t StatusOf(std::uint32_t cls) const;

    HostConfig config_;
    platform::Library library_;
    LinkRecord link_{};
    LibraryDirectory directory_{};
    HostObject hostObject_{};
    HostInfoProc procedureArray_[8]{};
    DriverContext ctx_{};
    OpenParams open_{};
    ChannelHookSet hook_{};
    std::vector<void*> srccTable_;
    WindowRecord windowRecord_{};
    std::uint32_t accessRequests_ = 0;
    std::uint16_t openSizeWord_ = 0;
    std::vector<std::string> tablesAsked_;

    // Capacity of the link in bytes, refilled with time; false when the
    // packet must wait.
    bool TakeLinkCapacity(std::uint32_t bytes);

    std::mutex writtenLock_;
    std::vector<WrittenPacket> written_;
    std::deque<std::int32_t> writeResults_;
    PacketReceiver* receiver_ = nullptr;
    LinkStats linkStats_;
    double linkBytesPerMicro_ = 0;  // 0: unlimited
    double linkCapacity_ = 0, linkDepth_ = 0;
    std::uint64_t linkRefilledAt_ = 0;
    std::uint32_t linkWaiting_ = 0;  // bytes of the packet last refused
};

}  // namespace orvan::host
