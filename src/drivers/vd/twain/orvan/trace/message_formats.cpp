#include "message_formats.h"

#include "../core/trace_points.h"

namespace orvan::trace {

namespace {
using K = ArgKind;
namespace tc = trace_core;

constexpr MessageFormat kFormats[] = {
    // ---- driver core (Component::Core, 10..25)
    {Component::Core, tc::OPEN_PROVIDER_REGISTERED, Class::Info, "DriverOpen: trace provider registered", 0, {}},
    {Component::Core, tc::OPEN_CHANNEL_QUERY, Class::Info, "DriverOpen: channel query (%s)", 1, {K::String}},
    {Component::Core, tc::OPEN_CHANNEL_QUERY_FAILED, Class::Error, "DriverOpen: channel query failed (%s, status %d)",
     2, {K::String, K::U32}},
    {Component::Core, tc::OPEN_HOOK_SET, Class::Info, "DriverOpen: hook set (channel %u, context 0x%x, status %d)", 3,
     {K::U32, K::U32, K::U32}},
    {Component::Core, tc::OPEN_HOOK_SET_FAILED, Class::Error, "DriverOpen: hook set failed (status %d)", 1, {K::U32}},
    {Component::Core, tc::OPEN_FLAGS_SET, Class::Info,
     "DriverOpen: channel flags set (channel %u, context 0x%x, status %d)", 3, {K::U32, K::U32, K::U32}},
    {Component::Core, tc::OPEN_FLAGS_SET_FAILED, Class::Error, "DriverOpen: channel flags set failed (status %d)", 1,
     {K::U32}},
    {Component::Core, tc::OPEN_DONE, Class::EntryExit, "DriverOpen: done", 0, {}},
    {Component::Core, tc::CLOSE_ENTRY, Class::EntryExit, "DriverClose: entry", 0, {}},
    {Component::Core, tc::INFO_ENTRY, Class::EntryExit, "DriverInfo: entry", 0, {}},
    {Component::Core, tc::QUERY_REFUSED, Class::Error, "DriverQueryInformation: request refused", 0, {}},
    {Component::Core, tc::SET_REFUSED, Class::Error, "DriverSetInformation: request refused", 0, {}},
    {Component::Core, tc::SET_NOTHING_CACHED, Class::Error, "DriverSetInformation: no request was waiting", 0, {}},
    {Component::Core, tc::HOOK_ENTRY, Class::EntryExit, "ArrivalHook: entry", 0, {}},
    {Component::Core, tc::HOOK_EXIT, Class::EntryExit, "ArrivalHook: exit", 0, {}},
    {Component::Core, tc::WRITE_RESULT, Class::Info, "WritePacket: VirtualWrite result %d", 1, {K::U32}},

    // ---- proxy management (Component::Proxy, 10..48)
    // Its 39 formats belong here, in message-number order, added together
    // with the trace points of proxy management.
};
}  // namespace

const MessageFormat* FindMessageFormat(Component component, std::uint16_t number) {
    for (const MessageFormat& f : kFormats)
        if (f.Source == component && f.Number == number) return &f;
    return nullptr;
}

const MessageFormat* MessageFormats(std::size_t* count) {
    *count = sizeof kFormats / sizeof kFormats[0];
    return kFormats;
}

const char* ComponentName(Component component) { return component == Component::Proxy ? "proxy" : "core"; }

const char* ClassName(Class cls) {
    return cls == Class::Error ? "error" : cls == Class::Info ? "info" : "entryexit";
}

}  // namespace orvan::trace
