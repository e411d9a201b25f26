/*
 * Runs the driver behind the simulator's engine and stands between the two, so that a benchmark
 * can choose where the driver's outgoing packets end up. Start puts a copy of the engine's host
 * object into the open parameters; SetInfo then swaps the write in the hook's answer, and packets
 * arrive in Write, which goes by writes_. That starts as Engine because the bind needs the
 * engine's own write. Requests go the other way, through Send and the engine's Deliver.
 */
#include "bench_host.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/byte_order.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::bench {

using namespace twain;

namespace {
host::HostConfig Config(std::uint32_t largestPacket) {
    host::HostConfig c;
    c.largestPacket = largestPacket;
    return c;
}
}  // namespace

// The clock is read on calls 1, 1025, 2049 and so on; the first reading sets the deadline. Past
// it, the calls in between still return false, so a waiting loop must stop at the first true.
bool Guard::Expired() {
    // The clock is read now and then only: a guarded loop may be a hot one.
    if (++calls_ % 1024 != 1) return false;
    const std::uint64_t now = platform::MonotonicMicros();
    if (until_ == 0) until_ = now + 60u * 1000 * 1000;
    return now > until_;
}

BenchHost::BenchHost(std::uint32_t largestPacket) : engine_(Config(largestPacket)) {}

BenchHost::~BenchHost() {
    // Close runs only after an Open that succeeded, and before the unload.
    if (open_) engine_.Close();
    engine_.UnloadDriver();
}

bool BenchHost::Start(std::string* error) {
    if (!engine_.LoadDriver(host::HostEngine::DefaultDriverPath(), error)) return false;
    // Our host object in front of the engine's: every request goes on to the
    // engine, and the hook's answer gets our write in place of the engine's.
    engineHost_ = engine_.openParams().Host;
    host_ = *engineHost_;
    procedures_[HOST_PROC_QUERY_INFO] = QueryInfo;
    procedures_[HOST_PROC_SET_INFO] = SetInfo;
    host_.Procedures = procedures_;
    host_.Handle = this;
    // In place before Open, since the hook is registered during it: engineWrite_ is checked right
    // after.
    engine_.openParams().Host = &host_;
    if (engine_.Open() != HOST_STATUS_OK) {
        *error = "DriverOpen failed";
        return false;
    }
    // Set before the later checks, so that the destructor closes the driver when one of them
    // fails.
    open_ = true;
    if (!engineWrite_) {
        *error = "the driver registered no arrival hook";
        return false;
    }
    host::ServerChannel server(engine_);
    host::Capabilities offered;
    if (!server.Bind(host::Capabilities{}, &offered)) {
        *error = "no bind response";
        return false;
    }
    return true;
}

void BenchHost::WriteTo(Writes writes, Sink* sink) {
    writes_ = writes;
    sink_ = sink;
}

void BenchHost::Send(const host::Bytes& request) {
    for (const host::Bytes& p : host::CutIntoPackets(request, 2018)) engine_.Deliver(p);
}

bool BenchHost::OpenSession(std::uint32_t sub, std::uint32_t seq, Sink& sink) {
    host::Bytes window(4, 0);
    WriteTo(Writes::Sink, &sink);
    sink.Reset();
    Send(host::BuildRequest(sub, seq, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, window));
    return PollUntilDone(sink, seq);
}

bool BenchHost::PollUntilDone(Sink& sink, std::uint32_t seq) {
    Guard guard;
    // The sequence number counts too: the sink may hold a complete answer to another request.
    while (!(sink.done() && sink.seq() == seq)) {
        if (guard.Expired()) return false;
        engine_.Poll();
    }
    return true;
}

std::int32_t ORVAN_CDECL BenchHost::QueryInfo(void* handle, HostRequest* request, std::uint16_t* size) {
    auto* self = static_cast<BenchHost*>(handle);
    HostObject* e = self->engineHost_;
    return e->Procedures[HOST_PROC_QUERY_INFO](e->Handle, request, size);
}

std::int32_t ORVAN_CDECL BenchHost::SetInfo(void* handle, HostRequest* request, std::uint16_t* size) {
    auto* self = static_cast<BenchHost*>(handle);
    HostObject* e = self->engineHost_;
    const std::int32_t r = e->Procedures[HOST_PROC_SET_INFO](e->Handle, request, size);
    if (r == 0 && request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK) {
        auto* hook = static_cast<ChannelHookSet*>(request->Buffer);
        // Saved before ours goes in; the other way round, Write in Engine mode would call itself
        // without end.
        self->engineWrite_ = hook->VirtualWrite;
        self->engineWriteContext_ = hook->WriteContext;
        hook->VirtualWrite = Write;
        hook->WriteContext = self;
    }
    return r;
}

std::int32_t ORVAN_CDECL BenchHost::Write(void* context, std::uint32_t channel, const Segment* segments,
                                          std::uint32_t count, std::uint32_t more) {
    auto* self = static_cast<BenchHost*>(context);
    switch (self->writes_) {
    case Writes::Engine: return self->engineWrite_(self->engineWriteContext_, channel, segments, count, more);
    case Writes::Sink:
        if (count == 1) {
            self->sink_->Take(segments[0].Data, segments[0].ByteCount);
        } else {
            // A packet in several segments is joined first.
            self->joined_.clear();
            // A count of 0 comes here too and hands the sink zero bytes.
            for (std::uint32_t i = 0; i < count; ++i)
                self->joined_.insert(self->joined_.end(), segments[i].Data, segments[i].Data + segments[i].ByteCount);
            self->sink_->Take(self->joined_.data(), static_cast<std::uint32_t>(self->joined_.size()));
        }
        return 0;
    default: return 0;
    }
}

}  // namespace orvan::bench
