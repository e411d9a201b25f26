// Plays the host engine for one connection's driver: loads it through
// Load, builds the host records, answers the driver's information requests
// from the channel, and calls its slots. Every call into the driver comes
// from the connection's worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "driver/core/host_interface.h"
#include "os.h"
#include "platform/library.h"

namespace orvan::rdp {

// Where the driver's VirtualWrite goes.
class ChannelWriter {
public:
    virtual ~ChannelWriter() = default;
    // HOST_STATUS_OK when the client took the packet, HOST_STATUS_WRITE_REFUSED
    // when it has no room now (the driver keeps the packet for a later poll),
    // another status when the channel is gone.
    virtual std::int32_t WritePacket(const Segment* segments, std::uint32_t count) = 0;
};

inline constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;
inline constexpr std::uint32_t ACCESS_DENIED = 0x800000;

class DriverHost {
public:
    // largestPacket: what one VirtualWrite may hand over; accessContext goes
    // back to onAccess when the driver asks for access.
    DriverHost(ChannelWriter& writer, std::uint32_t largestPacket, std::uint32_t accessContext,
               AccessRequestProc onAccess);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    bool Load(const std::string& path, std::string* error);
    std::int32_t Open();
    bool IsOpen() const { return opened_; }
    void Deliver(const std::uint8_t* packet, std::uint16_t length);
    std::int32_t Poll();
    std::int32_t Decide(std::uint32_t access);
    std::int32_t Close();
    void Unload();

    // What server windows map to (0: none).
    void SetClientWindow(std::uint32_t window) { clientWindow_ = window; }

private:
    static std::int32_t ORVAN_CDECL QueryInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL SetInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL VirtualWrite(void* writeContext, std::uint32_t channel, const Segment* segments,
                                                 std::uint32_t count, std::uint32_t more);

    ChannelWriter& writer_;
    const std::uint32_t largestPacket_;
    platform::Library library_;
    LinkRecord link_{};
    LibraryDirectory directory_{};
    HostObject hostObject_{};
    HostInfoProc procedures_[8]{};
    DriverContext ctx_{};
    OpenParams open_{};
    ArrivalHookProc hook_ = nullptr;
    void* hookContext_ = nullptr;
    std::uint32_t clientWindow_ = 0;
    bool opened_ = false;
};

}  // namespace orvan::rdp
