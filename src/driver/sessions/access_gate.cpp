// The access gate: requests wait in the CommandCache for the host's decision;
// window handles of the server are replaced by local ones on arrival.
#include "access_gate.h"

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/channel/reassembly.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/proxy_points.h"
#include "driver/trace/trace.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"
#include "proxy_list.h"

namespace orvan {

namespace {
using trace::Class;
namespace tp = trace_proxy;
constexpr auto kProxy = trace::Component::Proxy;

constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;

CachedCommand* TakeOldest() {
    CommandCache& cache = DriverGate().Cache;
    CachedCommand* node = cache.Head;
    if (!node) return nullptr;
    cache.Head = node->Next;
    if (!cache.Head) cache.Tail = nullptr;
    ReleaseForServer(PayloadLength(node->Payload));
    return node;
}

// Answers in the proxy's place from the reserve when the answer due could
// not be queued for want of memory.
void AnswerOnFailure(QueueResult queued, const std::uint8_t* request, AnswerReserve* reserve) {
    if (Done(queued) || !reserve) return;
    DebugText("SendRequestToProxyApp: No memory for the answer, answered from the reserve.\n");
    AnswerFromHeader(request, twain::TWCC_LOWMEMORY, reserve);
}

void Refuse(std::uint8_t* request, AnswerReserve* reserve) {
    StoreU16(request + OFF_RETURN_CODE, TWRC_CANCEL);
    StoreU32(request + OFF_MESSAGE_TYPE, PA_RESPONSE);
    AnswerOnFailure(QueueTwainPayloadBackToOutgoingQueue(request), request, reserve);
    platform::HeapFree(request);
}

// A granted request goes to its proxy, or is answered in the proxy's place.
ReleaseResult Forward(std::uint8_t* request, AnswerReserve* reserve) {
    ProxyRegistry& registry = DriverRegistry();
    platform::LockEnter(&registry.ProxyListLock);
    if (ProxyApp* record = FindProxyApp(PayloadSubchannel(request))) {
        SendPayloadToProxyApp(request, record);
        platform::LockLeave(&registry.ProxyListLock);
        return ReleaseResult::Forwarded;
    }
    // The answer in the proxy's place keeps the code of a MSG_CLOSEDSM, which
    // it knows by its MSG alone; a cached request is never a close of the
    // source manager, whatever its MSG says, and is answered as failed.
    SetPayloadReturnCode(request, TWRC_FAILURE);
    AnswerOnFailure(QueueTwainPayloadforExit(request), request, reserve);
    platform::LockLeave(&registry.ProxyListLock);
    platform::HeapFree(request);
    return ReleaseResult::NoProxy;
}

ReleaseResult Report(ReleaseResult r) {
    switch (r) {
    case ReleaseResult::Refused:
        DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
        trace::Point(kProxy, tp::RELEASE_REFUSED, Class::Error);
        break;
    case ReleaseResult::Forwarded:
        DebugText("SendRequestToProxyApp: Successful completion.\n");
        trace::Point(kProxy, tp::RELEASE_FORWARDED, Class::Info);
        break;
    case ReleaseResult::NoProxy:
        DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
        trace::Point(kProxy, tp::RELEASE_NO_PROXY, Class::Error);
        break;
    case ReleaseResult::NothingCached: break;
    }
    return r;
}
}  // namespace

void TranslateRequestWindow(std::uint8_t* request) {
    const std::uint32_t length = PayloadLength(request);
    std::size_t field = 0;
    if (PayloadDG(request) == DG_CONTROL && PayloadDAT(request) == DAT_USERINTERFACE) {
        field = OFF_UI_PARENT_WINDOW;
    } else if (DriverBindSets().CommittedCaps.Load().Cap4 != 0 &&
               IsTriplet(request, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT)) {
        field = OFF_USERSELECT_WINDOW;
    }
    // A request too short to hold the field goes on untranslated.
    if (field == 0 || length < field + 4) return;
    StoreU32(request + field, DriverGate().TranslateWindow(LoadU32(request + field)));
}

CacheResult CacheCommand(std::uint8_t* request) {
    AccessGate& gate = DriverGate();
    auto* node = static_cast<CachedCommand*>(platform::HeapAllocZero(sizeof(CachedCommand)));
    if (node && !ReserveAnswer(&node->Reserve)) {
        platform::HeapFree(node);
        node = nullptr;
    }
    if (!node) return CacheResult::NoMemory;
    node->Payload = request;
    node->Next = nullptr;
    if (gate.Cache.Tail)
        gate.Cache.Tail->Next = node;
    else
        gate.Cache.Head = node;
    gate.Cache.Tail = node;
    HoldForServer(PayloadLength(request));
    // The host may decide from within this call; the node is in place.
    gate.AskHostForAccess();
    return CacheResult::Cached;
}

void RefuseRequest(std::uint8_t* request) { Refuse(request, nullptr); }

ReleaseResult ReleaseCachedCommand(std::uint32_t access) {
    CachedCommand* node = TakeOldest();
    if (!node) return ReleaseResult::NothingCached;
    std::uint8_t* request = node->Payload;
    ReleaseResult r;
    if (access != ACCESS_GRANTED) {
        Refuse(request, &node->Reserve);
        r = Report(ReleaseResult::Refused);
    } else {
        DebugText("SendRequestToProxyApp: Normal command.\n");
        trace::Point(kProxy, tp::RELEASE_GRANTED, Class::Info);
        r = Report(Forward(request, &node->Reserve));
    }
    // Unless the answer was made from it, the reserve goes with the node.
    ReleaseReserve(&node->Reserve);
    platform::HeapFree(node);
    return r;
}

void ReleaseAllCachedCommands() {
    while (CachedCommand* node = TakeOldest()) {
        platform::HeapFree(node->Payload);
        ReleaseReserve(&node->Reserve);
        platform::HeapFree(node);
    }
}

}  // namespace orvan
