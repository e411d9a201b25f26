// Calls into the host engine: information requests, the write step, the
// window lookup of the access gate and its access request.
#include "host_calls.h"

#include "driver/trace/core_points.h"
#include "driver/trace/trace.h"
#include "driver_state.h"

namespace orvan {

std::int32_t HostInformation(HostObject* host, unsigned procedure, std::uint32_t cls, void* buffer,
                             std::uint16_t length) {
    // Procedure is not range-checked here, so it must be an index the host's array really has (6
    // or 7).
    if (!host || !host->Procedures || !host->Procedures[procedure]) return HOST_STATUS_NO_PROCEDURES;
    HostRequest request{};
    request.Class = cls;
    request.Buffer = buffer;
    request.BufferLength = length;
    // The size passed is that of the request record, 12 bytes with 32-bit addresses; the length of
    // the caller's buffer travels in BufferLength.
    std::uint16_t size = sizeof(HostRequest);
    return host->Procedures[procedure](host->Handle, &request, &size);
}

std::int32_t WritePacket(const std::uint8_t* packet, std::uint16_t length, std::uint32_t more) {
    const HostValues& host = Driver().Host;
    // The segment lives on this stack frame and borrows the packet, so both are good for the
    // duration of the host's call only.
    const Segment segment{length, packet};
    // Without a write procedure the packet is reported as refused (1016), a non-zero result that a
    // caller cannot mistake for a sent packet.
    std::int32_t result = host.VirtualWrite ? host.VirtualWrite(host.WriteContext, host.Channel, &segment, 1, more)
                                            : HOST_STATUS_WRITE_REFUSED;
    trace::Point(trace::Component::Core, trace_core::WRITE_RESULT, trace::Class::Info,
                 static_cast<std::uint32_t>(result));
    return result;
}

std::int32_t SendStatus(const SendOutcome& outcome) {
    switch (outcome.Result) {
    case SendResult::Sent: return HOST_STATUS_OK;
    case SendResult::NothingQueued: return HOST_STATUS_NOTHING_QUEUED;
    case SendResult::WriteFailed: return outcome.WriteStatus;
    }
    return HOST_STATUS_OK;
}

// The host's Switch picks the method: 0 reads one window through an address and ignores the
// argument, anything else looks the argument up in the table.
std::uint32_t TranslateWindowHandle(std::uint32_t window) {
    const HostValues& host = Driver().Host;
    // Zeroed because the query's status is not checked: if the host leaves the buffer untouched,
    // Switch is 0 and WindowAddress null, and the result is 0.
    WindowQuery answer{};
    auto* ctx = static_cast<DriverContext*>(host.FirstHookContext.load());
    HostInformation(ctx ? ctx->Host : nullptr, HOST_PROC_QUERY_INFO, INFO_CLASS_WINDOW, &answer, sizeof answer);
    if (answer.Switch == 0) return answer.WindowAddress ? *answer.WindowAddress : 0;
    if (window == 0) return 0;
    void* const* table = host.SrccTable;
    auto find = table ? reinterpret_cast<FindWindowProc>(table[SRCC_SLOT_FIND_WINDOW]) : nullptr;
    if (!find) return 0;
    void* record = nullptr;
    // The procedure's status is ignored as well; a record still null afterwards means no local
    // window.
    find(window, &record);
    return record ? static_cast<const WindowRecord*>(record)->LocalWindow : 0;
}

void AskHostForAccess() {
    const HostValues& host = Driver().Host;
    // The host may answer from inside this callback, so whatever its decision applies to must
    // already be in place.
    if (host.AccessRequestCallback) host.AccessRequestCallback(host.AccessRequestContext, ACCESS_REQUEST_CODE);
}

}  // namespace orvan
