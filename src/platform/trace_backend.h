// The tracing service as the provider sees it: the classic ETW provider
// calls, one function each. win32/ calls Windows; posix/ reaches a tracing
// service that the host program offers (see posix/trace_service.h) and
// behaves as a Windows without a controller when there is none.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvan::platform {

// Win32 error codes the backends answer with.
enum : std::uint32_t {
    TRACE_ERROR_SUCCESS = 0,
    TRACE_ERROR_INVALID_HANDLE = 6,
    TRACE_ERROR_INVALID_PARAMETER = 87,
    TRACE_ERROR_CALL_NOT_IMPLEMENTED = 120,
};

// Request codes of the control callback.
enum : std::uint32_t { WMI_ENABLE_EVENTS = 4, WMI_DISABLE_EVENTS = 5 };

using TraceControlProc = std::uint32_t (*)(std::uint32_t requestCode, void* context, std::uint32_t* bufferSize,
                                           void* buffer);

// TRACE_GUID_REGISTRATION: a trace GUID's address and a handle the service
// may fill.
struct TraceGuidRegistration {
    const void* Guid;
    void* RegHandle;
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(TraceGuidRegistration) == 8);
#endif

// RegisterTraceGuidsA with no context, MOF image path or resource name.
std::uint32_t TraceRegisterGuids(TraceControlProc callback, const void* controlGuid,
                                 TraceGuidRegistration* registrations, std::uint32_t count,
                                 std::uint64_t* registrationHandle);
std::uint32_t TraceUnregisterGuids(std::uint64_t registrationHandle);
// GetTraceLoggerHandle on the buffer of an enable request.
std::uint64_t TraceLoggerHandle(void* buffer);
std::uint8_t TraceEnableLevel(std::uint64_t logger);
std::uint32_t TraceEnableFlags(std::uint64_t logger);
// TraceEvent: record is an EVENT_TRACE_HEADER and its MOF fields.
std::uint32_t TraceEventWrite(std::uint64_t logger, const void* record);

// ---------------------------------------------------------------- test capture
// A test's view of the service. While one is installed, each backend call is
// reported to it, and the enable queries (logger handle, level, flags) are
// answered from the enable buffer as Windows answers them, also on win32,
// where wine's ETW is a stub; so a test can enable the provider by calling
// its control callback itself. Every member may be empty. Not installed, it
// costs one load.
struct TraceCapture {
    void* Context;
    // After each registration call, with what was passed and what came back.
    void (*Registered)(void* context, const void* controlGuid, const TraceGuidRegistration* registrations,
                       std::uint32_t count, std::uint64_t registrationHandle, std::uint32_t result);
    void (*Unregistered)(void* context, std::uint64_t registrationHandle);
    // Each finished event record before it goes to the service; the data its
    // MOF fields address may be read during the call only.
    void (*Event)(void* context, std::uint64_t logger, const void* record);
};

// Installs capture (none removes it). The record must outlive its use.
void SetTraceCapture(const TraceCapture* capture);

namespace detail {
extern std::atomic<const TraceCapture*> g_traceCapture;
}

inline const TraceCapture* InstalledTraceCapture() { return detail::g_traceCapture.load(std::memory_order_acquire); }

}  // namespace orvan::platform
