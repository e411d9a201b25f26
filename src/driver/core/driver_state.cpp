// The one record of the driver's state, and the accessors through which the
// modules reach their parts of it.
#include "driver_state.h"

#include <new>

#include "driver/sessions/registry.h"
#include "host_calls.h"

namespace orvan {

namespace {

DriverState g_state;

void DeliverToSessions(std::uint8_t* request, std::uint32_t) { SendRequestToProxyApp(request); }

}  // namespace

DriverState::DriverState() { ConnectModules(this); }

DriverState& Driver() { return g_state; }
OutgoingQueue& DriverQueue() { return g_state.Queue; }
ReassemblyState& DriverReassembly() { return g_state.Reassembly; }
BindSets& DriverBindSets() { return g_state.Bind; }
ProxyRegistry& DriverRegistry() { return g_state.Registry; }
AccessGate& DriverGate() { return g_state.Gate; }

void ConnectModules(DriverState* state) {
    state->Queue.Write = WritePacket;
    state->Reassembly.Deliver = DeliverToSessions;
    state->Gate.AskHostForAccess = AskHostForAccess;
    state->Gate.TranslateWindow = TranslateWindowHandle;
}

void ResetDriverState() {
    ResetReassembly(RECV_IDLE);
    ReleaseAllCachedCommands();
    g_state.~DriverState();
    new (&g_state) DriverState();
}

}  // namespace orvan
