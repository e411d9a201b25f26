/*
 * Stands in for the host on both sides of the driver's interface. The constructor fills the
 * records through which the driver calls back, LoadDriver hands them over, and Open, Poll, Query
 * and the like call the driver's procedures, so they need a loaded driver. Packets to the driver
 * go through the arrival hook it registers by SetInfo; its answers come back through VirtualWrite,
 * which refuses, records or forwards them. writtenLock_ guards the packets, scripted results and
 * link figures. Callbacks without a handle find their engine through g_engine.
 */
#include "host_engine.h"

#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace orvan::host {

namespace {
// Library look-ups carry no context: the engine in use answers them.
HostEngine* g_engine = nullptr;
}  // namespace

// The records hold pointers to this object and its members, so the engine must stay at its address
// while a driver uses them. The engine built last is the one that g_engine names.
HostEngine::HostEngine(HostConfig config) : config_(std::move(config)) {
    g_engine = this;
    procedureArray_[HOST_PROC_QUERY_INFO] = QueryInfo;
    procedureArray_[HOST_PROC_SET_INFO] = SetInfo;
    hostObject_.Procedures = config_.noProcedures ? nullptr : procedureArray_;
    hostObject_.Handle = this;
    directory_.GetLibraryTable = GetLibraryTable;
    link_.Library = config_.noLibraryDirectory ? nullptr : &directory_;
    srccTable_.assign(64, nullptr);
    srccTable_[SRCC_SLOT_FIND_WINDOW] = reinterpret_cast<void*>(FindWindow);
    open_.Host = &hostObject_;
    open_.AccessRequestCallback = AccessRequest;
    open_.AccessRequestContext = 0x5A5A;
}

// The driver is unloaded first, while g_engine still answers its look-ups. The pointer is cleared
// only if it is this engine's, so that the end of an older engine does not cut off a newer one.
HostEngine::~HostEngine() {
    UnloadDriver();
    if (g_engine == this) g_engine = nullptr;
}

std::string HostEngine::DefaultDriverPath() { return ProgramFolder() + DriverFileName(); }

bool HostEngine::LoadDriver(const std::string& path, std::string* error) {
    if (!library_.Open(path, error)) return false;
    auto load = reinterpret_cast<LoadProc>(library_.Symbol("Load"));
    if (!load) {
        // The library is closed again on this path, so a failed load leaves nothing open.
        if (error) *error = "the driver has no export Load";
        library_.Close();
        return false;
    }
    // Set again here because config() lets a caller change both switches after construction; a
    // change after Load has no effect on these pointers.
    hostObject_.Procedures = config_.noProcedures ? nullptr : procedureArray_;
    link_.Library = config_.noLibraryDirectory ? nullptr : &directory_;
    load(&link_);
    return true;
}

void HostEngine::UnloadDriver() {
    if (!library_.IsOpen()) return;
    // Unload has to run before the library closes, since its code lies in that library.
    if (link_.Procedures && link_.Procedures->Unload) link_.Procedures->Unload(0, &link_);
    library_.Close();
}

std::int32_t HostEngine::Open() {
    // Cleared so that openSizeWord() tells what this call left, not an earlier one.
    openSizeWord_ = 0;
    return link_.Procedures->DriverOpen(&ctx_, &open_, &openSizeWord_);
}

std::int32_t HostEngine::Close() { return link_.Procedures->DriverClose(&ctx_, nullptr, nullptr); }

std::int32_t HostEngine::Poll() { return link_.Procedures->DriverPoll(&ctx_, nullptr, nullptr); }

// The length works both ways: the buffer's size going in, and whatever the driver left in the
// request coming out, also when the call fails.
std::int32_t HostEngine::Info(std::uint8_t* buffer, std::uint16_t* length, std::uint16_t* sizeWord) {
    InfoRequest request{};
    request.Buffer = buffer;
    request.Length = *length;
    std::uint16_t size = 0;
    std::int32_t r = link_.Procedures->DriverInfo(&ctx_, &request, &size);
    *length = request.Length;
    if (sizeWord) *sizeWord = size;
    return r;
}

std::int32_t HostEngine::Query(std::uint32_t cls, void* buffer, std::uint32_t length, std::uint32_t* returned,
                               std::uint16_t sizeWord) {
    QueryRequest request{};
    request.Class = cls;
    request.Buffer = buffer;
    request.BufferLength = length;
    // A preset that shows whether the driver wrote the field: a caller that gets 0xFFFFFFFF back
    // knows it was left alone, which 0 would not tell.
    request.BytesReturned = 0xFFFFFFFF;
    std::int32_t r = link_.Procedures->DriverQueryInformation(&ctx_, &request, &sizeWord);
    if (returned) *returned = request.BytesReturned;
    return r;
}

std::int32_t HostEngine::Set(std::uint32_t cls, const void* buffer, std::uint32_t length, std::uint16_t sizeWord) {
    SetRequest request{};
    request.Class = cls;
    // The record's pointer is not const; the cast only makes the types fit.
    request.Buffer = const_cast<void*>(buffer);
    request.BufferLength = length;
    return link_.Procedures->DriverSetInformation(&ctx_, &request, &sizeWord);
}

std::int32_t HostEngine::Decide(std::uint32_t access) { return Set(INFO_CLASS_ACCESS_DECISION, &access, 4); }

// The length travels in 16 bits, so a packet must not exceed 65535 bytes.
void HostEngine::Deliver(const std::vector<std::uint8_t>& packet, void* context) {
    Deliver(packet.data(), static_cast<std::uint16_t>(packet.size()), context);
}

void HostEngine::Deliver(const std::uint8_t* packet, std::uint16_t length, void* context) {
    // The driver must have registered its hook before this, see hookRegistered(). A null context
    // means the one given at registration.
    hook_.ArrivalHook(context ? context : hook_.Context, 0, packet, length);
}

// Swapping empties the record and takes it in one step under the lock, so no packet is lost or
// returned twice.
std::vector<WrittenPacket> HostEngine::TakeWritten() {
    std::lock_guard<std::mutex> g(writtenLock_);
    std::vector<WrittenPacket> out;
    out.swap(written_);
    return out;
}

std::size_t HostEngine::WrittenCount() {
    std::lock_guard<std::mutex> g(writtenLock_);
    return written_.size();
}

void HostEngine::ScriptWriteResults(std::deque<std::int32_t> results) {
    std::lock_guard<std::mutex> g(writtenLock_);
    writeResults_ = std::move(results);
}

std::int32_t HostEngine::StatusOf(std::uint32_t cls) const {
    auto it = config_.classStatus.find(cls);
    return it == config_.classStatus.end() ? 0 : it->second;
}

std::int32_t ORVAN_CDECL HostEngine::QueryInfo(void* handle, HostRequest* request, std::uint16_t*) {
    auto* self = static_cast<HostEngine*>(handle);
    std::int32_t status = self->StatusOf(request->Class);
    // A status set in the configuration wins over the answer, and the request's buffer then stays
    // untouched.
    if (status != 0) return status;
    switch (request->Class) {
    case INFO_CLASS_VIRTUAL_CHANNEL_NAME: {
        auto* q = static_cast<ChannelNameQuery*>(request->Buffer);
        // The name must match to the last character, trailing space included.
        if (!q->Name || std::strcmp(q->Name, "QELTWN ") != 0) return HOST_STATUS_BAD_INFO_REQUEST;
        q->Channel = self->config_.channel;
        return 0;
    }
    case INFO_CLASS_WINDOW: {
        auto* w = static_cast<WindowQuery*>(request->Buffer);
        w->Switch = self->config_.windowSwitch;
        // The driver gets the address, not the value, so a later change through config() shows
        // there too.
        w->WindowAddress = &self->config_.sharedWindow;
        return 0;
    }
    default: return 0;
    }
}

std::int32_t ORVAN_CDECL HostEngine::SetInfo(void* handle, HostRequest* request, std::uint16_t*) {
    auto* self = static_cast<HostEngine*>(handle);
    std::int32_t status = self->StatusOf(request->Class);
    if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK) {
        auto* h = static_cast<ChannelHookSet*>(request->Buffer);
        // The hook is noted before the status is looked at. After a configured failure
        // hookRegistered() is thus true, while the driver has received no write procedure.
        self->hook_.Channel = h->Channel;
        self->hook_.Context = h->Context;
        self->hook_.ArrivalHook = h->ArrivalHook;
        if (status != 0) return status;
        // These fields are the answer to the driver, written into its own record; hook_ keeps a
        // copy for hookSet().
        h->WriteContext = self;
        h->LargestPacket = self->config_.largestPacket;
        h->VirtualWrite = VirtualWrite;
        self->hook_.WriteContext = self;
        self->hook_.LargestPacket = h->LargestPacket;
        self->hook_.VirtualWrite = VirtualWrite;
    }
    return status;
}

// The order of the tests matters: a scripted result is used up first, and a non-zero one ends the
// write before it costs link capacity or enters the statistics. The lock is held throughout, also
// during Receive, so a receiver must not call back into methods that take it, such as linkStats().
std::int32_t ORVAN_CDECL HostEngine::VirtualWrite(void* writeContext, std::uint32_t channel, const Segment* segments,
                                                  std::uint32_t count, std::uint32_t more) {
    auto* self = static_cast<HostEngine*>(writeContext);
    std::lock_guard<std::mutex> g(self->writtenLock_);
    std::int32_t result = 0;
    if (!self->writeResults_.empty()) {
        result = self->writeResults_.front();
        self->writeResults_.pop_front();
    }
    if (result != 0) return result;
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < count; ++i) length += segments[i].ByteCount;
    if (!self->TakeLinkCapacity(length)) return HOST_STATUS_WRITE_REFUSED;
    self->linkStats_.bytes += length;
    self->linkStats_.packets++;
    // A packet in one piece is passed on without a copy; several segments are joined below, so the
    // receiver sees whole writes either way.
    if (self->receiver_ && count == 1) {
        self->receiver_->Receive(segments[0].Data, segments[0].ByteCount);
        return 0;
    }
    WrittenPacket p;
    p.channel = channel;
    p.more = more;
    p.bytes.reserve(length);
    for (std::uint32_t i = 0; i < count; ++i)
        p.bytes.insert(p.bytes.end(), segments[i].Data, segments[i].Data + segments[i].ByteCount);
    if (self->receiver_)
        self->receiver_->Receive(p.bytes.data(), length);
    else
        self->written_.push_back(std::move(p));
    return 0;
}

void HostEngine::ReceiveWith(PacketReceiver* receiver) {
    std::lock_guard<std::mutex> g(writtenLock_);
    receiver_ = receiver;
}

void HostEngine::LimitLink(std::uint64_t bitsPerSecond) {
    std::lock_guard<std::mutex> g(writtenLock_);
    // Bits per second become bytes per microsecond: 10 Mbit/s is 1.25, which gives a depth of 6250
    // bytes. At 1 Mbit/s the depth would be 625 and is raised to the largest packet.
    linkBytesPerMicro_ = static_cast<double>(bitsPerSecond) / 8e6;
    // A few milliseconds of the link, and never less than the largest
    // packet, so that every packet fits once the link has drained.
    linkDepth_ = linkBytesPerMicro_ * 5000;
    if (linkDepth_ < config_.largestPacket) linkDepth_ = config_.largestPacket;
    // The link starts full, so the first packets pass without waiting.
    linkCapacity_ = linkDepth_;
    linkRefilledAt_ = platform::MonotonicMicros();
    linkWaiting_ = 0;
}

// Capacity grows with the time since the last call, up to the depth, and each accepted packet is
// taken from it. The caller must hold writtenLock_.
bool HostEngine::TakeLinkCapacity(std::uint32_t bytes) {
    if (linkBytesPerMicro_ <= 0) return true;
    const std::uint64_t now = platform::MonotonicMicros();
    linkCapacity_ += static_cast<double>(now - linkRefilledAt_) * linkBytesPerMicro_;
    if (linkCapacity_ > linkDepth_) linkCapacity_ = linkDepth_;
    linkRefilledAt_ = now;
    // A packet larger than the full depth could never fit, so it is let through and drives the
    // capacity below zero; later packets wait until that is made up. A depth of 2048 less 3000
    // bytes leaves -952.
    if (linkCapacity_ < bytes && bytes <= linkDepth_) {
        linkWaiting_ = bytes;
        linkStats_.refused++;
        return false;
    }
    linkCapacity_ -= bytes;
    linkWaiting_ = 0;
    return true;
}

std::uint64_t HostEngine::MicrosUntilLinkFree() {
    std::lock_guard<std::mutex> g(writtenLock_);
    if (linkBytesPerMicro_ <= 0 || linkWaiting_ == 0) return 0;
    const double elapsed = static_cast<double>(platform::MonotonicMicros() - linkRefilledAt_);
    // Works out the refill without storing it. With 2000 bytes waiting, 750 available and 1.25
    // bytes per microsecond, 1250 are missing, which takes 1000 microseconds; the 1 added makes up
    // for the fraction the cast drops.
    const double missing = linkWaiting_ - (linkCapacity_ + elapsed * linkBytesPerMicro_);
    return missing <= 0 ? 0 : static_cast<std::uint64_t>(missing / linkBytesPerMicro_) + 1;
}

LinkStats HostEngine::linkStats() {
    std::lock_guard<std::mutex> g(writtenLock_);
    return linkStats_;
}

std::int32_t ORVAN_CDECL HostEngine::AccessRequest(std::uint32_t, std::uint32_t code) {
    HostEngine* self = g_engine;
    if (!self) return 0;
    // Counted and noted before the callback runs, so that the callback already sees this request
    // in the totals.
    self->accessRequests_++;
    self->accessCodes.push_back(code);
    if (self->onAccessRequest) self->onAccessRequest(*self, code);
    return 0;
}

std::int32_t ORVAN_CDECL HostEngine::GetLibraryTable(const char* name, std::uint32_t, void** table) {
    HostEngine* self = g_engine;
    if (!self || !table) return 1;
    // Noted before the name is judged, so TablesAsked() also shows names nobody knows; a null name
    // appears as an empty one, and its table stays null with status 0.
    self->tablesAsked_.push_back(name ? name : "");
    *table = nullptr;
    if (name && std::strcmp(name, "QELSRCC") == 0)
        *table = self->srccTable_.data();
    else if (name)
        *table = self;  // any non-empty table; the driver never calls into it
    return 0;
}

std::int32_t ORVAN_CDECL HostEngine::FindWindow(std::uint32_t window, void** record) {
    HostEngine* self = g_engine;
    if (!self || !record) return 1;
    auto it = self->config_.windows.find(window);
    // An unknown window is no error: the status is 0 and the caller's record pointer is left as it
    // was.
    if (it == self->config_.windows.end()) return 0;
    // One record serves all look-ups, so the next window found overwrites what an earlier pointer
    // shows.
    self->windowRecord_.LocalWindow = it->second;
    *record = &self->windowRecord_;
    return 0;
}

}  // namespace orvan::host
