// The driver's state in one record: the values DriverOpen takes from the
// host, and each module's own part. The core owns it; every module reaches
// its part through the accessor its own header declares.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/channel/reassembly.h"
#include "driver/sessions/access_gate.h"
#include "driver/sessions/proxy_list.h"
#include "host_interface.h"

namespace orvan {

inline constexpr std::uint32_t DEFAULT_ACCESS_LEVEL = 0x800000;

// Driver-wide values that Load and DriverOpen take from the host.
struct HostValues {
    std::uint16_t Channel = 0;
    std::atomic<std::uint32_t> AccessLevel{DEFAULT_ACCESS_LEVEL};
    void* WriteContext = nullptr;
    VirtualWriteProc VirtualWrite = nullptr;
    AccessRequestProc AccessRequestCallback = nullptr;
    std::uint32_t AccessRequestContext = 0;
    LibraryDirectory* Library = nullptr;
    void* const* SrccTable = nullptr;  // "QELSRCC"
    // The context of the first packet that arrived; later ones never replace it.
    std::atomic<void*> FirstHookContext{nullptr};
    // From a DriverOpen that succeeded to DriverClose.
    bool Opened = false;
};

struct DriverState {
    // A new record has its modules joined (ConnectModules).
    DriverState();

    HostValues Host;
    OutgoingQueue Queue;
    ReassemblyState Reassembly;
    BindSets Bind;
    ProxyRegistry Registry;
    AccessGate Gate;
};

DriverState& Driver();

// Joins the modules: the queue writes through the host's write step, the
// reassembler hands finished requests to proxy management, the access gate
// asks the host. DriverOpen does it again before it starts anything.
void ConnectModules(DriverState* state);

// Puts the whole record back as a fresh load of the module has it, releasing
// what it still holds (a half-gathered request, requests waiting for
// access). Only while the driver is not open: a second Load, test fixtures.
void ResetDriverState();

}  // namespace orvan
