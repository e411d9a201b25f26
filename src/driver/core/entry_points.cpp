// Load, the procedure table and the driver's lifecycle.
#include "entry_points.h"

#include <atomic>
#include <cstring>

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/sessions/access_gate.h"
#include "driver/sessions/registry.h"
#include "driver/trace/core_points.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/trace.h"
#include "driver_state.h"
#include "host_calls.h"

namespace orvan {

namespace {

using trace::Class;
using trace::Component;
namespace tp = trace_core;

// The slots stand in the order that ProcedureTable declares, and the host calls through them by
// position, so an entry may not move. ::Load is written with its scope because it lives outside
// the namespace with C linkage.
const ProcedureTable kProcedures = {
    ::Load, Unload, DriverOpen, DriverClose, DriverInfo, DriverPoll, DriverQueryInformation, DriverSetInformation,
};

// Sixteen bytes that belong to the driver; the host keeps their address.
std::uint8_t g_driverArea[16];
// The LibraryDirectory of the last Load: every connection's open asks it.
std::atomic<LibraryDirectory*> g_library{nullptr};
// Connections open now; the trace provider goes with the last.
std::atomic<std::uint32_t> g_openConnections{0};

// Open asks for each of these and drops the answers. "QELSRCC" is absent because Open looks it up
// separately and keeps that table.
const char* const kLibraryTables[] = {
    "QELMEM", "QELMODULE", "QELCLIB",       "QELMOUSE", "QELTMR",  "QELLOG",   "QELMEMINI", "QELKBD", "QELOS",
    "QELWND", "QELENG",    "VP.LIB.SUBLST", "QELFILE",  "QELPATH", "QELGRAPH", "QELSCA",    "QELMMA",
};

// The trailing space is part of the name and reaches the host with it.
const char kChannelName[] = "QELTWN ";

// Looks a table up in the directory of the calling thread's instance. The procedure's status is
// ignored: table starts as null, so null is the answer when there is no directory, no procedure,
// or nothing was filled in.
void* LibraryTable(const char* name) {
    void* table = nullptr;
    LibraryDirectory* dir = Driver().Host.Library;
    if (dir && dir->GetLibraryTable) dir->GetLibraryTable(name, 0, &table);
    return table;
}

// Channel 5 gives 0x20 and channel 31 gives 0x80000000. The test is needed because shifting a
// 32-bit value by 32 or more is undefined.
std::uint32_t ChannelMaskOf(std::uint16_t channel) {
    // A channel above 31 has no bit in the 32-bit mask; it is still used for
    // every write.
    return channel < 32 ? 1u << channel : 0u;
}

// The smallest packet the driver must be able to send: its BIND_RESPONSE.
constexpr std::uint32_t kSmallestUsablePacket = 40;

// Runs inside DriverOpen's scope, so Driver() is the claimed instance. Each failing step returns
// at once, and the values already stored stay. Opened is set only at the end, so a first open that
// fails leaves an instance ClaimInstance can recycle for another context.
std::int32_t Open(DriverContext* ctx, OpenParams* op, std::uint16_t* size) {
    DriverState& driver = Driver();
    HostValues& host = driver.Host;
    // A recycled instance was rebuilt with no directory, so it is taken again from the last Load.
    host.Library = g_library.load();
    if (host.Library) {
        for (const char* name : kLibraryTables) LibraryTable(name);
    }
    host.AccessRequestCallback = op->AccessRequestCallback;
    host.AccessRequestContext = op->AccessRequestContext;

    // The clear must come before Host is set, since each HostInformation call below goes through
    // ctx->Host. The claim is unaffected: it rests on the context's address, not its contents.
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    ctx->Host = op->Host;

    trace::Register();
    trace::Point(Component::Core, tp::OPEN_PROVIDER_REGISTERED, Class::Info);

    // Set before the first host call, so the host gets the size even when the open then fails.
    if (size) *size = sizeof(OpenParams);

    ChannelNameQuery name{};
    name.Name = kChannelName;
    std::int32_t status =
        HostInformation(ctx->Host, HOST_PROC_QUERY_INFO, INFO_CLASS_VIRTUAL_CHANNEL_NAME, &name, sizeof name);
    trace::PointString(Component::Core, tp::OPEN_CHANNEL_QUERY, Class::Info, kChannelName);
    if (status != 0) {
        trace::PointString(Component::Core, tp::OPEN_CHANNEL_QUERY_FAILED, Class::Error, kChannelName,
                           static_cast<std::uint32_t>(status));
        return status;
    }

    const std::uint16_t channel = name.Channel;
    host.Channel = channel;
    op->ChannelMask = ChannelMaskOf(channel);
    ctx->Reserved = 0;

    ChannelHookSet hook{};
    hook.Channel = channel;
    // The host hands this pointer back with each packet, and ArrivalHook finds the instance by it.
    hook.Context = ctx;
    hook.ArrivalHook = ArrivalHook;
    status = HostInformation(ctx->Host, HOST_PROC_SET_INFO, INFO_CLASS_VIRTUAL_CHANNEL_HOOK, &hook, sizeof hook);
    trace::Point(Component::Core, tp::OPEN_HOOK_SET, Class::Info, channel, trace::AddressValue(ctx),
                 static_cast<std::uint32_t>(status));
    // Also keeps the later subtraction of 4 from wrapping below zero. The record starts zeroed, so
    // a host that fills in no size fails here too. A failure status from the host itself is kept
    // as it is.
    if (status == 0 && hook.LargestPacket < 4 + kSmallestUsablePacket) {
        // A host that cannot take the driver's 40-byte BIND_RESPONSE leaves
        // the channel unusable.
        status = HOST_STATUS_BAD_INFO_REQUEST;
    }
    if (status != 0) {
        trace::Point(Component::Core, tp::OPEN_HOOK_SET_FAILED, Class::Error, static_cast<std::uint32_t>(status));
        return status;
    }

    ChannelFlagsSet flags{};
    flags.Channel = channel;
    flags.Flag = 1;
    status = HostInformation(ctx->Host, HOST_PROC_SET_INFO, INFO_CLASS_CHANNEL_FLAGS, &flags, sizeof flags);
    trace::Point(Component::Core, tp::OPEN_FLAGS_SET, Class::Info, channel, trace::AddressValue(ctx),
                 static_cast<std::uint32_t>(status));
    if (status != 0) {
        trace::Point(Component::Core, tp::OPEN_FLAGS_SET_FAILED, Class::Error, static_cast<std::uint32_t>(status));
        return status;
    }

    host.WriteContext = hook.WriteContext;
    host.VirtualWrite = hook.VirtualWrite;
    // A packet's Length is 16 bits: a larger host limit is of no use.
    std::uint32_t largest = hook.LargestPacket - 4;
    // A host limit of 44 gives 40, the least accepted; 70000 gives 69996, which is stored as
    // 65535.
    driver.Queue.MaxWriteSize.store(static_cast<std::uint16_t>(largest > 0xFFFF ? 0xFFFF : largest));

    Host86Query q86{};
    // Only the status counts: nothing in the answer is read, but a non-zero status ends the open.
    status = HostInformation(ctx->Host, HOST_PROC_QUERY_INFO, INFO_CLASS_HOST_86, &q86, sizeof q86);
    if (status != 0) return status;

    if (host.Library) host.SrccTable = static_cast<void* const*>(LibraryTable("QELSRCC"));

    ConnectModules(&driver);
    // Without its locks the driver cannot run a session: the open fails.
    // The queue first, so that proxy management never runs without it.
    VdVcStart();
    // VdVcStart's outcome is read from the queue's Running flag.
    if (!driver.Queue.Running.load()) return HOST_STATUS_NO_PROCEDURES;
    if (!InitProxyList()) return HOST_STATUS_NO_PROCEDURES;
    // exchange gives the earlier value, so a second open of a connection already open is not
    // counted twice. DriverClose takes it off the count just once.
    if (!host.Opened.exchange(true)) g_openConnections.fetch_add(1);
    trace::Point(Component::Core, tp::OPEN_DONE, Class::EntryExit);
    return HOST_STATUS_OK;
}

}  // namespace

// Undoes only what Load wrote into the link. The instances stay until the module's static
// destructors run.
std::int32_t ORVAN_CDECL Unload(std::uint32_t, LinkRecord* link) {
    if (link) {
        link->ProcedureCount = 0;
        link->Procedures = nullptr;
        link->DriverArea = nullptr;
    }
    return HOST_STATUS_OK;
}

std::int32_t ORVAN_CDECL DriverOpen(DriverContext* ctx, void* request, std::uint16_t* size) {
    auto* op = static_cast<OpenParams*>(request);
    if (!ctx || !op) return HOST_STATUS_BAD_INFO_REQUEST;
    // One instance per context: a second open of the same one keeps it.
    DriverState* instance = ClaimInstance(ctx);
    if (!instance) return HOST_STATUS_NO_PROCEDURES;
    std::int32_t status;
    {
        // The scope ends before EndOpen, so this thread has left the instance by the time another
        // may take it.
        InstanceScope scope(instance);
        status = Open(ctx, op, size);
    }
    EndOpen(instance);
    // Open clears the context, so the mask can be copied only after it returns. This happens on
    // failure as well.
    ctx->ChannelMask = op->ChannelMask;
    return status;
}

std::int32_t ORVAN_CDECL DriverClose(DriverContext* ctx, void*, std::uint16_t*) {
    DriverState* instance = InstanceOf(ctx);
    if (!instance) return HOST_STATUS_OK;
    InstanceScope scope(instance);
    trace::Point(Component::Core, tp::CLOSE_ENTRY, Class::EntryExit);
    // The provider is the process's: it goes with the last open connection.
    const bool last = instance->Host.Opened.load() ? g_openConnections.fetch_sub(1) == 1
                                                   : g_openConnections.load() == 0;
    if (last) trace::Unregister();
    PaComStop();
    VdVcStop();
    // Cleared after both stops: once it is false, another open may recycle this instance, which
    // must not happen while its modules are still shutting down. Context stays, so a later open of
    // the same context finds this instance again unless it was recycled.
    instance->Host.Opened.store(false);
    return HOST_STATUS_OK;
}

std::int32_t ORVAN_CDECL DriverInfo(DriverContext* ctx, void* request, std::uint16_t* size) {
    if (size) *size = sizeof(InfoRequest);
    trace::Point(Component::Core, tp::INFO_ENTRY, Class::EntryExit);
    auto* info = static_cast<InfoRequest*>(request);
    if (!info) return HOST_STATUS_BUFFER_TOO_SMALL;
    // Judged before Length is overwritten. The needed 48 is reported even on refusal, so a host
    // can call with a short buffer, learn the size and call again.
    const bool fits = info->Length >= MODULE_INFO_SIZE && info->Buffer;
    info->Length = MODULE_INFO_SIZE;
    if (!fits) return HOST_STATUS_BUFFER_TOO_SMALL;
    // Only the named fields are written; the host's other bytes stay.
    auto* m = reinterpret_cast<ModuleInfo*>(info->Buffer);
    m->Size = MODULE_INFO_SIZE;
    m->Byte3 = 3;
    m->Byte4 = 0;
    m->Byte5 = 3;
    std::memset(m->Name, 0, sizeof m->Name);
    // Five characters in a zeroed field of nine leave four zero bytes, so the name is terminated.
    std::memcpy(m->Name, "ORVAN", 5);
    m->ChannelMask = ctx ? ctx->ChannelMask : 0;
    m->Byte40 = 0;
    m->Byte41 = 0;
    return HOST_STATUS_OK;
}

std::int32_t ORVAN_CDECL DriverPoll(DriverContext* ctx, void*, std::uint16_t*) {
    DriverState* instance = InstanceOf(ctx);
    if (!instance) return HOST_STATUS_NOTHING_QUEUED;
    InstanceScope scope(instance);
    WatchProxies(false);
    std::int32_t result = SendStatus(SendQueueToServer());
    // A refused write (1016) is reported to the host as deferred (30). Other results pass
    // unchanged, including 21 for an empty queue.
    return result == HOST_STATUS_WRITE_REFUSED ? HOST_STATUS_WRITE_DEFERRED : result;
}

std::int32_t ORVAN_CDECL DriverQueryInformation(DriverContext* ctx, void* request, std::uint16_t* size) {
    auto* q = static_cast<QueryRequest*>(request);
    // Answered before the instance and size checks, so this class works without a context or a
    // size. The buffer must hold 292 bytes, though only the first four are read and the fifth is
    // written.
    if (q && q->Class == INFO_CLASS_MODULE) {
        if (q->BufferLength < MODULE_QUERY_SIZE || !q->Buffer) return HOST_STATUS_BUFFER_TOO_SMALL;
        auto* buf = static_cast<std::uint8_t*>(q->Buffer);
        std::uint32_t value;
        std::memcpy(&value, buf, 4);
        if (ctx) ctx->ModuleValue = value;
        buf[4] = 0;
        q->BytesReturned = MODULE_QUERY_SIZE;
        return HOST_STATUS_OK;
    }
    // A null context is refused here, although InstanceOf would accept one and might find an
    // instance.
    DriverState* instance = ctx ? InstanceOf(ctx) : nullptr;
    if (!instance || !q || !size || *size != sizeof(QueryRequest)) {
        trace::Point(Component::Core, tp::QUERY_REFUSED, Class::Error);
        return HOST_STATUS_BAD_INFO_REQUEST;
    }
    InstanceScope scope(instance);
    *size = sizeof(QueryRequest);
    // Other classes succeed with the request left untouched.
    if (q->Class != INFO_CLASS_ACCESS_LEVEL) return HOST_STATUS_OK;
    if (q->BufferLength != 4 || !q->Buffer) {
        q->BytesReturned = 0;
        return HOST_STATUS_BAD_INFO_REQUEST;
    }
    std::uint32_t level = Driver().Host.AccessLevel.load();
    std::memcpy(q->Buffer, &level, 4);
    q->BytesReturned = 4;
    return HOST_STATUS_OK;
}

std::int32_t ORVAN_CDECL DriverSetInformation(DriverContext* ctx, void* request, std::uint16_t* size) {
    auto* s = static_cast<SetRequest*>(request);
    DriverState* instance = ctx ? InstanceOf(ctx) : nullptr;
    if (!instance || !s || !size || *size != sizeof(SetRequest)) {
        trace::Point(Component::Core, tp::SET_REFUSED, Class::Error);
        return HOST_STATUS_BAD_INFO_REQUEST;
    }
    InstanceScope scope(instance);
    if (s->Class != INFO_CLASS_ACCESS_DECISION) return HOST_STATUS_OK;
    if (s->BufferLength != 4 || !s->Buffer) return HOST_STATUS_BAD_INFO_REQUEST;
    std::uint32_t value;
    std::memcpy(&value, s->Buffer, 4);
    // The replacement comes before both uses, so 0x7fffffff is stored and passed to the gate as
    // 0x800000.
    if (value == 0x7fffffff) value = DEFAULT_ACCESS_LEVEL;
    // Stored before the release, so the new level is in place when waiting requests move on.
    Driver().Host.AccessLevel.store(value);
    if (ReleaseCachedCommand(value) == ReleaseResult::NothingCached)
        trace::Point(Component::Core, tp::SET_NOTHING_CACHED, Class::Error);
    return HOST_STATUS_OK;
}

void ORVAN_CDECL ArrivalHook(void* context, std::uint32_t, const std::uint8_t* packet, std::uint16_t length) {
    // The hook's context is the DriverContext its open registered. A packet
    // whose context names no connection, while several are open, cannot be
    // placed: dropped.
    DriverState* instance = InstanceOf(context);
    if (!instance) {
        DebugText("ArrivalHook: Packet for no open connection dropped.\n");
        return;
    }
    InstanceScope scope(instance);
    trace::Point(Component::Core, tp::HOOK_ENTRY, Class::EntryExit);
    void* none = nullptr;
    // Succeeds only while the field is still null, so the first non-null context stays.
    Driver().Host.FirstHookContext.compare_exchange_strong(none, context);
    // A null packet goes on with length 0, whatever length the host gave.
    ProcessIncomingVCPacket(packet, packet ? length : 0);
    trace::Point(Component::Core, tp::HOOK_EXIT, Class::EntryExit);
}

}  // namespace orvan

extern "C" std::int32_t ORVAN_CDECL Load(orvan::LinkRecord* link) {
    if (!link) return orvan::HOST_STATUS_OK;
    // A new load starts from a fresh state; an open connection keeps its own.
    orvan::ResetClosedInstances();
    orvan::g_library.store(link->Library);
    // Outside a scope Driver() is the first instance. The reset above cleared its directory if it
    // was closed, so this must follow it.
    if (!orvan::Driver().Host.Opened.load()) orvan::Driver().Host.Library = link->Library;
    // Must equal the number of slots in ProcedureTable.
    link->ProcedureCount = 8;
    // The link's field is not const, but the table is, so the host may only read through it.
    link->Procedures = const_cast<orvan::ProcedureTable*>(&orvan::kProcedures);
    link->DriverArea = orvan::g_driverArea;
    return orvan::HOST_STATUS_OK;
}
