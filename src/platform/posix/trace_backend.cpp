// POSIX trace backend: the host program's tracing service, when it offers
// one; else a Windows on which no controller ever enables the provider.
#include "platform/trace_backend.h"

#include <dlfcn.h>

#include "platform/trace_enable_context.h"
#include "trace_service.h"

namespace orvan::platform {

namespace {
std::atomic<const OrvanTraceService*> g_service{nullptr};
// Registration handles when there is no service, as a Windows without a
// controller still hands one out.
std::atomic<std::uint64_t> g_localHandles{0};

const OrvanTraceService* FindService() {
    void* sym = dlsym(RTLD_DEFAULT, ORVAN_TRACE_SERVICE_SYMBOL);
    if (!sym) return nullptr;
    const OrvanTraceService* s = reinterpret_cast<OrvanTraceServiceProc>(sym)();
    // A service built with fewer calls than ours is not used.
    if (!s || s->Size < sizeof(OrvanTraceService) || !s->RegisterTraceGuids || !s->UnregisterTraceGuids ||
        !s->TraceEvent)
        return nullptr;
    return s;
}
}  // namespace

std::uint32_t TraceRegisterGuids(TraceControlProc callback, const void* controlGuid,
                                 TraceGuidRegistration* registrations, std::uint32_t count,
                                 std::uint64_t* registrationHandle) {
    const OrvanTraceService* s = FindService();
    g_service.store(s, std::memory_order_release);
    std::uint32_t result;
    if (s) {
        result = s->RegisterTraceGuids(callback, nullptr, controlGuid, count, registrations, registrationHandle);
    } else {
        *registrationHandle = g_localHandles.fetch_add(1) + 1;
        result = TRACE_ERROR_SUCCESS;
    }
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Registered)
        c->Registered(c->Context, controlGuid, registrations, count, *registrationHandle, result);
    return result;
}

std::uint32_t TraceUnregisterGuids(std::uint64_t registrationHandle) {
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Unregistered)
        c->Unregistered(c->Context, registrationHandle);
    const OrvanTraceService* s = g_service.load(std::memory_order_acquire);
    return s ? s->UnregisterTraceGuids(registrationHandle) : TRACE_ERROR_SUCCESS;
}

std::uint64_t TraceLoggerHandle(void* buffer) { return ModelLoggerHandle(buffer); }
std::uint8_t TraceEnableLevel(std::uint64_t logger) { return ModelEnableLevel(logger); }
std::uint32_t TraceEnableFlags(std::uint64_t logger) { return ModelEnableFlags(logger); }

std::uint32_t TraceEventWrite(std::uint64_t logger, const void* record) {
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Event) c->Event(c->Context, logger, record);
    const OrvanTraceService* s = g_service.load(std::memory_order_acquire);
    return s ? s->TraceEvent(logger, record) : TRACE_ERROR_INVALID_HANDLE;
}

}  // namespace orvan::platform
