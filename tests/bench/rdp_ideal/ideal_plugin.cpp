// The ideal of the RDP rows: a plain static channel plug-in on the same
// channel "QELTWN ", with nothing behind it. Asked by the bench's server
// for N bytes (an 8-byte message, "IDEA" and N), it writes them as fast as
// the client takes them: writes of the plug-in's size, as many in flight
// as the plug-in allows, each next one from the completion of the last, on
// the client's own thread.
#include <cstdint>
#include <cstring>
#include <new>

#include "protocol/byte_order.h"
#include "rdp/channel_api.h"
#include "rdp/connection.h"

using namespace orvan;
using namespace orvan::rdp;

namespace {

struct Ideal {
    ChannelEntryPointsEx api{};
    void* initHandle = nullptr;
    std::uint32_t openHandle = 0;
    std::uint64_t left = 0;
    std::uint64_t inFlight = 0;
};

// Writes in the client's hands at once: the plug-in's own window.
constexpr std::uint64_t kWindow = kWriteWindowBytes;

// What every write carries; its bytes do not matter.
std::uint8_t g_bytes[kMaxWriteSize];

void Pump(Ideal* p) {
    while (p->left > 0 && p->inFlight + kMaxWriteSize <= kWindow) {
        const auto n = static_cast<std::uint32_t>(p->left < kMaxWriteSize ? p->left : kMaxWriteSize);
        if (p->api.pVirtualChannelWriteEx(p->initHandle, p->openHandle, g_bytes, n, nullptr) != CHANNEL_RC_OK) return;
        p->left -= n;
        p->inFlight += n;
    }
}

void ORVAN_VCAPI OpenEvent(void* user, std::uint32_t, std::uint32_t event, void* data, std::uint32_t length,
                           std::uint32_t, std::uint32_t) {
    auto* p = static_cast<Ideal*>(user);
    if (event == CHANNEL_EVENT_DATA_RECEIVED && length == 8 && std::memcmp(data, "IDEA", 4) == 0) {
        p->left = LoadU32(static_cast<const std::uint8_t*>(data) + 4);
        Pump(p);
    } else if (event == CHANNEL_EVENT_WRITE_COMPLETE || event == CHANNEL_EVENT_WRITE_CANCELLED) {
        p->inFlight -= length <= p->inFlight ? length : p->inFlight;
        Pump(p);
    }
}

void ORVAN_VCAPI InitEvent(void* user, void*, std::uint32_t event, void*, std::uint32_t) {
    auto* p = static_cast<Ideal*>(user);
    char name[sizeof CHANNEL_NAME];
    std::memcpy(name, CHANNEL_NAME, sizeof name);
    if (event == CHANNEL_EVENT_CONNECTED)
        p->api.pVirtualChannelOpenEx(p->initHandle, &p->openHandle, name, OpenEvent);
    else if (event == CHANNEL_EVENT_DISCONNECTED)
        p->api.pVirtualChannelCloseEx(p->initHandle, p->openHandle);
    else if (event == CHANNEL_EVENT_TERMINATED)
        delete p;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t VirtualChannelEntryEx(ChannelEntryPointsEx* ep,
                                                                                     void* initHandle) {
    if (!ep || ep->cbSize < sizeof(ChannelEntryPointsEx)) return 0;
    auto* p = new (std::nothrow) Ideal;
    if (!p) return 0;
    p->api = *ep;
    p->initHandle = initHandle;
    void* context = nullptr;
    if (ep->cbSize >= sizeof(FreeRdpEntryPointsEx)) {
        const auto* f = reinterpret_cast<const FreeRdpEntryPointsEx*>(ep);
        if (f->MagicNumber == FREERDP_CHANNEL_MAGIC_NUMBER) context = f->context;
    }
    ChannelDef def{};
    std::memcpy(def.name, CHANNEL_NAME, sizeof def.name);
    def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
    if (ep->pVirtualChannelInitEx(p, context, initHandle, &def, 1, VIRTUAL_CHANNEL_VERSION_WIN2000, InitEvent) !=
        CHANNEL_RC_OK) {
        delete p;
        return 0;
    }
    return 1;
}
