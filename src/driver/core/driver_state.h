// The driver's state, one record per connection (per DriverOpen context):
// the values DriverOpen takes from the host, and each module's own part. The
// core owns the records; every module reaches its part through the accessor
// its own header declares, which gives the calling thread's instance: the
// one an entry point found from the context the host passed, or the one a
// proxy's callback found from its record.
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
    // From a DriverOpen that succeeded to DriverClose; read by the opens of
    // other connections, which may run on other threads.
    std::atomic<bool> Opened{false};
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
    // The host's DriverContext this instance serves; none until a DriverOpen
    // claims it. Written under the instances' lock.
    const DriverContext* Context = nullptr;
    DriverState* NextInstance = nullptr;
    // Held by a DriverOpen (ClaimInstance to EndOpen) or by a Load's reset
    // of it, under the instances' lock: the other waits, so that a Load on
    // one thread never resets an instance another thread is opening.
    bool Busy = false;
};

// The calling thread's instance (see InstanceScope); outside every scope
// the first one, which is what a single connection uses.
DriverState& Driver();

// Makes an instance the calling thread's until the scope ends, and then
// gives back the one it replaced (a host call made from inside a driver
// call, such as a decision given from within the access request, nests).
class InstanceScope {
public:
    explicit InstanceScope(DriverState* state);
    ~InstanceScope();
    InstanceScope(const InstanceScope&) = delete;
    InstanceScope& operator=(const InstanceScope&) = delete;

private:
    DriverState* previous_;
};

// The instance a context names: the DriverContext or hook context of the
// DriverOpen that claimed it. A context that names none reaches the one
// instance there is (a host that passes another context, or none, to a
// single connection behaves as before); with several, none.
DriverState* InstanceOf(const void* context);
// DriverOpen's instance for ctx: the one ctx claimed before (a second open
// keeps it), else one no open connection holds, else a new one; held
// (Busy) until EndOpen. None when no memory can be had for it.
DriverState* ClaimInstance(const DriverContext* ctx);
void EndOpen(DriverState* state);

// Joins the modules: the queue writes through the host's write step, the
// reassembler hands finished requests to proxy management, the access gate
// asks the host. DriverOpen does it again before it starts anything.
void ConnectModules(DriverState* state);

// Puts the calling thread's record back as a fresh load of the module has
// it, releasing what it still holds (a half-gathered request, requests
// waiting for access), and unclaimed. Only while it is not open: test
// fixtures.
void ResetDriverState();
// The same for every instance that is not open: a second Load.
void ResetClosedInstances();

}  // namespace orvan
