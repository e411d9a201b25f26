// Names shared by the provider, its trace points and the tools that decode
// the events. Portable and free of any state.
#pragma once

#include <cstdint>

namespace orvan::trace {

// In-memory layout of a Windows GUID.
struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The n-th name of the provider's flag list is 1 << n.
enum Flag : std::uint32_t {
    TRZ_ERROR = 0x1,
    TRZ_INFO = 0x2,
    TRZ_PRIVATE = 0x4,
    TRZ_ENTRYEXIT = 0x8,
    TRZ_PROFILE = 0x10,
    TRZ_UNITTEST = 0x20,
    TRZ_WARNING = 0x40,
    TRZ_FAILURE = 0x80,
    TRZ_STARTEND = 0x100,
    TRZ_LOADUNLOAD = 0x200,
    TRZ_NOISE = 0x400,
    TRZ_METRICS = 0x800,
};

enum class Component : std::uint8_t { Core = 0, Proxy = 1 };
enum class Class : std::uint8_t { Error, Info, EntryExit };

// The flag a class tests and the least enable level that writes it.
constexpr std::uint32_t ClassFlag(Class cls) {
    return cls == Class::Error ? TRZ_ERROR : cls == Class::Info ? TRZ_INFO : TRZ_ENTRYEXIT;
}
constexpr std::uint8_t ClassLevel(Class cls) { return cls == Class::EntryExit ? 12 : 9; }

}  // namespace orvan::trace
