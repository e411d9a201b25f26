// The test capture of the trace backend, shared by both backends.
#include "trace_backend.h"

namespace orvan::platform {

namespace detail {
std::atomic<const TraceCapture*> g_traceCapture{nullptr};
}

void SetTraceCapture(const TraceCapture* capture) { detail::g_traceCapture.store(capture, std::memory_order_release); }

}  // namespace orvan::platform
