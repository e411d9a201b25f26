// ETW capture for win32 tests: what a module really hands the system's
// classic tracing calls.
//
// EtwCaptureInstall(module, service) rewrites the module's own import
// address table in memory: its ADVAPI32 entries for RegisterTraceGuidsA,
// UnregisterTraceGuids, GetTraceLoggerHandle, GetTraceEnableLevel,
// GetTraceEnableFlags and TraceEvent then lead to this capture, and nothing
// in the module itself changes. Use it on the loaded orvan.dll after
// LoadLibraryA and before DriverOpen (the provider registers at DriverOpen),
// or on the test program itself when it links the driver's code statically.
// A module that is unloaded and loaded again must be installed again.
//
// The capture records every call with its arguments, copied during the call,
// and plays the tracing service:
// - the registration, unregistration and TraceEvent calls go on to service
//   (host/trace_controller.h's TraceServiceCalls(): the same in-process
//   service that the POSIX driver finds on its own), which enables and
//   disables the provider through its control callback as the system does:
//   WMI_ENABLE_EVENTS with a WNODE_HEADER whose HistoricalContext is the
//   logger handle, WMI_DISABLE_EVENTS later. The capture hands the service a
//   plain callback that calls the module's WINAPI one and records its answer.
//   With no service, registration answers 0 with a handle of its own, no
//   callback comes, and TraceEvent answers 0;
// - the enable queries are answered as Windows answers them: the logger
//   handle from offset 8 of the request's WNODE_HEADER (0xFFFFFFFF without
//   one), level and flags from that handle's enable context
//   (platform/trace_enable_context.h).
//
// A typical test: install with TraceServiceCalls(), host::TraceEnable(flags,
// level), DriverOpen, work, then EtwCaptureTake() and look at the calls.
// One capture per process; every function is safe on any thread.
#pragma once

#if defined(_WIN32)

#include <cstdint>
#include <string>
#include <vector>

#include "driver/trace/trace_types.h"

struct OrvanTraceService;

namespace orvan::test {

// Every record carries Seq, its place among all the calls recorded.

// RegisterTraceGuidsA's arguments, and what came back.
struct EtwRegisterCall {
    std::uint32_t Seq = 0;
    const void* Callback = nullptr;  // the module's WINAPI control callback
    const void* Context = nullptr;
    trace::Guid ControlGuid{};
    std::uint32_t GuidCount = 0;
    std::vector<trace::Guid> TraceGuids;       // each registration's GUID
    std::vector<const void*> TraceRegHandles;  // each registration's RegHandle as passed
    bool MofImagePathGiven = false;
    bool MofResourceNameGiven = false;
    bool HandlePointerGiven = false;
    std::uint64_t Handle = 0;  // written to the registration handle
    std::uint32_t Result = 0;
};

// One call of the module's control callback, made by the service.
struct EtwControlCall {
    std::uint32_t Seq = 0;
    std::uint32_t RequestCode = 0;
    const void* Buffer = nullptr;
    std::uint32_t BufferSizeAfter = 0;  // what the callback left in the size
    std::uint32_t Result = 0;
};

// One TraceEvent call.
struct EtwEvent {
    std::uint32_t Seq = 0;
    std::uint64_t Logger = 0;
    std::vector<std::uint8_t> Record;             // the header's Size bytes (at least 48, at most 192)
    std::uint64_t GuidPtr = 0;                    // as the header holds it
    trace::Guid Guid{};                           // what GuidPtr addressed
    std::vector<std::vector<std::uint8_t>> Data;  // what each MOF field addressed, field 0 first
    std::uint32_t Result = 0;

    std::uint16_t Size() const;
    std::uint16_t Number() const;  // from MOF field 0; 0 if it is not 2 bytes
    std::uint64_t MofPtr(std::size_t field) const;
    std::uint32_t MofLength(std::size_t field) const;
};

struct EtwUnregisterCall {
    std::uint32_t Seq = 0;
    std::uint64_t Handle = 0;
};

struct EtwCalls {
    std::vector<EtwRegisterCall> Registers;
    std::vector<EtwUnregisterCall> Unregisters;
    std::vector<const void*> LoggerHandleBuffers;
    std::vector<std::uint64_t> LevelQueries, FlagQueries;  // the handles passed
    std::vector<EtwControlCall> Controls;
    std::vector<EtwEvent> Events;
};

// Patches the module's imports (see above); false with the reason when one
// of the six is not found or cannot be written. Installing again (another
// module, or the same one) replaces the service; the records stay.
bool EtwCaptureInstall(void* module, const OrvanTraceService* service, std::string* error);
// The test program's own module, for a program that links the driver's code.
void* EtwCaptureProgramModule();
// The calls since the last take, and forgets them.
EtwCalls EtwCaptureTake();

}  // namespace orvan::test

#endif
