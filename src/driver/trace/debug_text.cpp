/*
 * Passes debug texts to one process-wide callback, held in an atomic so it can be swapped while
 * other threads report; without one, texts are dropped.
 */
#include "debug_text.h"

#if defined(ORVAN_TEST_HOOKS)
#include <atomic>

namespace orvan {
namespace {
std::atomic<DebugTextSink> g_sink{nullptr};
}

void SetDebugTextSink(DebugTextSink sink) { g_sink.store(sink); }

void DebugText(const char* text) {
    if (auto s = g_sink.load()) s(text, false, 0);
}

void DebugTextValue(const char* format, std::uint32_t value) {
    if (auto s = g_sink.load()) s(format, true, value);
}
}  // namespace orvan
#endif
