// The driver's instances, one per connection, and the accessors through
// which the modules reach their parts of the calling thread's instance.
#include "driver_state.h"

#include <atomic>
#include <new>

#include "driver/sessions/registry.h"
#include "host_calls.h"

namespace orvan {

namespace {

// The first instance; the others are heap blocks linked behind it, kept
// for the life of the module and taken again by later connections, so that
// a context the host still holds never leads to freed memory.
DriverState g_first;
thread_local DriverState* t_current = nullptr;

// Guards the links and the Context claims. Held only for a walk of the
// links: a spin is enough, and it needs no setting up.
std::atomic_flag g_instancesLock = ATOMIC_FLAG_INIT;

class InstancesLock {
public:
    InstancesLock() {
        while (g_instancesLock.test_and_set(std::memory_order_acquire)) platform::SleepMillis(0);
    }
    ~InstancesLock() { g_instancesLock.clear(std::memory_order_release); }
};

DriverState& Current() { return t_current ? *t_current : g_first; }

void DeliverToSessions(std::uint8_t* request, std::uint32_t) { SendRequestToProxyApp(request); }

void* EnterInstance(void* instance) {
    DriverState* previous = t_current;
    t_current = static_cast<DriverState*>(instance);
    return previous;
}

// Rebuilds state in place, keeping its place in the links and claimed by
// context (none: unclaimed). The claim is never let go in between, so that
// no other open can take the record while it is rebuilt.
void Rebuild(DriverState* state, const DriverContext* context, bool busy) {
    InstanceScope scope(state);
    ResetReassembly(RECV_IDLE);
    ReleaseAllCachedCommands();
    InstancesLock lock;
    DriverState* next = state->NextInstance;
    state->~DriverState();
    new (state) DriverState();
    state->NextInstance = next;
    state->Context = context;
    state->Busy = busy;
}

// Released with the module: its static destructors run when the host
// unloads it, after every connection has closed.
struct ReleaseInstancesAtUnload {
    ~ReleaseInstancesAtUnload() {
        DriverState* s = g_first.NextInstance;
        g_first.NextInstance = nullptr;
        while (s) {
            DriverState* next = s->NextInstance;
            {
                InstanceScope scope(s);
                ResetReassembly(RECV_IDLE);
                ReleaseAllCachedCommands();
            }
            s->~DriverState();
            platform::HeapFree(s);
            s = next;
        }
    }
};
// After g_first, so destroyed before it.
ReleaseInstancesAtUnload g_releaseAtUnload;

}  // namespace

DriverState::DriverState() { ConnectModules(this); }

InstanceScope::InstanceScope(DriverState* state) : previous_(t_current) { t_current = state; }
InstanceScope::~InstanceScope() { t_current = previous_; }

DriverState& Driver() { return Current(); }
OutgoingQueue& DriverQueue() { return Current().Queue; }
ReassemblyState& DriverReassembly() { return Current().Reassembly; }
BindSets& DriverBindSets() { return Current().Bind; }
ProxyRegistry& DriverRegistry() { return Current().Registry; }
AccessGate& DriverGate() { return Current().Gate; }

void ConnectModules(DriverState* state) {
    state->Queue.Write = WritePacket;
    state->Reassembly.Deliver = DeliverToSessions;
    state->Gate.AskHostForAccess = AskHostForAccess;
    state->Gate.TranslateWindow = TranslateWindowHandle;
    state->Registry.Instance = state;
    state->Registry.Enter = EnterInstance;
}

DriverState* InstanceOf(const void* context) {
    InstancesLock lock;
    DriverState* only = nullptr;
    std::uint32_t claimed = 0;
    for (DriverState* s = &g_first; s; s = s->NextInstance) {
        if (!s->Context) continue;
        if (context && s->Context == context) return s;
        ++claimed;
        only = s;
    }
    if (claimed == 0) return &g_first;
    return claimed == 1 ? only : nullptr;
}

DriverState* ClaimInstance(const DriverContext* ctx) {
    DriverState* reuse = nullptr;
    bool recycled = false;
    for (;;) {
        {
            InstancesLock lock;
            DriverState* last = nullptr;
            DriverState* own = nullptr;
            for (DriverState* s = &g_first; s && !own; s = s->NextInstance) {
                last = s;
                if (s->Context == ctx) own = s;
            }
            if (own && !own->Busy) {
                own->Busy = true;
                return own;
            }
            if (!own) {
                // Never claimed: what the host set before its open stays.
                for (DriverState* s = &g_first; s && !reuse; s = s->NextInstance)
                    if (!s->Context && !s->Busy) reuse = s;
                for (DriverState* s = &g_first; s && !reuse; s = s->NextInstance) {
                    if (!s->Busy && !s->Host.Opened.load()) {
                        reuse = s;
                        recycled = true;
                    }
                }
                if (!reuse) {
                    void* block = platform::HeapAllocZero(sizeof(DriverState));
                    if (!block) return nullptr;
                    reuse = new (block) DriverState();
                    last->NextInstance = reuse;
                }
                reuse->Context = ctx;
                reuse->Busy = true;
                break;
            }
        }
        // Another open of the same context, or a Load's reset of it, holds it.
        platform::SleepMillis(1);
    }
    // A closed connection's instance starts afresh for the new one. Outside
    // the lock: the release of what it held takes its own locks.
    if (recycled) Rebuild(reuse, ctx, true);
    return reuse;
}

void EndOpen(DriverState* state) {
    InstancesLock lock;
    state->Busy = false;
}

void ResetDriverState() { Rebuild(&Current(), nullptr, false); }

void ResetClosedInstances() {
    for (DriverState* s = &g_first; s;) {
        DriverState* next;
        bool reset;
        {
            InstancesLock lock;
            next = s->NextInstance;
            reset = !s->Busy && !s->Host.Opened.load();
            if (reset) s->Busy = true;
        }
        if (reset) Rebuild(s, nullptr, false);
        s = next;
    }
}

}  // namespace orvan
