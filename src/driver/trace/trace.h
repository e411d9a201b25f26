// Trace points of the driver. A point tests its class against the enabled
// flags and level before it works out any argument; a disabled point costs
// four tests and no call.
#pragma once

#include <atomic>
#include <cstdint>

#include "trace_types.h"

namespace orvan::trace {

// One record for the process. The control callback writes it on the tracing
// service's thread; trace points read it on any thread.
struct TraceControl {
    std::atomic<std::uint64_t> LoggerHandle;
    std::atomic<std::uint32_t> EnableFlags;
    std::atomic<std::uint8_t> EnableLevel;
    // Written by registration and read by unregistration, both on the host's thread.
    std::uint64_t RegistrationHandle;
};

// The record while the provider is registered, else none.
extern std::atomic<TraceControl*> g_control;

inline bool Test(Class cls, std::uint64_t* logger) {
    TraceControl* c = g_control.load(std::memory_order_acquire);
    if (!c) return false;
    std::uint64_t h = c->LoggerHandle.load(std::memory_order_relaxed);
    if (h == 0) return false;
    if ((c->EnableFlags.load(std::memory_order_relaxed) & ClassFlag(cls)) == 0) return false;
    if (c->EnableLevel.load(std::memory_order_relaxed) < ClassLevel(cls)) return false;
    *logger = h;
    return true;
}

// An address as a trace point's 32-bit value: its low 32 bits on 64-bit builds.
inline std::uint32_t AddressValue(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// An argument described in place: address and length.
struct Arg {
    const void* Data;
    std::uint32_t Length;
};

// Writes one message event. args ends with an entry whose Data is none.
// 0xC0000001 when the arguments exceed 8192 bytes, 0xC0000017 when more than
// eight of them cannot be gathered into one block; else the service's answer.
std::uint32_t WriteTraceMessage(std::uint64_t logger, const Guid* messageGuid, std::uint16_t number, const Arg* args);
const Guid* MessageGuid(Component component);

// A string point's slow path: a missing string is written as "NULL".
void WriteString(std::uint64_t logger, Component component, std::uint16_t number, const char* s,
                 const std::uint32_t* value);

template <typename... V>
inline void Point(Component component, std::uint16_t number, Class cls, V... values) {
    static_assert(sizeof...(V) <= 3, "a trace point carries at most three values");
    std::uint64_t logger;
    if (!Test(cls, &logger)) return;
    const std::uint32_t v[sizeof...(V) + 1] = {static_cast<std::uint32_t>(values)..., 0};
    Arg args[sizeof...(V) + 1];
    for (unsigned i = 0; i < sizeof...(V); ++i) args[i] = Arg{&v[i], 4};
    args[sizeof...(V)] = Arg{nullptr, 0};
    WriteTraceMessage(logger, MessageGuid(component), number, args);
}

inline void PointString(Component component, std::uint16_t number, Class cls, const char* s) {
    std::uint64_t logger;
    if (!Test(cls, &logger)) return;
    WriteString(logger, component, number, s, nullptr);
}

inline void PointString(Component component, std::uint16_t number, Class cls, const char* s, std::uint32_t value) {
    std::uint64_t logger;
    if (!Test(cls, &logger)) return;
    WriteString(logger, component, number, s, &value);
}

// Provider registration, once per process; DriverOpen and DriverClose.
void Register();
void Unregister();

// The control callback, as the tracing service calls it.
std::uint32_t ControlCallback(std::uint32_t requestCode, void* context, std::uint32_t* bufferSize, void* buffer);

}  // namespace orvan::trace
