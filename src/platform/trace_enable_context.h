// What a classic ETW logger handle carries: the enable context of the
// session that enabled a provider. Windows decodes the handle this way in
// GetTraceEnableLevel and GetTraceEnableFlags; the POSIX backend, the host's
// controller and the test capture use the same model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvan::platform {

#pragma pack(push, 1)
struct TraceEnableContext {
    std::uint16_t LoggerId;
    std::uint8_t Level;
    std::uint8_t InternalFlag;
    std::uint32_t EnableFlags;
};
#pragma pack(pop)
static_assert(sizeof(TraceEnableContext) == 8);
static_assert(offsetof(TraceEnableContext, Level) == 2);
static_assert(offsetof(TraceEnableContext, EnableFlags) == 4);

// What GetTraceLoggerHandle answers when it finds no logger (a 32-bit
// INVALID_HANDLE_VALUE).
inline constexpr std::uint64_t INVALID_LOGGER_HANDLE = 0xFFFFFFFF;

// Size of the WNODE_HEADER passed with an enable request, and where in it
// the logger handle (HistoricalContext) stands.
inline constexpr std::size_t WNODE_HEADER_SIZE = 48;
inline constexpr std::size_t WNODE_HISTORICAL_CONTEXT = 8;
inline constexpr std::size_t WNODE_GUID = 24;
inline constexpr std::size_t WNODE_FLAGS = 44;

inline std::uint64_t PackTraceEnableContext(const TraceEnableContext& c) {
    std::uint64_t h;
    std::memcpy(&h, &c, sizeof h);
    return h;
}

inline TraceEnableContext UnpackTraceEnableContext(std::uint64_t handle) {
    TraceEnableContext c;
    std::memcpy(&c, &handle, sizeof c);
    return c;
}

// Logger 0 is no logger; 0xFFFF is what an invalid handle holds.
inline bool TraceLoggerIdValid(std::uint64_t handle) {
    const std::uint16_t id = UnpackTraceEnableContext(handle).LoggerId;
    return id != 0 && id != 0xFFFF;
}

inline std::uint64_t ModelLoggerHandle(const void* wnodeHeader) {
    if (!wnodeHeader) return INVALID_LOGGER_HANDLE;
    std::uint64_t h;
    std::memcpy(&h, static_cast<const std::uint8_t*>(wnodeHeader) + WNODE_HISTORICAL_CONTEXT, sizeof h);
    return h;
}

inline std::uint8_t ModelEnableLevel(std::uint64_t handle) {
    return TraceLoggerIdValid(handle) ? UnpackTraceEnableContext(handle).Level : 0;
}

inline std::uint32_t ModelEnableFlags(std::uint64_t handle) {
    return TraceLoggerIdValid(handle) ? UnpackTraceEnableContext(handle).EnableFlags : 0;
}

}  // namespace orvan::platform
