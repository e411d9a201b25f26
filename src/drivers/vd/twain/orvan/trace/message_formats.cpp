/*
 * Holds the fixed table that ties a trace event's component and number to its class, text and
 * argument kinds, and answers lookups in it. Numbers start again at 10 for each component, so a
 * row is found by the pair and not by the number alone. The table is constant and nothing here
 * changes it, so lookups need no setup and no lock, and the pointers handed out stay valid for the
 * life of the program. Two small functions turn the enums into lower-case words.
 */
#include "message_formats.h"

#include "../core/trace_points.h"
#include "../proxy/trace_points.h"

namespace orvan::trace {

namespace {
using K = ArgKind;
namespace tc = trace_core;
namespace tpx = trace_proxy;

// The columns are source, number, class, text, argument count and argument kinds. The count, the
// kinds and the conversions in the text have to agree in number and order:
// OPEN_CHANNEL_QUERY_FAILED has %s and then %d, so its count is 2 and its kinds are String, then
// U32. The compiler does not compare them, so a change to one must be carried to the others by
// hand. A text without conversions takes 0 and an empty list.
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

    // ---- proxy management (Component::Proxy, 10..46)
    {Component::Proxy, tpx::BACK_TO_QUEUE_NULL_PAYLOAD, Class::Info, "QueueTwainPayloadBackToOutgoingQueue: no payload", 0, {}},
    {Component::Proxy, tpx::BACK_TO_QUEUE_ENTRY, Class::EntryExit, "QueueTwainPayloadBackToOutgoingQueue: entry", 0, {}},
    {Component::Proxy, tpx::BACK_TO_QUEUE_HEADER_SIZE, Class::Info, "QueueTwainPayloadBackToOutgoingQueue: packet header of %u bytes", 1, {K::U32}},
    {Component::Proxy, tpx::BACK_TO_QUEUE_NO_PACKET, Class::Error, "QueueTwainPayloadBackToOutgoingQueue: no memory for the packet", 0, {}},
    {Component::Proxy, tpx::BACK_TO_QUEUE_PACKET, Class::Info, "QueueTwainPayloadBackToOutgoingQueue: packet payload %u, length %u", 2, {K::U32, K::U32}},
    {Component::Proxy, tpx::BACK_TO_QUEUE_SUCCESS, Class::EntryExit, "QueueTwainPayloadBackToOutgoingQueue: queued", 0, {}},
    {Component::Proxy, tpx::ROUTE_ENTRY, Class::EntryExit, "SendRequestToProxyApp: entry", 0, {}},
    {Component::Proxy, tpx::ROUTE_OPENDSM, Class::Info, "SendRequestToProxyApp: MSG_OPENDSM handled", 0, {}},
    {Component::Proxy, tpx::ROUTE_CLOSEDSM, Class::Info, "SendRequestToProxyApp: MSG_CLOSEDSM handled", 0, {}},
    {Component::Proxy, tpx::ROUTE_CACHED, Class::Info, "SendRequestToProxyApp: request held for the access decision", 0, {}},
    {Component::Proxy, tpx::ROUTE_DROPPED, Class::Error, "SendRequestToProxyApp: request could not be held, refused", 0, {}},
    {Component::Proxy, tpx::OPEN_PROCESSING, Class::Info, "Initial_OPENDSM: processing MSG_OPENDSM", 0, {}},
    {Component::Proxy, tpx::OPEN_CREATING, Class::Info, "Initial_OPENDSM: creating a proxy for subchannel 0x%x", 1, {K::U32}},
    {Component::Proxy, tpx::OPEN_ALLOC_FAILED, Class::Error, "Initial_OPENDSM: no memory for the record", 0, {}},
    {Component::Proxy, tpx::OPEN_PIPE_FAILED, Class::Error, "Initial_OPENDSM: pipe channel creation failed", 0, {}},
    {Component::Proxy, tpx::OPEN_LAUNCH_FAILED, Class::Error, "Initial_OPENDSM: proxy process creation failed", 0, {}},
    {Component::Proxy, tpx::OPEN_CREATED, Class::Info, "Initial_OPENDSM: proxy started for subchannel 0x%x", 1, {K::U32}},
    {Component::Proxy, tpx::CLOSE_PROCESSING, Class::EntryExit, "Final_CLOSEDSM: processing MSG_CLOSEDSM", 0, {}},
    {Component::Proxy, tpx::CLOSE_NOT_FOUND, Class::Info, "Final_CLOSEDSM: no proxy, answered in its place", 0, {}},
    {Component::Proxy, tpx::CLOSE_FORWARDING, Class::Info, "Final_CLOSEDSM: forwarding to the proxy", 0, {}},
    {Component::Proxy, tpx::PAYLOAD_ENTRY, Class::EntryExit, "SendPayloadToProxyApp: entry", 0, {}},
    {Component::Proxy, tpx::PAYLOAD_ALLOC_FAILED, Class::Error, "SendPayloadToProxyApp: no memory to hold the message", 0, {}},
    {Component::Proxy, tpx::PAYLOAD_FIRST_HELD, Class::Info, "SendPayloadToProxyApp: first message held (type 0x%x)", 1, {K::U32}},
    {Component::Proxy, tpx::PAYLOAD_HELD, Class::Info, "SendPayloadToProxyApp: message held behind others", 0, {}},
    {Component::Proxy, tpx::STOP_ENTRY, Class::EntryExit, "PaComStop: entry", 0, {}},
    {Component::Proxy, tpx::STOP_TERMINATING, Class::Info, "PaComStop: terminating the proxy of channel %08X", 1, {K::U32}},
    {Component::Proxy, tpx::STOP_EXIT, Class::EntryExit, "PaComStop: exit", 0, {}},
    {Component::Proxy, tpx::RELEASE_REFUSED, Class::Error, "ReleaseCachedCommand: access refused, answered as cancelled", 0, {}},
    {Component::Proxy, tpx::RELEASE_GRANTED, Class::Info, "ReleaseCachedCommand: access granted", 0, {}},
    {Component::Proxy, tpx::RELEASE_FORWARDED, Class::Info, "ReleaseCachedCommand: forwarded to the proxy", 0, {}},
    {Component::Proxy, tpx::RELEASE_NO_PROXY, Class::Error, "ReleaseCachedCommand: no proxy, answered in its place", 0, {}},
    {Component::Proxy, tpx::REGISTER_ENTRY, Class::EntryExit, "RegisterProxyApp: entry (subchannel 0x%x)", 1, {K::U32}},
    {Component::Proxy, tpx::REGISTER_COMPARE, Class::Info, "RegisterProxyApp: compare with subchannel 0x%x", 1, {K::U32}},
    {Component::Proxy, tpx::REGISTER_DONE, Class::Info, "RegisterProxyApp: registered", 0, {}},
    {Component::Proxy, tpx::REGISTER_FAILED, Class::Error, "RegisterProxyApp: refused", 0, {}},
    {Component::Proxy, tpx::CAPABILITY_ENTRY, Class::EntryExit, "SendCapabilityToProxyApp: subchannel 0x%x", 1, {K::U32}},
    {Component::Proxy, tpx::CAPABILITY_NO_MEMORY, Class::Error, "SendCapabilityToProxyApp: no memory (subchannel 0x%x)", 1, {K::U32}},
};
}  // namespace

// Scans from the top and returns the first row where component and number both match, so a second
// row with the same pair would never be reached. For Proxy and 10, the core rows are passed over
// because of their component, though one of them is numbered 10 too, and the first proxy row is
// the answer.
const MessageFormat* FindMessageFormat(Component component, std::uint16_t number) {
    // The loop variable has to stay a reference: the address returned is that of the table's own
    // row, while a copy would be gone after the loop.
    for (const MessageFormat& f : kFormats)
        if (f.Source == component && f.Number == number) return &f;
    // A pair that is not listed, such as number 9 of either component, ends here, so the result
    // must be tested for null before a field is read.
    return nullptr;
}

// Gives access to the whole table: the result points at the first row and count receives the
// number of rows. That number comes from the size of the array, so a new row is counted without a
// second edit. count is written untested and must not be null.
const MessageFormat* MessageFormats(std::size_t* count) {
    *count = sizeof kFormats / sizeof kFormats[0];
    return kFormats;
}

// Only Proxy is tested, so a further component would read as core until it gets a case here. The
// result is a literal that nobody frees.
const char* ComponentName(Component component) { return component == Component::Proxy ? "proxy" : "core"; }

// Error and Info are tested in turn and whatever remains reads entryexit, so a new class needs its
// own test before that last branch.
const char* ClassName(Class cls) {
    return cls == Class::Error ? "error" : cls == Class::Info ? "info" : "entryexit";
}

}  // namespace orvan::trace
