// The driver's hold on its proxies: writes that never wait for one, the end
// of a proxy that stays over its unread bound or does not end when told, the
// release of given-up records, and DriverClose's end of them all.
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
#include "registry.h"

namespace orvan {

namespace {
using trace::Class;
namespace tp = trace_proxy;
constexpr auto kProxy = trace::Component::Proxy;

bool Elapsed(std::uint64_t since, std::uint64_t now, std::uint32_t ms) {
    return since != 0 && now - since >= static_cast<std::uint64_t>(ms) * 1000;
}

// Whether every retired record's reader has ended and its process gone.
bool AllRetiredGone() {
    platform::LockEnter(ListLock());
    bool gone = true;
    ProxyApp* retired = &DriverRegistry().Retired;
    for (ProxyApp* r = retired->Next; r != retired && gone; r = r->Next)
        gone = r->ReaderDone.load() && ProxyProcessEnded(r->Process);
    platform::LockLeave(ListLock());
    return gone;
}

void TerminateRetired() {
    platform::LockEnter(ListLock());
    ProxyApp* retired = &DriverRegistry().Retired;
    for (ProxyApp* r = retired->Next; r != retired; r = r->Next) TerminateProxyProcess(r->Process);
    platform::LockLeave(ListLock());
}

// With the lock held: ends the proxies over their unread bound past the grace
// period, and the given-up ones that did not end in time. Their readers then
// see the pipes break, as with any proxy that ends.
void EndStalled(std::uint64_t now) {
    ProxyRegistry& registry = DriverRegistry();
    for (ProxyApp* r = registry.ProxyList.Next; r != &registry.ProxyList; r = r->Next) {
        if (!r->PipeChannel || r->Process == platform::kNoHandle) continue;
        const PipeBacklog b = PipeChannelBacklog(r->PipeChannel);
        if (!b.Over || !Elapsed(b.OverSince, now, PROXY_UNREAD_GRACE_MS)) continue;
        DebugTextValue("WatchProxies: Proxy Application left too much unread, ended (Subchannel 0x%x).\n",
                       r->Subchannel);
        TerminateProxyProcess(r->Process);
    }
    for (ProxyApp* r = registry.Retired.Next; r != &registry.Retired; r = r->Next) {
        // Its last answers wait for the server, not for the proxy.
        if (r->WaitingForRoom.load()) {
            r->RetiredAt = now;
            continue;
        }
        if (Elapsed(r->RetiredAt, now, PROXY_RETIRED_GRACE_MS)) TerminateProxyProcess(r->Process);
    }
}
}  // namespace

void AnswerInPlace(std::uint8_t* request, std::uint16_t condition) {
    if (PayloadLength(request) >= TWAIN_HEADER_SIZE) {
        StoreU16(request + twain::OFF_CONDITION_CODE, condition);
        QueueTwainPayloadforExit(request);
    }
    platform::HeapFree(request);
}

bool WriteToProxy(ProxyApp* record, std::uint8_t* message) {
    const PipePostResult r = PipeChannelPostNow(record->PipeChannel, message, PayloadLength(message));
    if (r == PipePostResult::Queued || r == PipePostResult::Written) return true;
    DebugText("WriteToProxy: Message could not be handed to the Proxy Application.\n");
    return false;
}

void WatchProxies(bool now) {
    ProxyRegistry& registry = DriverRegistry();
    if (!registry.Ready.load()) return;
    const std::uint64_t t = platform::MonotonicMicros();
    if (!now && registry.LastWatch != 0 && !Elapsed(registry.LastWatch, t, PROXY_WATCH_INTERVAL_MS)) return;
    registry.LastWatch = t;
    platform::LockEnter(ListLock());
    EndStalled(t);
    platform::LockLeave(ListLock());
    ReapRetiredProxyApps(false);
}

void ReapRetiredProxyApps(bool waitForAll) {
    for (;;) {
        ProxyApp* done = nullptr;
        platform::LockEnter(ListLock());
        ProxyApp* retired = &DriverRegistry().Retired;
        for (ProxyApp* r = retired->Next; r != retired; r = r->Next) {
            if (waitForAll || (r->ReaderDone.load() && ProxyProcessEnded(r->Process))) {
                done = r;
                ListUnlink(r);
                // Ours now: a last callback that still comes leaves it alone.
                r->Stopping.store(1);
                break;
            }
        }
        PipeChannel* channel = done ? done->PipeChannel : nullptr;
        if (done) done->PipeChannel = nullptr;
        platform::LockLeave(ListLock());
        if (!done) return;
        // Also what the proxy started and left holding a pipe end goes: then
        // both pipes are broken, and neither of the channel's threads can
        // wait on anybody. Without the lock: the reader may still be
        // finishing a callback that wants it, and the close waits for that
        // reader to end.
        ReleaseProxyProcess(done->Process);
        done->Process = platform::kNoHandle;
        PipeChannelCloseAndWait(channel);
        // Its reader is gone: what the proxy still owed, the driver answers
        // (not at DriverClose, where the queue goes too).
        if (waitForAll)
            ForgetOutstanding(done);
        else
            AnswerOutstanding(done, twain::TWCC_OPERATIONERROR, false);
        DiscardPayloadQueue(done);
        platform::HeapFree(done);
    }
}

void PaComStop() {
    DebugText("PaComStop: Entry.\n");
    trace::Point(kProxy, tp::STOP_ENTRY, Class::EntryExit);
    ProxyRegistry& registry = DriverRegistry();
    // Nothing was set up (a DriverOpen that failed, or none).
    if (!registry.Ready.load()) {
        ReleaseAllCachedCommands();
        return;
    }
    std::uint8_t terminate[PA_TERMINATE_SIZE];
    BuildTerminateMessage(terminate);

    platform::LockEnter(&registry.ProxyListLock);
    while (!ListEmpty(&registry.ProxyList)) {
        ProxyApp* record = registry.ProxyList.Next;
        if (record->PipeChannel) {
            DebugTextValue("PaComStop: Terminating App %08X\n", trace::AddressValue(record->PipeChannel));
            trace::Point(kProxy, tp::STOP_TERMINATING, Class::Info, trace::AddressValue(record->PipeChannel));
            record->Stopping.store(1);
            WriteToProxy(record, terminate);
        }
        DiscardPayloadQueue(record);
        RetireProxyApp(record);
    }
    platform::LockLeave(&registry.ProxyListLock);
    // A short time to end by themselves; then the driver ends them, and with
    // them what they started, so that every pipe breaks.
    const std::uint64_t start = platform::MonotonicMicros();
    while (!AllRetiredGone() && !Elapsed(start, platform::MonotonicMicros(), PROXY_CLOSE_GRACE_MS))
        platform::SleepMillis(1);
    TerminateRetired();
    // Every channel the driver made is closed, and every reader thread has
    // ended, before the lock goes: no callback can come after DriverClose.
    ReapRetiredProxyApps(true);
    ReleaseAllCachedCommands();
    registry.Ready.store(false);
    platform::LockDelete(&registry.ProxyListLock);
    DebugText("PaComStop: Exit.\n");
    trace::Point(kProxy, tp::STOP_EXIT, Class::EntryExit);
}

}  // namespace orvan
