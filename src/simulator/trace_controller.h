// The tracing service of a host program: it offers the driver the calls of
// posix/trace_service.h, enables and disables the driver's provider as a
// trace controller does (through the provider's control callback), and hands
// each event the driver writes to a sink, copied out.
//
// One service per process, as the system's tracing service is one; these
// functions all act on it. A POSIX driver finds the service by itself. A
// win32 driver calls the system's classic ETW functions (wine's are stubs),
// so it reaches this service only when a test routes the driver's imports
// to TraceServiceCalls() (tests/support/etw_capture.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/trace/trace_types.h"

struct OrvanTraceService;

namespace orvan::host {

// One event as the driver wrote it.
struct CapturedEvent {
    std::uint64_t Logger = 0;
    std::vector<std::uint8_t> Record;             // header and MOF fields: Size bytes
    trace::Guid MessageGuid{};                    // what the header's GuidPtr addressed
    std::vector<std::vector<std::uint8_t>> Data;  // the data of each MOF field, field 0 first

    std::uint16_t Number() const;  // from MOF field 0; 0 if it has none
    // The arguments (MOF fields 1 on) as 32-bit values or strings.
    std::size_t ArgCount() const { return Data.empty() ? 0 : Data.size() - 1; }
    std::uint32_t U32(std::size_t arg) const;   // 0 unless 4 bytes
    std::string String(std::size_t arg) const;  // up to its NUL
};

using TraceSink = std::function<void(const CapturedEvent&)>;

// Whether a driver loaded in this process finds the service by itself:
// true on POSIX, false on win32.
bool TraceControllerAvailable();
// The service's calls, for a test that routes a win32 driver's ETW imports
// to them.
const OrvanTraceService* TraceServiceCalls();

// Enables the provider with these flags and level: at once if it is
// registered (the answer is its control callback's), else as soon as it
// registers (0).
std::uint32_t TraceEnable(std::uint32_t flags, std::uint8_t level);
// Disables it; the control callback's answer, or 0 if it is not registered.
std::uint32_t TraceDisable();
// Passes any request code to a registered provider's control callback;
// 0xFFFFFFFF when none is registered.
std::uint32_t TraceSendRequest(std::uint32_t requestCode);

bool TraceProviderRegistered();
// Registrations seen since the program started.
std::uint32_t TraceRegistrationCount();

// Receives each event from now on, on the thread that writes it; an empty
// sink drops them. The sink must not call SetTraceSink.
void SetTraceSink(TraceSink sink);

// The event's line through the driver's message-format table.
std::string DecodeEvent(const CapturedEvent& event);

}  // namespace orvan::host
