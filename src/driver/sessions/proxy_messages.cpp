// What a proxy writes, and the end of a proxy, on its channel's reader thread.
#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/proxy_points.h"
#include "driver/trace/trace.h"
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

void SendCapabilityToProxyApp(ProxyApp* record) {
    DebugTextValue("SendCapabilityToProxyApp: SubChannel 0x%x.\n", record->Subchannel);
    trace::Point(kProxy, tp::CAPABILITY_ENTRY, Class::EntryExit, record->Subchannel);
    auto* m = static_cast<std::uint8_t*>(platform::HeapAlloc(PA_CAPABILITY_SIZE));
    if (!m) {
        DebugTextValue("SendCapabilityToProxyApp: ERROR - Not enough memory (SubChannel 0x%x).\n", record->Subchannel);
        trace::Point(kProxy, tp::CAPABILITY_NO_MEMORY, Class::Error, record->Subchannel);
        return;
    }
    const BindSets& sets = DriverBindSets();
    BuildCapabilityMessage(m, sets.CommittedCaps.Load(), sets.OfferedCaps.Load(), sets.RequestedCaps.Load());
    SendPayloadToProxyApp(m, record);
}

enum class RegisterResult {
    Registered,
    NoRecord,      // no record in the list has the Subchannel
    OtherChannel,  // the record is another proxy's
};

// A registration is taken only from the channel of the record it names: a
// proxy can never take over another session.
RegisterResult RegisterProxyApp(std::uint32_t subchannel, ProxyApp* own) {
    DebugTextValue("RegisterProxyApp: Entry - Subchannel 0x%x.\n", subchannel);
    trace::Point(kProxy, tp::REGISTER_ENTRY, Class::EntryExit, subchannel);
    ProxyRegistry& registry = DriverRegistry();
    platform::LockEnter(&registry.ProxyListLock);
    ProxyApp* found = nullptr;
    for (ProxyApp* r = registry.ProxyList.Next; r != &registry.ProxyList; r = r->Next) {
        DebugTextValue("RegisterProxyApp:  Compare ProxyApp->Subchannel 0x%x.\n", r->Subchannel);
        trace::Point(kProxy, tp::REGISTER_COMPARE, Class::Info, r->Subchannel);
        if (r->Subchannel == subchannel) {
            found = r;
            break;
        }
    }
    if (!found || found != own) {
        platform::LockLeave(&registry.ProxyListLock);
        DebugText("RegisterProxyApp: Failed.\n");
        trace::Point(kProxy, tp::REGISTER_FAILED, Class::Error);
        return found ? RegisterResult::OtherChannel : RegisterResult::NoRecord;
    }
    found->Registered = 1;
    SendCapabilityToProxyApp(found);
    // The held requests are owed already; now they are written.
    MarkAllWritten(found);
    while (PayloadNode* node = found->PayloadQueue) {
        found->PayloadQueue = node->Next;
        SendPayloadToProxyApp(node->Payload, found, true);
        platform::HeapFree(node);
    }
    platform::LockLeave(&registry.ProxyListLock);
    DebugText("RegisterProxyApp: Success.\n");
    trace::Point(kProxy, tp::REGISTER_DONE, Class::Info);
    return RegisterResult::Registered;
}

// Past the bounds of what waits for the server, the proxy's next message
// stays in its pipe, and the proxy waits on its own write, until DriverPoll
// has sent enough or the driver gives the record up.
void WaitForRoom(ProxyApp* record) {
    if (RoomForSession(record->Subchannel)) return;
    record->WaitingForRoom.store(1);
    while (!RoomForSession(record->Subchannel) && record->Stopping.load() == 0 &&
           DriverQueue().Running.load(std::memory_order_acquire))
        platform::SleepMillis(1);
    record->WaitingForRoom.store(0);
}

void OnProxyMessage(PipeChannel* channel, std::uint32_t length, ProxyApp* record) {
    if (length < PAYLOAD_HEAD_SIZE) return;
    std::uint8_t head[PAYLOAD_HEAD_SIZE];
    std::uint32_t got = 0;
    if (!PipeChannelRead(channel, head, sizeof head, &got) || got != sizeof head) return;
    if (PayloadMessageType(head) == PA_REGISTER) {
        std::uint8_t value[4];
        std::uint32_t subchannel = 0;
        if (PipeChannelRead(channel, value, 4, &got) && got == 4) subchannel = LoadU32(value);
        RegisterProxyApp(subchannel, record);
        return;
    }
    // Answers and notifications only from a registered proxy, and only in
    // its own session's name: the rest of anything else is skipped.
    if (!record->Registered) {
        DebugTextValue("OnProxyMessage: Message from an unregistered Proxy Application dropped (Subchannel 0x%x).\n",
                       record->Subchannel);
        return;
    }
    if (PayloadSubchannel(head) != record->Subchannel) {
        DebugTextValue("OnProxyMessage: Message for a foreign Subchannel dropped (Subchannel 0x%x).\n",
                       PayloadSubchannel(head));
        return;
    }
    const bool answer = PayloadMessageType(head) == PA_RESPONSE;
    // One answer to each request: a second one, or one to a request never
    // written to the proxy (or already answered in its place), is skipped.
    if (answer) {
        platform::LockEnter(&DriverRegistry().ProxyListLock);
        const bool owed = AnswerOwed(record, PayloadSeqNum(head));
        platform::LockLeave(&DriverRegistry().ProxyListLock);
        if (!owed) {
            DebugTextValue("OnProxyMessage: Answer to no request owed dropped (SeqNum %d).\n", PayloadSeqNum(head));
            return;
        }
    }
    WaitForRoom(record);
    const QueueResult r = QueueTwainPacket(channel, head);
    if (!answer) return;
    // The answer passed, or the driver answers in the proxy's place: a
    // proxy that ended in the middle of it failed, anything else was memory.
    platform::LockEnter(&DriverRegistry().ProxyListLock);
    if (r == QueueResult::Queued)
        AnswerPassed(record, PayloadSeqNum(head));
    else
        AnswerDropped(record, PayloadSeqNum(head),
                      r == QueueResult::ShortRead ? twain::TWCC_OPERATIONERROR : twain::TWCC_LOWMEMORY);
    platform::LockLeave(&DriverRegistry().ProxyListLock);
}

// Whether every request written to the proxy has its answer. An answer
// already on its way may still be read after the close was written.
bool NothingOwed(ProxyApp* record) {
    platform::LockEnter(&DriverRegistry().ProxyListLock);
    const bool none = record->Outstanding == nullptr;
    platform::LockLeave(&DriverRegistry().ProxyListLock);
    return none;
}

// The proxy ended, or its pipes broke, while nobody had given the record up.
void DestroyProxyApp(ProxyApp* record) {
    platform::Lock* const lock = &DriverRegistry().ProxyListLock;
    platform::LockEnter(lock);
    // Given up meanwhile by the host's thread, which now owns it.
    if (record->Stopping.load() == 0) {
        RetireProxyApp(record);
        // Nothing more can come from it: what it owed, the driver answers.
        AnswerOutstanding(record, twain::TWCC_OPERATIONERROR, false);
        DiscardPayloadQueue(record);
    }
    platform::LockLeave(lock);
}
}  // namespace

std::uint32_t ProxyPipeCallback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event,
                                std::uint32_t value) {
    auto* record = reinterpret_cast<ProxyApp*>(context);
    // The connection's own instance for the whole callback, given back
    // before the record's last touch.
    ProxyRegistry* owner = record->Owner;
    const EnterInstanceProc enter = owner ? owner->Enter.load() : nullptr;
    void* previous = enter ? enter(owner->Instance.load()) : nullptr;
    switch (event) {
    case PIPE_EVENT_MESSAGE:
        // A closing record's proxy has answered the last request it owed:
        // nothing more it writes is passed on. The reader still reads on
        // until the proxy's own close handshake: a proxy's pipe flush waits
        // until the driver has read what it wrote, and a reader stopped here
        // would leave the proxy stuck in its close until it is ended by
        // force. The close grace bounds a proxy that never closes.
        if (record->TerminateSent.load() && NothingOwed(record)) {
            DebugTextValue("ProxyPipeCallback: Message after the last answer dropped (Subchannel 0x%x).\n",
                           record->Subchannel);
            break;
        }
        OnProxyMessage(channel, value, record);
        break;
    case PIPE_EVENT_CLOSED:
        if (record->Stopping.load() == 0) DestroyProxyApp(record);
        if (enter) enter(previous);
        // Last touch of the record on this thread.
        record->ReaderDone.store(1);
        return 0;
    default: break;
    }
    if (enter) enter(previous);
    return 0;
}

}  // namespace orvan
