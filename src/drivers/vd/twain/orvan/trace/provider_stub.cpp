// Placeholder until the provider lands: tracing stays off.
#include "trace.h"

namespace orvan::trace {
std::atomic<TraceControl*> g_control{nullptr};
namespace {
const Guid kGuid{};
}
std::uint32_t WriteTraceMessage(std::uint64_t, const Guid*, std::uint16_t, const Arg*) { return 0; }
const Guid* MessageGuid(Component) { return &kGuid; }
void WriteString(std::uint64_t, Component, std::uint16_t, const char*, const std::uint32_t*) {}
void Register() {}
void Unregister() {}
// Codes 4 and 5 are answered with 0 and every other code with 87. The size pointer may be null;
// when given, it receives 0 whichever code came in.
std::uint32_t ControlCallback(std::uint32_t code, void*, std::uint32_t* size, void*) {
    if (size) *size = 0;
    return code == 4 || code == 5 ? 0 : 87;
}
}  // namespace orvan::trace
