// The trace provider: registration once per process, unregistration, and
// the control callback through which the tracing service enables it.
#include "provider.h"

#include "guids.h"
#include "platform/platform.h"
#include "platform/trace_backend.h"
#include "trace.h"

namespace orvan::trace {

std::atomic<TraceControl*> g_control{nullptr};

const TraceProviderDescriptor TraceProviderInfo = {
    &kControlGuid,
    u"WoxClient_DriversVd_Twain",
    u" TRZ_ERROR TRZ_INFO TRZ_PRIVATE TRZ_ENTRYEXIT TRZ_PROFILE TRZ_UNITTEST TRZ_WARNING TRZ_FAILURE"
    u" TRZ_STARTEND TRZ_LOADUNLOAD TRZ_NOISE TRZ_METRICS",
};

namespace {
// Static and never freed: a point that read it just before unregistration
// still finds valid memory.
TraceControl s_control;
// Set by the first registration attempt and never cleared.
std::atomic<std::uint32_t> s_registerOnce{0};
}  // namespace

const Guid* MessageGuid(Component component) {
    return component == Component::Proxy ? &kProxyMessageGuid : &kCoreMessageGuid;
}

void Register() {
    std::uint32_t expected = 0;
    if (!s_registerOnce.compare_exchange_strong(expected, 1)) return;

    auto* registration =
        static_cast<platform::TraceGuidRegistration*>(platform::HeapAlloc(sizeof(platform::TraceGuidRegistration)));
    if (!registration) return;
    registration->Guid = &kTraceGuid;
    registration->RegHandle = nullptr;

    s_control.LoggerHandle.store(0, std::memory_order_relaxed);
    s_control.EnableFlags.store(0, std::memory_order_relaxed);
    s_control.EnableLevel.store(0, std::memory_order_relaxed);
    s_control.RegistrationHandle = 0;
    // In place before the call: the service may enable the provider at once.
    g_control.store(&s_control, std::memory_order_release);

    // Without a controller nothing ever enables the provider; the result
    // changes nothing.
    platform::TraceRegisterGuids(ControlCallback, TraceProviderInfo.ControlGuid, registration, 1,
                                 &s_control.RegistrationHandle);
    platform::HeapFree(registration);
}

void Unregister() {
    TraceControl* c = g_control.exchange(nullptr, std::memory_order_acq_rel);
    if (!c) return;
    platform::TraceUnregisterGuids(c->RegistrationHandle);
}

std::uint32_t ControlCallback(std::uint32_t requestCode, void*, std::uint32_t* bufferSize, void* buffer) {
    if (bufferSize) *bufferSize = 0;
    switch (requestCode) {
    case platform::WMI_ENABLE_EVENTS:
        if (TraceControl* c = g_control.load(std::memory_order_acquire)) {
            const std::uint64_t logger = platform::TraceLoggerHandle(buffer);
            c->LoggerHandle.store(logger, std::memory_order_relaxed);
            c->EnableLevel.store(platform::TraceEnableLevel(logger), std::memory_order_relaxed);
            c->EnableFlags.store(platform::TraceEnableFlags(logger), std::memory_order_relaxed);
        }
        return platform::TRACE_ERROR_SUCCESS;
    case platform::WMI_DISABLE_EVENTS:
        if (TraceControl* c = g_control.load(std::memory_order_acquire)) {
            c->LoggerHandle.store(0, std::memory_order_relaxed);
            c->EnableFlags.store(0, std::memory_order_relaxed);
            c->EnableLevel.store(0, std::memory_order_relaxed);
        }
        return platform::TRACE_ERROR_SUCCESS;
    default: return platform::TRACE_ERROR_INVALID_PARAMETER;
    }
}

}  // namespace orvan::trace
