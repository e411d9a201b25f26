/*
 * Plays the system's trace service inside one process, with one provider and one session. The
 * driver comes in through the kService table and the host through functions such as TraceEnable
 * and TraceDisable. Either side may come first, since both registering and enabling check
 * EnablesProviderLocked and then call the provider's control callback. Events the driver logs are
 * copied into a CapturedEvent and passed to the sink. g_lock is held during the control callback,
 * so a callback must not log an event or call a function here that takes that lock.
 */
#include "trace_controller.h"

#include <cstring>

#include <mutex>
#include <string_view>
#include <utility>

#include "driver/trace/decoder.h"
#include "driver/trace/event_record.h"
#include "driver/trace/guids.h"
#include "platform/posix/trace_service.h"
#include "platform/trace_enable_context.h"
#include "protocol/byte_order.h"

namespace orvan::host {

std::uint16_t CapturedEvent::Number() const {
    return !Data.empty() && Data[0].size() == 2 ? LoadU16(Data[0].data()) : 0;
}

// Arguments start after the message number, so U32(0) reads Data[1]. A missing argument or one of
// another size gives 0, which looks the same as a real 0.
std::uint32_t CapturedEvent::U32(std::size_t arg) const {
    if (arg + 1 >= Data.size() || Data[arg + 1].size() != 4) return 0;
    return LoadU32(Data[arg + 1].data());
}

// Data without a NUL is taken whole, as the scan also stops at the field's end.
std::string CapturedEvent::String(std::size_t arg) const {
    if (arg + 1 >= Data.size()) return std::string();
    const auto& d = Data[arg + 1];
    std::size_t n = 0;
    while (n < d.size() && d[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(d.data()), n);
}

std::string DecodeEvent(const CapturedEvent& event) {
    std::vector<trace::MofData> fields;
    fields.reserve(event.Data.size());
    // The fields point into the event's own vectors without copying, so the event must stay
    // unchanged until the decoder returns.
    for (const auto& d : event.Data) fields.push_back({d.data(), static_cast<std::uint32_t>(d.size())});
    trace::EventView view{event.Record.data(), event.Record.size(), &event.MessageGuid, fields.data(), fields.size()};
    char line[512];
    trace::DecodeEvent(view, line, sizeof line);
    return line;
}

namespace {

// Win32 error codes, which the service's calls return; 0 is success.
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kEnableEvents = 4;
constexpr std::uint32_t kDisableEvents = 5;
// The one session this service runs.
constexpr std::uint16_t kLoggerId = 1;

struct Provider {
    bool Registered = false;
    OrvanTraceControlProc Callback = nullptr;
    void* Context = nullptr;
    trace::Guid ControlGuid{};
    // 0 while nothing is registered: ServiceRegister counts up before it gives out a handle, so
    // the first one is 1.
    std::uint64_t Handle = 0;
};

struct Session {
    bool Enabled = false;
    std::uint32_t Flags = 0;
    std::uint8_t Level = 0;
};

// Guards the provider and the session. Held across control callbacks, so
// that none runs once unregistration has returned.
std::mutex g_lock;
Provider g_provider;
Session g_session;
// Never reset, so the handle of an ended registration cannot unregister a later provider.
std::uint64_t g_lastHandle = 0;
std::uint32_t g_registrations = 0;

// The sink runs under this lock, so events from several threads reach it one at a time.
std::mutex g_sinkLock;
TraceSink g_sink;

// Packs the session's id, level and flags into the 64-bit handle the provider gets. As with the
// other functions named Locked, the caller holds g_lock.
std::uint64_t LoggerHandleLocked() {
    platform::TraceEnableContext c{};
    c.LoggerId = kLoggerId;
    c.Level = g_session.Level;
    c.EnableFlags = g_session.Flags;
    return platform::PackTraceEnableContext(c);
}

// Calls the provider's control callback with a WNODE_HEADER, as the
// system's service does.
std::uint32_t CallProviderLocked(std::uint32_t code) {
    std::uint8_t wnode[platform::WNODE_HEADER_SIZE] = {};
    StoreU32(wnode, platform::WNODE_HEADER_SIZE);
    const std::uint64_t logger = LoggerHandleLocked();
    // The logger handle travels in the HistoricalContext field, where an ETW provider looks for it
    // in an enable request.
    std::memcpy(wnode + platform::WNODE_HISTORICAL_CONTEXT, &logger, sizeof logger);
    std::memcpy(wnode + platform::WNODE_GUID, &g_provider.ControlGuid, sizeof(trace::Guid));
    StoreU32(wnode + platform::WNODE_FLAGS, trace::WNODE_FLAG_TRACED_GUID);
    std::uint32_t bufferSize = sizeof wnode;
    return g_provider.Callback(code, g_provider.Context, &bufferSize, wnode);
}

// A provider with another control GUID may register, but the session does not enable it;
// TraceSendRequest still reaches it.
bool EnablesProviderLocked() {
    return g_provider.Registered && g_session.Enabled && g_provider.ControlGuid == trace::kControlGuid;
}

std::uint32_t ServiceRegister(OrvanTraceControlProc callback, void* context, const void* controlGuid, std::uint32_t,
                              void*, std::uint64_t* registrationHandle) {
    if (!callback || !controlGuid || !registrationHandle) return kErrorInvalidParameter;
    std::lock_guard<std::mutex> g(g_lock);
    // There is room for one provider; a second is refused until the first unregisters.
    if (g_provider.Registered) return kErrorAlreadyExists;
    g_provider.Registered = true;
    g_provider.Callback = callback;
    g_provider.Context = context;
    std::memcpy(&g_provider.ControlGuid, controlGuid, sizeof(trace::Guid));
    g_provider.Handle = ++g_lastHandle;
    ++g_registrations;
    *registrationHandle = g_provider.Handle;
    // A session that was waiting for the provider enables it now.
    if (EnablesProviderLocked()) CallProviderLocked(kEnableEvents);
    return 0;
}

// The session stays as it is, so a provider that registers later is enabled at once if the session
// is still on.
std::uint32_t ServiceUnregister(std::uint64_t registrationHandle) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_provider.Registered || g_provider.Handle != registrationHandle) return kErrorInvalidParameter;
    g_provider = Provider{};
    return 0;
}

const std::uint8_t* At(std::uint64_t address) {
    return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

std::uint32_t ServiceTraceEvent(std::uint64_t logger, const void* record) {
    {
        // The lock is released before the event is copied. An event that passed this check
        // therefore still reaches the sink if the session ends a moment later.
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_session.Enabled || !g_provider.Registered ||
            platform::UnpackTraceEnableContext(logger).LoggerId != kLoggerId)
            return kErrorInvalidHandle;
    }
    if (!record) return kErrorInvalidParameter;
    const auto* r = static_cast<const std::uint8_t*>(record);
    const std::uint16_t size = LoadU16(r);
    const std::size_t header = sizeof(trace::EventTraceHeader);
    // The size must be the header plus whole MOF fields. With ETW's 48-byte header and 16-byte
    // fields, 80 is two fields, while 72 leaves 24 % 16 = 8 and is refused.
    if (size < header || size > sizeof(trace::EventRecord) || (size - header) % sizeof(trace::MofField))
        return kErrorInvalidParameter;

    CapturedEvent e;
    e.Logger = logger;
    e.Record.assign(r, r + size);
    const std::uint32_t flags = LoadU32(r + offsetof(trace::EventTraceHeader, Flags));
    std::uint64_t guidPtr;
    std::memcpy(&guidPtr, r + offsetof(trace::EventTraceHeader, GuidPtr), sizeof guidPtr);
    // The same bytes of the header hold either a pointer to the GUID or the GUID itself, and the
    // flag tells which. A null pointer leaves the GUID all zero.
    if (flags & trace::WNODE_FLAG_USE_GUID_PTR) {
        if (guidPtr) std::memcpy(&e.MessageGuid, At(guidPtr), sizeof e.MessageGuid);
    } else {
        std::memcpy(&e.MessageGuid, r + offsetof(trace::EventTraceHeader, GuidPtr), sizeof e.MessageGuid);
    }
    if (flags & trace::WNODE_FLAG_USE_MOF_PTR) {
        for (std::size_t at = header; at < size; at += sizeof(trace::MofField)) {
            std::uint64_t dataPtr;
            std::memcpy(&dataPtr, r + at, sizeof dataPtr);
            const std::uint32_t length = LoadU32(r + at + offsetof(trace::MofField, Length));
            const std::uint8_t* data = At(dataPtr);
            // The data is copied now, while the driver's call keeps it alive. A null or empty
            // field still adds an empty entry, so that later fields keep their index.
            e.Data.emplace_back(data && length ? std::vector<std::uint8_t>(data, data + length)
                                               : std::vector<std::uint8_t>());
        }
    }
    std::lock_guard<std::mutex> g(g_sinkLock);
    if (g_sink) g_sink(e);
    return 0;
}

const OrvanTraceService kService = {sizeof(OrvanTraceService), ServiceRegister, ServiceUnregister, ServiceTraceEvent};

// The exported function at the end of the file spells this name out. If the macro changes alone,
// the build stops here, before a driver could look up a symbol that is not there.
static_assert(std::string_view(ORVAN_TRACE_SERVICE_SYMBOL) == "orvan_trace_service_v1");

}  // namespace

#if defined(_WIN32)
// Windows drivers call the system's service; only a test that routes a
// driver's imports here reaches this one.
bool TraceControllerAvailable() { return false; }
#else
bool TraceControllerAvailable() { return true; }
#endif

const OrvanTraceService* TraceServiceCalls() { return &kService; }

// Calling this on a session that is already on calls the provider again, with the new flags and
// level.
std::uint32_t TraceEnable(std::uint32_t flags, std::uint8_t level) {
    std::lock_guard<std::mutex> g(g_lock);
    g_session.Enabled = true;
    g_session.Flags = flags;
    g_session.Level = level;
    return EnablesProviderLocked() ? CallProviderLocked(kEnableEvents) : 0;
}

std::uint32_t TraceDisable() {
    std::lock_guard<std::mutex> g(g_lock);
    // The provider is told with the handle of the session that ends.
    const std::uint32_t result = EnablesProviderLocked() ? CallProviderLocked(kDisableEvents) : 0;
    g_session = Session{};
    return result;
}

// Does not look at the session: while it is off, the callback gets a handle with flags and level
// 0.
std::uint32_t TraceSendRequest(std::uint32_t requestCode) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_provider.Registered ? CallProviderLocked(requestCode) : 0xFFFFFFFF;
}

bool TraceProviderRegistered() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_provider.Registered;
}

std::uint32_t TraceRegistrationCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_registrations;
}

// Waits for a running sink to finish, so the old sink is not called again once this returns.
void SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> g(g_sinkLock);
    g_sink = std::move(sink);
}

}  // namespace orvan::host

#if !defined(_WIN32)
// What the driver looks up in the program when it registers.
extern "C" __attribute__((visibility("default"))) const OrvanTraceService* orvan_trace_service_v1(void) {
    return &orvan::host::kService;
}
#endif
