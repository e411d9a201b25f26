// Routing of complete requests: opening and closing of the source manager
// start and end proxies; every other request goes through the access gate.
#include "registry.h"

#include "access_gate.h"
#include "bounds.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/proxy_points.h"
#include "driver/trace/trace.h"
#include "launch.h"
#include "pending_answers.h"
#include "pipe/pipe_channel.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"
#include "proxy_list.h"

namespace orvan {

namespace {
using trace::Class;
namespace tp = trace_proxy;
constexpr auto kProxy = trace::Component::Proxy;

// What Initial_OPENDSM did with a request.
enum class OpenDsmResult {
    NotOpenDsm,  // nothing done
    Forwarded,   // to the Subchannel's proxy, whose count went up
    Created,     // a proxy was started and holds the request
    NoRecord,    // no memory for the record
    NoPipe,      // the channel could not be made
    NoProcess,   // the proxy could not be started
    TooMany,     // MAX_LIVE_PROXIES are alive
};

// What Final_CLOSEDSM did with a request.
enum class CloseDsmResult {
    NotCloseDsm,  // nothing done
    NoProxy,      // answered in the proxy's place
    Forwarded,    // written to the proxy, which stays
    Closing,      // written, and the record given up
    NoMemory,     // answered failed in the proxy's place; nothing changed
};

OpenDsmResult ReportOpen(OpenDsmResult r, std::uint32_t subchannel) {
    switch (r) {
    case OpenDsmResult::Created:
        DebugTextValue("Initial_OPENDSM: Successful creation of Proxy Application (Subchannel 0x%x).\n", subchannel);
        trace::Point(kProxy, tp::OPEN_CREATED, Class::Info, subchannel);
        break;
    case OpenDsmResult::NoRecord:
        DebugText("Initial_OPENDSM: Failed ProxyApp block Allocation.\n");
        trace::Point(kProxy, tp::OPEN_ALLOC_FAILED, Class::Error);
        break;
    case OpenDsmResult::NoPipe:
        DebugText("Initial_OPENDSM: Failed IPC pipe creation.\n");
        trace::Point(kProxy, tp::OPEN_PIPE_FAILED, Class::Error);
        break;
    case OpenDsmResult::NoProcess:
        DebugText("Initial_OPENDSM: Failed Process Creation.\n");
        trace::Point(kProxy, tp::OPEN_LAUNCH_FAILED, Class::Error);
        break;
    case OpenDsmResult::TooMany:
        DebugTextValue("Initial_OPENDSM: Too many Proxy Applications (%d alive).\n", MAX_LIVE_PROXIES);
        trace::Point(kProxy, tp::OPEN_LAUNCH_FAILED, Class::Error);
        break;
    case OpenDsmResult::NotOpenDsm:
    case OpenDsmResult::Forwarded: break;
    }
    return r;
}

RouteResult ReportRoute(RouteResult r) {
    switch (r) {
    case RouteResult::OpenDsm:
        DebugText("SendRequestToProxyApp: Initial_OPENDSM.\n");
        trace::Point(kProxy, tp::ROUTE_OPENDSM, Class::Info);
        break;
    case RouteResult::CloseDsm:
        DebugText("SendRequestToProxyApp: Final_CLOSEDSM.\n");
        trace::Point(kProxy, tp::ROUTE_CLOSEDSM, Class::Info);
        break;
    case RouteResult::Cached:
        DebugText(
            "Cached the command for now, and wait until driver set information gets called. The sec dialog might be "
            "displayed.\n");
        trace::Point(kProxy, tp::ROUTE_CACHED, Class::Info);
        break;
    case RouteResult::Refused:
    case RouteResult::NotOpen:
        DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
        trace::Point(kProxy, tp::ROUTE_DROPPED, Class::Error);
        break;
    }
    return r;
}

}  // namespace

void ListInit(ProxyApp* sentinel) { sentinel->Next = sentinel->Previous = sentinel; }
bool ListEmpty(const ProxyApp* sentinel) { return sentinel->Next == sentinel; }

void ListAppend(ProxyApp* sentinel, ProxyApp* record) {
    record->Previous = sentinel->Previous;
    record->Next = sentinel;
    sentinel->Previous->Next = record;
    sentinel->Previous = record;
}

void ListUnlink(ProxyApp* record) {
    record->Previous->Next = record->Next;
    record->Next->Previous = record->Previous;
    record->Next = record->Previous = nullptr;
}

ProxyApp* FindProxyApp(std::uint32_t subchannel) {
    ProxyApp* list = &DriverRegistry().ProxyList;
    for (ProxyApp* r = list->Next; r != list; r = r->Next)
        if (r->Subchannel == subchannel) return r;
    return nullptr;
}

void DiscardPayloadQueue(ProxyApp* record) {
    PayloadNode* n = record->PayloadQueue;
    record->PayloadQueue = nullptr;
    while (n) {
        PayloadNode* next = n->Next;
        platform::HeapFree(n->Payload);
        platform::HeapFree(n);
        n = next;
    }
}

void RetireProxyApp(ProxyApp* record) {
    if (record->Next) ListUnlink(record);
    record->RetiredAt = platform::MonotonicMicros();
    ListAppend(&DriverRegistry().Retired, record);
}

bool InitProxyList() {
    ProxyRegistry& registry = DriverRegistry();
    // A second open keeps the lists and the lock, and with them the proxies
    // the first one started.
    if (registry.Ready.load()) return true;
    if (!platform::LockInit(&registry.ProxyListLock)) return false;
    ListInit(&registry.ProxyList);
    ListInit(&registry.Retired);
    registry.Ready.store(true);
    return true;
}

std::uint32_t LiveProxyCount() {
    ProxyRegistry& registry = DriverRegistry();
    std::uint32_t n = 0;
    for (const ProxyApp* list : {&registry.ProxyList, &registry.Retired})
        for (const ProxyApp* r = list->Next; r != list; r = r->Next) ++n;
    return n;
}

// A MSG_OPENDSM goes to the Subchannel's proxy, or starts one; what could
// not be done is told by Initial_OPENDSM.
static OpenDsmResult OpenOrForward(std::uint8_t* request, std::uint32_t subchannel) {
    platform::Lock* const lock = ListLock();
    platform::LockEnter(lock);
    if (ProxyApp* found = FindProxyApp(subchannel)) {
        found->OpenCount++;
        SendPayloadToProxyApp(request, found);
        platform::LockLeave(lock);
        return OpenDsmResult::Forwarded;
    }
    DebugTextValue("Initial_OPENDSM: Creating Proxy Application for subchannel 0x%x.\n", subchannel);
    trace::Point(kProxy, tp::OPEN_CREATING, Class::Info, subchannel);

    if (LiveProxyCount() >= MAX_LIVE_PROXIES) {
        platform::LockLeave(lock);
        AnswerInPlace(request, twain::TWCC_LOWMEMORY);
        return OpenDsmResult::TooMany;
    }
    auto* record = static_cast<ProxyApp*>(platform::HeapAllocZero(sizeof(ProxyApp)));
    if (!record) {
        platform::LockLeave(lock);
        AnswerInPlace(request, twain::TWCC_LOWMEMORY);
        return OpenDsmResult::NoRecord;
    }
    char commandLine[COMMAND_LINE_SIZE];
    WriteProxyCommandLine(commandLine, sizeof commandLine, subchannel);
    record->Subchannel = subchannel;
    record->OpenCount = 1;
    record->Owner = &DriverRegistry();

    // A creation that fails after its reader has started makes the reader's
    // last callback while this thread waits holding the lock: Stopping keeps
    // that callback away from the record and the lock.
    record->Stopping.store(1);
    record->PipeChannel = PipeChannelCreate(ProxyPipeCallback, reinterpret_cast<std::uintptr_t>(record), 0, 1);
    if (record->PipeChannel) record->Stopping.store(0);
    if (!record->PipeChannel) {
        // A failed creation has ended its reader thread before returning.
        platform::HeapFree(record);
        platform::LockLeave(lock);
        AnswerInPlace(request, twain::TWCC_LOWMEMORY);
        return OpenDsmResult::NoPipe;
    }

    char path[PROXY_PATH_SIZE];
    GetProxyAppPath(path, sizeof path);
    if (!LaunchProxyProcess(record->PipeChannel, path, commandLine, &record->Process)) {
        // The child ends are closed, so the reader sees its pipe break; with
        // Stopping set its last callback leaves the record alone, and the
        // close waits for that reader before the record goes.
        record->Stopping.store(1);
        PipeChannel* channel = record->PipeChannel;
        record->PipeChannel = nullptr;
        platform::LockLeave(lock);
        PipeChannelCloseAndWait(channel);
        platform::HeapFree(record);
        AnswerInPlace(request, twain::TWCC_OPERATIONERROR);
        return OpenDsmResult::NoProcess;
    }

    ListAppend(&DriverRegistry().ProxyList, record);
    SendPayloadToProxyApp(request, record);
    platform::LockLeave(lock);
    return OpenDsmResult::Created;
}

static OpenDsmResult Initial_OPENDSM(std::uint8_t* request) {
    if (!IsTriplet(request, DG_CONTROL, DAT_PARENT, MSG_OPENDSM)) return OpenDsmResult::NotOpenDsm;
    DebugText("Initial_OPENDSM: Processing OPENDSM command.\n");
    trace::Point(kProxy, tp::OPEN_PROCESSING, Class::Info);
    const std::uint32_t subchannel = PayloadSubchannel(request);
    return ReportOpen(OpenOrForward(request, subchannel), subchannel);
}

static CloseDsmResult Final_CLOSEDSM(std::uint8_t* request) {
    if (!request || !IsTriplet(request, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM)) return CloseDsmResult::NotCloseDsm;
    DebugText("Final_CLOSEDSM: Processing CLOSEDSM command.\n");
    trace::Point(kProxy, tp::CLOSE_PROCESSING, Class::EntryExit);

    platform::Lock* const lock = ListLock();
    platform::LockEnter(lock);
    ProxyApp* record = FindProxyApp(PayloadSubchannel(request));
    if (!record) {
        QueueTwainPayloadforExit(request);
        platform::HeapFree(request);
        platform::LockLeave(lock);
        DebugText("Final_CLOSEDSM: Unable to find Proxy Application.\n");
        trace::Point(kProxy, tp::CLOSE_NOT_FOUND, Class::Info);
        return CloseDsmResult::NoProxy;
    }
    DebugText("Final_CLOSEDSM: Sending Message to Proxy Application.\n");
    trace::Point(kProxy, tp::CLOSE_FORWARDING, Class::Info);
    // Written at once, registered or not, ahead of anything still held. An
    // unregistered proxy's answer would be dropped: the driver answers in
    // its place (after the write, which copies the request as it came). A
    // registered proxy owes its answer. Without the memory to keep that, the
    // close is answered failed in its place and changes nothing: were the
    // proxy told, its answer would be a second one.
    const bool tracked = record->Registered && TrackRequest(record, request, true);
    if (record->Registered && !tracked) {
        platform::HeapFree(request);
        platform::LockLeave(lock);
        return CloseDsmResult::NoMemory;
    }
    record->OpenCount--;
    if (!WriteToProxy(record, request)) {
        if (tracked)
            AnswerDropped(record, PayloadSeqNum(request), twain::TWCC_LOWMEMORY);
        else
            QueueTwainPayloadforExit(request);
    } else if (!record->Registered) {
        QueueTwainPayloadforExit(request);
    }
    if (record->OpenCount > 0) {
        platform::HeapFree(request);
        platform::LockLeave(lock);
        return CloseDsmResult::Forwarded;
    }
    if (auto* terminate = static_cast<std::uint8_t*>(platform::HeapAllocZero(PA_TERMINATE_SIZE))) {
        BuildTerminateMessage(terminate);
        WriteToProxy(record, terminate);
        record->TerminateSent.store(1);
        platform::HeapFree(terminate);
    }
    // The record lives on, retired, as its channel's context until the
    // channel's last callback. What it held never reaches the proxy: the
    // driver answers it here; the proxy still owes what it was written.
    RetireProxyApp(record);
    AnswerOutstanding(record, twain::TWCC_OPERATIONERROR, true);
    DiscardPayloadQueue(record);
    platform::HeapFree(request);
    platform::LockLeave(lock);
    return CloseDsmResult::Closing;
}

RouteResult SendRequestToProxyApp(std::uint8_t* request) {
    DebugText("SendRequestToProxyApp: Entry.\n");
    trace::Point(kProxy, tp::ROUTE_ENTRY, Class::EntryExit);
    if (!DriverRegistry().Ready.load()) {
        // Outside an open (a DriverOpen that failed after the hook was set):
        // no lock to take, no proxy to start.
        platform::HeapFree(request);
        return ReportRoute(RouteResult::NotOpen);
    }
    WatchProxies(true);
    if (Initial_OPENDSM(request) != OpenDsmResult::NotOpenDsm) return ReportRoute(RouteResult::OpenDsm);
    if (Final_CLOSEDSM(request) != CloseDsmResult::NotCloseDsm) return ReportRoute(RouteResult::CloseDsm);
    TranslateRequestWindow(request);
    if (CacheCommand(request) == CacheResult::Cached) return ReportRoute(RouteResult::Cached);
    RefuseRequest(request);
    return ReportRoute(RouteResult::Refused);
}

void SendPayloadToProxyApp(std::uint8_t* payload, ProxyApp* record, bool owed) {
    DebugText("SendPayloadToProxyApp: Entry\n");
    trace::Point(kProxy, tp::PAYLOAD_ENTRY, Class::EntryExit);
    const bool writeNow = record->Registered && record->PipeChannel;
    // A request is owed an answer from here on.
    const bool request = PayloadMessageType(payload) == PA_REQUEST && PayloadLength(payload) >= TWAIN_HEADER_SIZE;
    if (request && !owed && !TrackRequest(record, payload, writeNow)) {
        platform::HeapFree(payload);
        return;
    }
    if (writeNow) {
        if (!WriteToProxy(record, payload) && request)
            AnswerDropped(record, PayloadSeqNum(payload), twain::TWCC_LOWMEMORY);
        platform::HeapFree(payload);
        return;
    }
    auto* node = static_cast<PayloadNode*>(platform::HeapAlloc(sizeof(PayloadNode)));
    if (!node) {
        DebugText("SendPayloadToProxyApp: Failed allocation while adding to queue.\n");
        trace::Point(kProxy, tp::PAYLOAD_ALLOC_FAILED, Class::Error);
        if (request) AnswerDropped(record, PayloadSeqNum(payload), twain::TWCC_LOWMEMORY);
        platform::HeapFree(payload);
        return;
    }
    node->Payload = payload;
    node->Next = nullptr;
    if (!record->PayloadQueue) {
        DebugTextValue("SendPayloadToProxyApp: Added first node in queue (command 0x%x).\n",
                       PayloadMessageType(payload));
        trace::Point(kProxy, tp::PAYLOAD_FIRST_HELD, Class::Info, PayloadMessageType(payload));
        record->PayloadQueue = node;
        return;
    }
    DebugText("SendPayloadToProxyApp: Adding to end of queue.\n");
    trace::Point(kProxy, tp::PAYLOAD_HELD, Class::Info);
    PayloadNode* last = record->PayloadQueue;
    while (last->Next) last = last->Next;
    last->Next = node;
}

}  // namespace orvan
