// Windows trace backend: the classic ETW provider calls. Under wine these
// are stubs (no handle, no callback, TraceEvent answers 120), which leaves
// the provider as on a Windows that no controller enables.
#include "platform/trace_backend.h"

// windows.h first: the tracing headers build on it.
#include <windows.h>

#include <evntrace.h>
#include <wmistr.h>

#include "platform/trace_enable_context.h"

namespace orvan::platform {

// TraceRegisterGuids hands the provider's array to Windows by a cast, without copying it, so both
// entry types must have the same size.
static_assert(sizeof(TraceGuidRegistration) == sizeof(TRACE_GUID_REGISTRATION));
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);
// After the 48-byte header the fields stand 16 bytes apart, at offsets 48, 64, 80 and so on.
static_assert(sizeof(MOF_FIELD) == 16);

namespace {
// The service calls back WINAPI; the provider's callback is plain.
std::atomic<TraceControlProc> g_callback{nullptr};

ULONG WINAPI ControlTrampoline(WMIDPREQUESTCODE code, PVOID context, ULONG* bufferSize, PVOID buffer) {
    TraceControlProc cb = g_callback.load(std::memory_order_acquire);
    // With no callback stored, the request is answered with error 87 instead of a call through
    // null.
    if (!cb) return TRACE_ERROR_INVALID_PARAMETER;
    static_assert(sizeof(ULONG) == sizeof(std::uint32_t));
    return cb(static_cast<std::uint32_t>(code), context, reinterpret_cast<std::uint32_t*>(bufferSize), buffer);
}
}  // namespace

std::uint32_t TraceRegisterGuids(TraceControlProc callback, const void* controlGuid,
                                 TraceGuidRegistration* registrations, std::uint32_t count,
                                 std::uint64_t* registrationHandle) {
    // Stored before the registration, since Windows may send an enable request before
    // RegisterTraceGuidsA returns. There is one slot for the process: a later registration
    // replaces the callback for earlier ones too.
    g_callback.store(callback, std::memory_order_release);
    static_assert(sizeof(TRACEHANDLE) == sizeof *registrationHandle);
    ULONG result = RegisterTraceGuidsA(ControlTrampoline, nullptr, static_cast<LPCGUID>(controlGuid), count,
                                       reinterpret_cast<PTRACE_GUID_REGISTRATION>(registrations), nullptr, nullptr,
                                       reinterpret_cast<PTRACEHANDLE>(registrationHandle));
    // Reported last, so that the capture sees the handles and the result that Windows filled in.
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Registered)
        c->Registered(c->Context, controlGuid, registrations, count, *registrationHandle, result);
    return result;
}

std::uint32_t TraceUnregisterGuids(std::uint64_t registrationHandle) {
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Unregistered)
        c->Unregistered(c->Context, registrationHandle);
    // g_callback keeps its value, so a request that arrives during this call still reaches the
    // provider.
    return UnregisterTraceGuids(registrationHandle);
}

std::uint64_t TraceLoggerHandle(void* buffer) {
    // An installed capture switches the answer even if all its members are empty.
    if (InstalledTraceCapture()) return ModelLoggerHandle(buffer);
    return GetTraceLoggerHandle(buffer);
}

std::uint8_t TraceEnableLevel(std::uint64_t logger) {
    // For example, handle 0x0000000F00050001 holds logger 1, level 5 and flags 0xF; with logger 0
    // the level and flags would both read 0.
    if (InstalledTraceCapture()) return ModelEnableLevel(logger);
    return GetTraceEnableLevel(logger);
}

std::uint32_t TraceEnableFlags(std::uint64_t logger) {
    if (InstalledTraceCapture()) return ModelEnableFlags(logger);
    return GetTraceEnableFlags(logger);
}

std::uint32_t TraceEventWrite(std::uint64_t logger, const void* record) {
    if (const TraceCapture* c = InstalledTraceCapture(); c && c->Event) c->Event(c->Context, logger, record);
    // TraceEvent takes a non-const header, hence the const_cast. Its result is returned whether or
    // not a capture saw the record.
    return TraceEvent(logger, reinterpret_cast<PEVENT_TRACE_HEADER>(const_cast<void*>(record)));
}

}  // namespace orvan::platform
