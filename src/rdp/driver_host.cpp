/*
 * Carries one driver between its library and the connection. The constructor wires the host
 * records to this object, Load has the library fill link_, and Open calls DriverOpen; until that
 * succeeds Deliver, Poll and Decide make no driver call. In the other direction the driver comes
 * in through QueryInfo and SetInfo, and its hook request ties both paths together: arriving
 * packets go from Deliver to hook_, outgoing ones from VirtualWrite to writer_. Close has to come
 * before Unload, which drops the procedure table and then the library.
 */
#include "driver_host.h"

#include <cstring>
#include <mutex>

#include "channel_api.h"

namespace orvan::rdp {

namespace {

// The plug-in's one channel, as the driver numbers it.
constexpr std::uint16_t kChannelNumber = 1;

// Library look-ups carry no context. Server windows are mapped through the
// window query (every one to the client's window), so the table's window
// look-up finds none.
std::int32_t ORVAN_CDECL FindNoWindow(std::uint32_t, void** record) {
    if (record) *record = nullptr;
    return 0;
}

// Static, so a pointer handed out here outlives any one DriverHost. Slots other than the window
// look-up stay null.
void* g_srccTable[64] = {};

// Load, DriverOpen, DriverClose and Unload of every connection, one at a
// time, as a host engine makes them from its one thread; each connection's
// worker makes its own, so they would otherwise meet.
std::mutex g_lifecycle;

// The result is nonzero only when there is nowhere to put the answer. An unknown name still
// returns 0 and leaves *table null, so the pointer tells whether the table exists.
std::int32_t ORVAN_CDECL GetLibraryTable(const char* name, std::uint32_t, void** table) {
    if (!table) return 1;
    *table = nullptr;
    if (name && std::strcmp(name, "QELSRCC") == 0) {
        g_srccTable[SRCC_SLOT_FIND_WINDOW] = reinterpret_cast<void*>(FindNoWindow);
        *table = g_srccTable;
    }
    return 0;
}

}  // namespace

DriverHost::DriverHost(ChannelWriter& writer, std::uint32_t largestPacket, std::uint32_t accessContext,
                       AccessRequestProc onAccess)
    : writer_(writer), largestPacket_(largestPacket) {
    procedures_[HOST_PROC_QUERY_INFO] = QueryInfo;
    procedures_[HOST_PROC_SET_INFO] = SetInfo;
    hostObject_.Procedures = procedures_;
    // The callbacks are static and cast their first argument back to a DriverHost, so this object
    // must stay at its address for as long as the driver may call.
    hostObject_.Handle = this;
    directory_.GetLibraryTable = GetLibraryTable;
    link_.Library = &directory_;
    open_.Host = &hostObject_;
    open_.AccessRequestCallback = onAccess;
    open_.AccessRequestContext = accessContext;
}

DriverHost::~DriverHost() {
    Close();
    Unload();
}

bool DriverHost::Load(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> g(g_lifecycle);
    if (!library_.Open(path, error)) return false;
    auto load = reinterpret_cast<LoadProc>(library_.Symbol("Load"));
    // link_ has not been passed to the driver yet, so after a failed first Load its Procedures is
    // still null and Open answers HOST_STATUS_NO_PROCEDURES.
    if (!load) {
        *error = "the driver has no export Load";
        library_.Close();
        return false;
    }
    load(&link_);
    if (!link_.Procedures || link_.ProcedureCount < 8) {
        *error = "the driver's Load gave no procedure table";
        library_.Close();
        return false;
    }
    return true;
}

std::int32_t DriverHost::Open() {
    std::lock_guard<std::mutex> g(g_lifecycle);
    if (!link_.Procedures) return HOST_STATUS_NO_PROCEDURES;
    std::uint16_t size = 0;
    const std::int32_t status = link_.Procedures->DriverOpen(&ctx_, &open_, &size);
    // Any status but HOST_STATUS_OK leaves this false, and Close then skips DriverClose too.
    opened_ = status == HOST_STATUS_OK;
    return status;
}

void DriverHost::Deliver(const std::uint8_t* packet, std::uint16_t length) {
    // A packet that comes before the driver has set its hook, or after Close, is dropped without a
    // report.
    if (opened_ && hook_) hook_(hookContext_, 0, packet, length);
}

std::int32_t DriverHost::Poll() {
    if (!opened_) return HOST_STATUS_NO_PROCEDURES;
    return link_.Procedures->DriverPoll(&ctx_, nullptr, nullptr);
}

std::int32_t DriverHost::Decide(std::uint32_t access) {
    if (!opened_) return HOST_STATUS_NO_PROCEDURES;
    SetRequest request{};
    request.Class = INFO_CLASS_ACCESS_DECISION;
    // Points at this call's own parameter, so the value can be read only until
    // DriverSetInformation returns.
    request.Buffer = &access;
    request.BufferLength = sizeof access;
    std::uint16_t size = sizeof(SetRequest);
    return link_.Procedures->DriverSetInformation(&ctx_, &request, &size);
}

std::int32_t DriverHost::Close() {
    if (!opened_) return HOST_STATUS_OK;
    std::lock_guard<std::mutex> g(g_lifecycle);
    // Cleared before the call, whatever DriverClose returns, so a second Close, such as the
    // destructor's, does nothing and reports HOST_STATUS_OK.
    opened_ = false;
    return link_.Procedures->DriverClose(&ctx_, nullptr, nullptr);
}

void DriverHost::Unload() {
    std::lock_guard<std::mutex> g(g_lifecycle);
    // The driver's code must still be mapped here, hence library_.Close comes last. Nulling the
    // table afterwards keeps a repeated Unload from calling into a closed library.
    if (link_.Procedures && link_.Procedures->Unload) link_.Procedures->Unload(0, &link_);
    link_.Procedures = nullptr;
    library_.Close();
}

std::int32_t ORVAN_CDECL DriverHost::QueryInfo(void* handle, HostRequest* request, std::uint16_t*) {
    auto* self = static_cast<DriverHost*>(handle);
    if (!self || !request || !request->Buffer) return HOST_STATUS_BAD_INFO_REQUEST;
    switch (request->Class) {
    case INFO_CLASS_VIRTUAL_CHANNEL_NAME: {
        auto* q = static_cast<ChannelNameQuery*>(request->Buffer);
        if (!q->Name || std::strcmp(q->Name, CHANNEL_NAME) != 0) return HOST_STATUS_BAD_INFO_REQUEST;
        q->Channel = kChannelNumber;
        return HOST_STATUS_OK;
    }
    case INFO_CLASS_WINDOW: {
        auto* w = static_cast<WindowQuery*>(request->Buffer);
        // Switch 0: every server window maps to the one at WindowAddress.
        w->Switch = 0;
        // The driver gets the address, not the value, so a later SetClientWindow changes what it
        // finds there without another query.
        w->WindowAddress = &self->clientWindow_;
        return HOST_STATUS_OK;
    }
    // Classes not handled here succeed with the buffer untouched.
    default: return HOST_STATUS_OK;
    }
}

std::int32_t ORVAN_CDECL DriverHost::SetInfo(void* handle, HostRequest* request, std::uint16_t*) {
    auto* self = static_cast<DriverHost*>(handle);
    if (!self || !request || !request->Buffer) return HOST_STATUS_BAD_INFO_REQUEST;
    if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK) {
        auto* h = static_cast<ChannelHookSet*>(request->Buffer);
        // Refused before anything is stored, so a request for another channel leaves an earlier
        // hook in place.
        if (h->Channel != kChannelNumber) return HOST_STATUS_BAD_INFO_REQUEST;
        self->hook_ = h->ArrivalHook;
        self->hookContext_ = h->Context;
        // The request is filled in both ways: the hook and its context are taken from it, and the
        // write side goes back in it. VirtualWrite casts this context to find its host.
        h->WriteContext = self;
        h->LargestPacket = self->largestPacket_;
        h->VirtualWrite = VirtualWrite;
    }
    return HOST_STATUS_OK;
}

std::int32_t ORVAN_CDECL DriverHost::VirtualWrite(void* writeContext, std::uint32_t channel, const Segment* segments,
                                                  std::uint32_t count, std::uint32_t) {
    auto* self = static_cast<DriverHost*>(writeContext);
    if (!self || channel != kChannelNumber || !segments || count == 0) return HOST_STATUS_BAD_INFO_REQUEST;
    // The writer's status goes back unchanged, since HOST_STATUS_WRITE_REFUSED is what makes the
    // driver keep the packet.
    return self->writer_.WritePacket(segments, count);
}

}  // namespace orvan::rdp
