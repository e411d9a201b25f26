// The access gate: requests wait in the CommandCache for the host's decision;
// window handles of the server are replaced by local ones on arrival.
#include "access_gate.h"

#include "driver/channel/negotiation.h"
#include "driver/channel/outgoing_queue.h"
#include "driver/core/driver_state.h"
#include "driver/trace/debug_text.h"
#include "driver/trace/trace.h"
#include "protocol/twain_message.h"
#include "proxy_list.h"
#include "trace_points.h"

namespace orvan {

namespace {
using trace::Class;
namespace tp = trace_proxy;
constexpr auto kProxy = trace::Component::Proxy;

constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;

// First in, first out; host thread only, so no lock.
PayloadNode* g_cacheHead = nullptr;
PayloadNode* g_cacheTail = nullptr;

PayloadNode* TakeOldest() {
    PayloadNode* node = g_cacheHead;
    if (!node) return nullptr;
    g_cacheHead = node->Next;
    if (!g_cacheHead) g_cacheTail = nullptr;
    return node;
}
}  // namespace

std::uint32_t TranslateWindowHandle(std::uint32_t window) {
    WindowQuery answer{};
    auto* ctx = static_cast<DriverContext*>(g_driver.FirstHookContext.load());
    HostInformation(ctx ? ctx->Host : nullptr, HOST_PROC_QUERY_INFO, INFO_CLASS_WINDOW, &answer, sizeof answer);
    if (answer.Switch == 0) return answer.WindowAddress ? *answer.WindowAddress : 0;
    if (window == 0) return 0;
    void* const* table = g_driver.SrccTable;
    auto find = table ? reinterpret_cast<FindWindowProc>(table[SRCC_SLOT_FIND_WINDOW]) : nullptr;
    if (!find) return 0;
    void* record = nullptr;
    find(window, &record);
    return record ? static_cast<const WindowRecord*>(record)->LocalWindow : 0;
}

void TranslateRequestWindow(std::uint8_t* request) {
    const std::uint32_t length = PayloadLength(request);
    std::size_t field = 0;
    if (PayloadDG(request) == DG_CONTROL && PayloadDAT(request) == DAT_USERINTERFACE) {
        field = OFF_UI_PARENT_WINDOW;
    } else if (CommittedCaps.Load().Cap4 != 0 && IsTriplet(request, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT)) {
        field = OFF_USERSELECT_WINDOW;
    }
    // A request too short to hold the field goes on untranslated.
    if (field == 0 || length < field + 4) return;
    StoreU32(request + field, TranslateWindowHandle(LoadU32(request + field)));
}

int CacheCommand(std::uint8_t* request) {
    auto* node = static_cast<PayloadNode*>(platform::HeapAlloc(sizeof(PayloadNode)));
    if (!node) return 0;
    node->Payload = request;
    node->Next = nullptr;
    if (g_cacheTail)
        g_cacheTail->Next = node;
    else
        g_cacheHead = node;
    g_cacheTail = node;
    // The host may decide from within this call; the node is in place.
    if (g_driver.AccessRequestCallback)
        g_driver.AccessRequestCallback(g_driver.AccessRequestContext, ACCESS_REQUEST_CODE);
    return 1;
}

void RefuseRequest(std::uint8_t* request) {
    StoreU16(request + OFF_RETURN_CODE, TWRC_CANCEL);
    StoreU32(request + OFF_MESSAGE_TYPE, PA_RESPONSE);
    QueueTwainPayloadBackToOutgoingQueue(request);
    platform::HeapFree(request);
}

int ReleaseCachedCommand(std::uint32_t access) {
    PayloadNode* node = TakeOldest();
    if (!node) return -1;
    std::uint8_t* request = node->Payload;
    platform::HeapFree(node);
    if (access != ACCESS_GRANTED) {
        RefuseRequest(request);
        DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
        trace::Point(kProxy, tp::RELEASE_REFUSED, Class::Error);
        return 2;
    }
    DebugText("SendRequestToProxyApp: Normal command.\n");
    trace::Point(kProxy, tp::RELEASE_GRANTED, Class::Info);
    platform::LockEnter(&g_proxyListLock);
    if (ProxyApp* record = FindProxyApp(PayloadSubchannel(request))) {
        SendPayloadToProxyApp(request, record);
        platform::LockLeave(&g_proxyListLock);
        DebugText("SendRequestToProxyApp: Successful completion.\n");
        trace::Point(kProxy, tp::RELEASE_FORWARDED, Class::Info);
        return 1;
    }
    // The answer in the proxy's place keeps the code of a MSG_CLOSEDSM, which
    // it knows by its MSG alone; a cached request is never a close of the
    // source manager, whatever its MSG says, and is answered as failed.
    SetPayloadReturnCode(request, TWRC_FAILURE);
    QueueTwainPayloadforExit(request);
    platform::LockLeave(&g_proxyListLock);
    platform::HeapFree(request);
    DebugText("SendRequestToProxyApp: Failed, Packet Dropped.\n");
    trace::Point(kProxy, tp::RELEASE_NO_PROXY, Class::Error);
    return 0;
}

void ReleaseAllCachedCommands() {
    while (PayloadNode* node = TakeOldest()) {
        platform::HeapFree(node->Payload);
        platform::HeapFree(node);
    }
}

}  // namespace orvan
