// Debug-text hooks. The product discards what it is given; test builds can
// install a capture to see which path a call took.
#pragma once

#include <cstdint>

namespace orvan {

#if defined(ORVAN_TEST_HOOKS)
void DebugText(const char* text);
void DebugTextValue(const char* format, std::uint32_t value);
using DebugTextSink = void (*)(const char* format, bool hasValue, std::uint32_t value);
void SetDebugTextSink(DebugTextSink sink);
#else
inline void DebugText(const char*) {}
inline void DebugTextValue(const char*, std::uint32_t) {}
#endif

}  // namespace orvan
