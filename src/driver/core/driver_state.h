// Driver-wide values that DriverOpen sets and the subsystems read.
#pragma once

#include <atomic>
#include <cstdint>

#include "host_interface.h"

namespace orvan {

inline constexpr std::uint16_t DEFAULT_MAX_WRITE_SIZE = 2044;
inline constexpr std::uint32_t DEFAULT_ACCESS_LEVEL = 0x800000;

struct DriverState {
    std::uint16_t Channel = 0;
    // Read on proxy reader threads while packets are built.
    std::atomic<std::uint16_t> MaxWriteSize{DEFAULT_MAX_WRITE_SIZE};
    std::atomic<std::uint32_t> AccessLevel{DEFAULT_ACCESS_LEVEL};
    void* WriteContext = nullptr;
    VirtualWriteProc VirtualWrite = nullptr;
    AccessRequestProc AccessRequestCallback = nullptr;
    std::uint32_t AccessRequestContext = 0;
    LibraryDirectory* Library = nullptr;
    void* const* SrccTable = nullptr;  // "QELSRCC"
    // The context of the first packet that arrived; later ones never replace it.
    std::atomic<void*> FirstHookContext{nullptr};
};

extern DriverState g_driver;

// Hands one packet to the host's VirtualWrite; its result unchanged.
std::int32_t WritePacket(const Segment* segments, std::uint32_t count, std::uint32_t more);

// Asks the host for information through its procedure 6 (query) or 7 (set).
std::int32_t HostInformation(HostObject* host, unsigned procedure, std::uint32_t cls, void* buffer,
                             std::uint16_t length);

}  // namespace orvan
