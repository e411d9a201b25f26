// VirtualChannelEntry (every client) and VirtualChannelEntryEx (FreeRDP's
// form, one plug-in record per connection of a process).
#include "plugin_entry.h"

#include <cstring>
#include <new>

#include "connection.h"
#include "plugin_registry.h"

#if defined(_WIN32)
// One export named: the linker then exports nothing else.
#define ORVAN_PLUGIN_EXPORT __attribute__((dllexport))
#else
#define ORVAN_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

namespace orvan::rdp {

namespace {

ChannelDef MakeChannelDef() {
    ChannelDef def{};
    std::memcpy(def.name, CHANNEL_NAME, sizeof def.name);
    def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
    return def;
}

// The connection an event is for, or none once TERMINATED has gone by.
void InitEventFor(Connection* c, std::uint32_t event, void* data, std::uint32_t length) {
    if (!c) return;
    c->OnInitEvent(event, data, length);
    if (event == CHANNEL_EVENT_TERMINATED) {
        UnregisterConnection(c);
        delete c;
    }
}

// The classic interface names the connection by its init handle, which the
// client gives only as VirtualChannelInit returns; an event during that
// call is for the connection being entered.
Connection* g_entering = nullptr;

}  // namespace

void ORVAN_VCAPI InitEvent(void* initHandle, std::uint32_t event, void* data, std::uint32_t length) {
    Connection* c = ConnectionByInitHandle(initHandle);
    InitEventFor(c ? c : g_entering, event, data, length);
}

void ORVAN_VCAPI InitEventEx(void* userParam, void*, std::uint32_t event, void* data, std::uint32_t length) {
    InitEventFor(static_cast<Connection*>(userParam), event, data, length);
}

void ORVAN_VCAPI OpenEvent(std::uint32_t openHandle, std::uint32_t event, void* data, std::uint32_t length,
                           std::uint32_t total, std::uint32_t flags) {
    if (Connection* c = ConnectionByOpenHandle(openHandle)) c->OnOpenEvent(event, data, length, total, flags);
}

void ORVAN_VCAPI OpenEventEx(void* userParam, std::uint32_t, std::uint32_t event, void* data, std::uint32_t length,
                             std::uint32_t total, std::uint32_t flags) {
    if (auto* c = static_cast<Connection*>(userParam)) c->OnOpenEvent(event, data, length, total, flags);
}

}  // namespace orvan::rdp

using namespace orvan::rdp;

extern "C" ORVAN_PLUGIN_EXPORT std::int32_t ORVAN_VCAPI VirtualChannelEntry(ChannelEntryPoints* entryPoints) {
    if (!entryPoints || entryPoints->cbSize < sizeof(ChannelEntryPoints) || !entryPoints->pVirtualChannelInit ||
        !entryPoints->pVirtualChannelOpen || !entryPoints->pVirtualChannelClose || !entryPoints->pVirtualChannelWrite)
        return 0;
    ClientApi api;
    api.classic = *entryPoints;
    api.classic.cbSize = sizeof(ChannelEntryPoints);
    auto* c = new (std::nothrow) Connection(api, NextConnectionId());
    if (!c) return 0;
    c->Start();
    ChannelDef def = MakeChannelDef();
    g_entering = c;
    void* initHandle = nullptr;
    const std::uint32_t rc =
        entryPoints->pVirtualChannelInit(&initHandle, &def, 1, VIRTUAL_CHANNEL_VERSION_WIN2000, InitEvent);
    g_entering = nullptr;
    if (rc != CHANNEL_RC_OK) {
        c->Log("the client refused the channel \"QELTWN \" (error " + std::to_string(rc) + ")");
        delete c;
        return 0;
    }
    c->api().initHandle = initHandle;
    RegisterConnection(c);
    return 1;
}

#if !defined(_WIN32)
// Windows' own VirtualChannelInitEx takes no client context: the DLLs for
// Remote Desktop Connection offer the classic entry only.
extern "C" ORVAN_PLUGIN_EXPORT std::int32_t ORVAN_VCAPI VirtualChannelEntryEx(ChannelEntryPointsEx* entryPoints,
                                                                             void* initHandle) {
    if (!entryPoints || entryPoints->cbSize < sizeof(ChannelEntryPointsEx) || !entryPoints->pVirtualChannelInitEx ||
        !entryPoints->pVirtualChannelOpenEx || !entryPoints->pVirtualChannelCloseEx ||
        !entryPoints->pVirtualChannelWriteEx)
        return 0;
    ClientApi api;
    api.extended = true;
    api.ex = *entryPoints;
    api.ex.cbSize = sizeof(ChannelEntryPointsEx);
    api.initHandle = initHandle;
    // FreeRDP wants its client context back in VirtualChannelInitEx.
    void* clientContext = nullptr;
    if (entryPoints->cbSize >= sizeof(FreeRdpEntryPointsEx)) {
        const auto* freerdp = reinterpret_cast<const FreeRdpEntryPointsEx*>(entryPoints);
        if (freerdp->MagicNumber == FREERDP_CHANNEL_MAGIC_NUMBER) clientContext = freerdp->context;
    }
    auto* c = new (std::nothrow) Connection(api, NextConnectionId());
    if (!c) return 0;
    c->Start();
    ChannelDef def = MakeChannelDef();
    const std::uint32_t rc = entryPoints->pVirtualChannelInitEx(c, clientContext, initHandle, &def, 1,
                                                                VIRTUAL_CHANNEL_VERSION_WIN2000, InitEventEx);
    if (rc != CHANNEL_RC_OK) {
        c->Log("the client refused the channel \"QELTWN \" (error " + std::to_string(rc) + ")");
        delete c;
        return 0;
    }
    RegisterConnection(c);
    return 1;
}
#endif
