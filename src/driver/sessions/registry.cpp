// Routing of complete requests: opening and closing of the source manager
// start and end proxies; every other request goes through the access gate.
#include "registry.h"

#include "access_gate.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/trace.h"
#include "launch.h"
#include "pipe/pipe_channel.h"
#include "protocol/twain_message.h"
#include "proxy_list.h"
#include "trace_points.h"

namespace orvan {

platform::Lock g_proxyListLock;
ProxyApp g_proxyList;
ProxyApp g_retiredList;

namespace {
using trace::Class;
namespace tp = trace_proxy;
constexpr auto kProxy = trace::Component::Proxy;

void WriteToProxy(ProxyApp* record, const std::uint8_t* message) {
    PipeChannelWrite(record->PipeChannel, message, PayloadLength(message), nullptr);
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
    for (ProxyApp* r = g_proxyList.Next; r != &g_proxyList; r = r->Next)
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
    ListAppend(&g_retiredList, record);
}

int InitProxyList() {
    platform::LockInit(&g_proxyListLock);
    ListInit(&g_proxyList);
    ListInit(&g_retiredList);
    return 1;
}

static int Initial_OPENDSM(std::uint8_t* request) {
    if (!IsTriplet(request, DG_CONTROL, DAT_PARENT, MSG_OPENDSM)) return 0;
    DebugText("Initial_OPENDSM: Processing OPENDSM command.\n");
    trace::Point(kProxy, tp::OPEN_PROCESSING, Class::Info);
    const std::uint32_t subchannel = PayloadSubchannel(request);

    platform::LockEnter(&g_proxyListLock);
    if (ProxyApp* found = FindProxyApp(subchannel)) {
        found->OpenCount++;
        SendPayloadToProxyApp(request, found);
        platform::LockLeave(&g_proxyListLock);
        return 1;
    }
    DebugTextValue("Initial_OPENDSM: Creating Proxy Application for subchannel 0x%x.\n", subchannel);
    trace::Point(kProxy, tp::OPEN_CREATING, Class::Info, subchannel);

    auto* record = static_cast<ProxyApp*>(platform::HeapAllocZero(sizeof(ProxyApp)));
    if (!record) {
        platform::LockLeave(&g_proxyListLock);
        platform::HeapFree(request);
        DebugText("Initial_OPENDSM: Failed ProxyApp block Allocation.\n");
        trace::Point(kProxy, tp::OPEN_ALLOC_FAILED, Class::Error);
        return 1;
    }
    char commandLine[COMMAND_LINE_SIZE];
    WriteProxyCommandLine(commandLine, sizeof commandLine, subchannel);
    record->Subchannel = subchannel;
    record->OpenCount = 1;

    // A creation that fails after its reader has started makes the reader's
    // last callback while this thread waits holding the lock: Stopping keeps
    // that callback away from the record and the lock.
    record->Stopping.store(1);
    record->PipeChannel = PipeChannelCreate(ProxyPipeCallback, reinterpret_cast<std::uintptr_t>(record), 0, 1);
    if (record->PipeChannel) record->Stopping.store(0);
    if (!record->PipeChannel) {
        // A failed creation has ended its reader thread before returning.
        platform::HeapFree(record);
        platform::HeapFree(request);
        platform::LockLeave(&g_proxyListLock);
        DebugText("Initial_OPENDSM: Failed IPC pipe creation.\n");
        trace::Point(kProxy, tp::OPEN_PIPE_FAILED, Class::Error);
        return 1;
    }

    char path[PROXY_PATH_SIZE];
    GetProxyAppPath(path, sizeof path);
    if (!LaunchProxyProcess(record->PipeChannel, path, commandLine)) {
        // The child ends are closed, so the reader sees its pipe break; with
        // Stopping set its last callback leaves the record alone, and the
        // close waits for that reader before the record goes.
        record->Stopping.store(1);
        PipeChannel* channel = record->PipeChannel;
        record->PipeChannel = nullptr;
        platform::LockLeave(&g_proxyListLock);
        PipeChannelCloseAndWait(channel);
        platform::HeapFree(record);
        platform::HeapFree(request);
        DebugText("Initial_OPENDSM: Failed Process Creation.\n");
        trace::Point(kProxy, tp::OPEN_LAUNCH_FAILED, Class::Error);
        return 1;
    }

    ListAppend(&g_proxyList, record);
    SendPayloadToProxyApp(request, record);
    platform::LockLeave(&g_proxyListLock);
    DebugTextValue("Initial_OPENDSM: Successful creation of Proxy Application (Subchannel 0x%x).\n", subchannel);
    trace::Point(kProxy, tp::OPEN_CREATED, Class::Info, subchannel);
    return 1;
}

static int Final_CLOSEDSM(std::uint8_t* request) {
    if (!request || !IsTriplet(request, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM)) return 0;
    DebugText("Final_CLOSEDSM: Processing CLOSEDSM command.\n");
    trace::Point(kProxy, tp::CLOSE_PROCESSING, Class::EntryExit);

    platform::LockEnter(&g_proxyListLock);
    ProxyApp* record = FindProxyApp(PayloadSubchannel(request));
    if (!record) {
        QueueTwainPayloadforExit(request);
        platform::HeapFree(request);
        platform::LockLeave(&g_proxyListLock);
        DebugText("Final_CLOSEDSM: Unable to find Proxy Application.\n");
        trace::Point(kProxy, tp::CLOSE_NOT_FOUND, Class::Info);
        return 1;
    }
    record->OpenCount--;
    DebugText("Final_CLOSEDSM: Sending Message to Proxy Application.\n");
    trace::Point(kProxy, tp::CLOSE_FORWARDING, Class::Info);
    // Written at once, registered or not, ahead of anything still held.
    WriteToProxy(record, request);
    if (record->OpenCount > 0) {
        platform::HeapFree(request);
        platform::LockLeave(&g_proxyListLock);
        return 1;
    }
    if (auto* terminate = static_cast<std::uint8_t*>(platform::HeapAllocZero(PA_TERMINATE_SIZE))) {
        BuildTerminateMessage(terminate);
        WriteToProxy(record, terminate);
        record->TerminateSent.store(1);
        platform::HeapFree(terminate);
    }
    // The record lives on, retired, as its channel's context until the
    // channel's last callback.
    RetireProxyApp(record);
    DiscardPayloadQueue(record);
    platform::HeapFree(request);
    platform::LockLeave(&g_proxyListLock);
    return 1;
}

int SendRequestToProxyApp(std::uint8_t* request) {
    DebugText("SendRequestToProxyApp: Entry.\n");
    trace::Point(kProxy, tp::ROUTE_ENTRY, Class::EntryExit);
    ReapRetiredProxyApps(false);
    if (Initial_OPENDSM(request) == 1) {
        DebugText("SendRequestToProxyApp: Initial_OPENDSM.\n");
        trace::Point(kProxy, tp::ROUTE_OPENDSM, Class::Info);
        return 1;
    }
    if (Final_CLOSEDSM(request) == 1) {
        DebugText("SendRequestToProxyApp: Final_CLOSEDSM.\n");
        trace::Point(kProxy, tp::ROUTE_CLOSEDSM, Class::Info);
        return 1;
    }
    TranslateRequestWindow(request);
    if (CacheCommand(request) == 1) {
        DebugText(
            "Cached the command for now, and wait until driver set information gets called. The sec dialog might be "
            "displayed.\n");
        trace::Point(kProxy, tp::ROUTE_CACHED, Class::Info);
        return 1;
    }
    RefuseRequest(request);
    DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
    trace::Point(kProxy, tp::ROUTE_DROPPED, Class::Error);
    return 0;
}

void SendPayloadToProxyApp(std::uint8_t* payload, ProxyApp* record) {
    DebugText("SendPayloadToProxyApp: Entry\n");
    trace::Point(kProxy, tp::PAYLOAD_ENTRY, Class::EntryExit);
    if (record->Registered && record->PipeChannel) {
        WriteToProxy(record, payload);
        platform::HeapFree(payload);
        return;
    }
    auto* node = static_cast<PayloadNode*>(platform::HeapAlloc(sizeof(PayloadNode)));
    if (!node) {
        DebugText("SendPayloadToProxyApp: Failed allocation while adding to queue.\n");
        trace::Point(kProxy, tp::PAYLOAD_ALLOC_FAILED, Class::Error);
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

void ReapRetiredProxyApps(bool waitForAll) {
    for (;;) {
        ProxyApp* done = nullptr;
        platform::LockEnter(&g_proxyListLock);
        for (ProxyApp* r = g_retiredList.Next; r != &g_retiredList; r = r->Next) {
            if (waitForAll || r->ReaderDone.load()) {
                done = r;
                ListUnlink(r);
                // Ours now: a last callback that still comes leaves it alone.
                r->Stopping.store(1);
                break;
            }
        }
        PipeChannel* channel = done ? done->PipeChannel : nullptr;
        if (done) done->PipeChannel = nullptr;
        platform::LockLeave(&g_proxyListLock);
        if (!done) return;
        // Without the lock: the reader may still be finishing a callback that
        // wants it, and the close waits for that reader to end.
        PipeChannelCloseAndWait(channel);
        DiscardPayloadQueue(done);
        platform::HeapFree(done);
    }
}

void PaComStop() {
    DebugText("PaComStop: Entry.\n");
    trace::Point(kProxy, tp::STOP_ENTRY, Class::EntryExit);
    std::uint8_t terminate[PA_TERMINATE_SIZE];
    BuildTerminateMessage(terminate);

    platform::LockEnter(&g_proxyListLock);
    while (!ListEmpty(&g_proxyList)) {
        ProxyApp* record = g_proxyList.Next;
        if (record->PipeChannel) {
            DebugTextValue("PaComStop: Terminating App %08X\n", trace::AddressValue(record->PipeChannel));
            trace::Point(kProxy, tp::STOP_TERMINATING, Class::Info, trace::AddressValue(record->PipeChannel));
            record->Stopping.store(1);
            WriteToProxy(record, terminate);
        }
        DiscardPayloadQueue(record);
        RetireProxyApp(record);
    }
    platform::LockLeave(&g_proxyListLock);
    // Every channel the driver made is closed, and every reader thread has
    // ended, before the lock goes: no callback can come after DriverClose.
    ReapRetiredProxyApps(true);
    ReleaseAllCachedCommands();
    platform::LockDelete(&g_proxyListLock);
    DebugText("PaComStop: Exit.\n");
    trace::Point(kProxy, tp::STOP_EXIT, Class::EntryExit);
}

}  // namespace orvan
