// Records what the trace backend sees, through its test capture: the
// registrations and each finished event, copied out during the call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/trace/decoder.h"
#include "driver/trace/event_record.h"
#include "driver/trace/trace_types.h"
#include "platform/trace_backend.h"
#include "platform/trace_enable_context.h"
#include "protocol/byte_order.h"

namespace orvan::tracetest {

// Owns copies of the record, GUID and argument bytes, so they stay readable after the backend's
// call returns. guidPtr and dataPtr keep only the original addresses, which may no longer be valid
// and serve for comparison.
struct RecordedEvent {
    std::uint64_t logger = 0;
    std::vector<std::uint8_t> record;  // Size bytes
    const void* guidPtr = nullptr;
    trace::Guid guid{};
    std::vector<std::vector<std::uint8_t>> data;  // per MOF field
    std::vector<std::uint64_t> dataPtr;

    std::uint16_t Size() const { return LoadU16(record.data()); }
    // at() throws if the event has no such field; the field itself must hold at least four bytes.
    std::uint32_t U32(std::size_t field) const { return LoadU32(data.at(field).data()); }
    std::uint32_t MofLength(std::size_t field) const {
        // The length follows the eight-byte pointer in each descriptor, so for field 2 it lies two
        // descriptors and 8 bytes past the header. The caller must keep field below data.size().
        return LoadU32(record.data() + sizeof(trace::EventTraceHeader) + field * sizeof(trace::MofField) + 8);
    }
    std::uint16_t Number() const { return LoadU16(data.at(0).data()); }
    // The decoder's line; ok tells whether it knew the message and its arguments.
    std::string Decode(bool* ok = nullptr) const {
        std::vector<trace::MofData> fields;
        // These entries borrow the bytes in data, which stay in place until DecodeEvent returns.
        for (const auto& d : data) fields.push_back({d.data(), static_cast<std::uint32_t>(d.size())});
        trace::EventView view{record.data(), record.size(), &guid, fields.data(), fields.size()};
        char line[256];
        const bool decoded = trace::DecodeEvent(view, line, sizeof line);
        if (ok) *ok = decoded;
        return line;
    }
};

struct RecordedRegistration {
    trace::Guid control{};
    std::vector<trace::Guid> traceGuids;
    std::vector<const void*> regHandles;  // as passed
    std::uint64_t handle = 0;
    std::uint32_t result = 0;
};

class TraceRecorder {
public:
    TraceRecorder() {
        // The static callbacks get this pointer back as their context and cast it to reach the
        // recorder. All four members are set before SetTraceCapture hands over the structure, so
        // no callback can find it half filled.
        capture_.Context = this;
        capture_.Registered = OnRegistered;
        capture_.Unregistered = OnUnregistered;
        capture_.Event = OnEvent;
        platform::SetTraceCapture(&capture_);
    }
    // Withdraws the capture before the members it points to are destroyed.
    ~TraceRecorder() { platform::SetTraceCapture(nullptr); }
    // A copy would carry a Context that still points at the first recorder, and the backend would
    // know only the first one's capture_.
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<RecordedEvent> Events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    // Swapping under the lock hands over and empties the list in one step, so an event arriving
    // meanwhile lands either in this result or in the next one. Events() leaves the list as it is.
    std::vector<RecordedEvent> TakeEvents() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<RecordedEvent> out;
        out.swap(events_);
        return out;
    }
    std::vector<RecordedRegistration> Registrations() {
        std::lock_guard<std::mutex> g(lock_);
        return registrations_;
    }
    std::vector<std::uint64_t> Unregistrations() {
        std::lock_guard<std::mutex> g(lock_);
        return unregistrations_;
    }

private:
    static void OnRegistered(void* context, const void* controlGuid, const platform::TraceGuidRegistration* regs,
                             std::uint32_t count, std::uint64_t handle, std::uint32_t result) {
        auto* self = static_cast<TraceRecorder*>(context);
        RecordedRegistration r;
        std::memcpy(&r.control, controlGuid, sizeof r.control);
        // Both vectors grow together, so traceGuids[i] belongs to regHandles[i]. The GUIDs are
        // copied by value, while the handles stay as the pointers passed in.
        for (std::uint32_t i = 0; i < count; ++i) {
            trace::Guid g;
            std::memcpy(&g, regs[i].Guid, sizeof g);
            r.traceGuids.push_back(g);
            r.regHandles.push_back(regs[i].RegHandle);
        }
        r.handle = handle;
        // The result is stored unexamined, so a registration that reports an error is listed too.
        r.result = result;
        std::lock_guard<std::mutex> g(self->lock_);
        self->registrations_.push_back(r);
    }
    static void OnUnregistered(void* context, std::uint64_t handle) {
        auto* self = static_cast<TraceRecorder*>(context);
        std::lock_guard<std::mutex> g(self->lock_);
        self->unregistrations_.push_back(handle);
    }
    static void OnEvent(void* context, std::uint64_t logger, const void* record) {
        auto* self = static_cast<TraceRecorder*>(context);
        const auto* r = static_cast<const std::uint8_t*>(record);
        RecordedEvent e;
        e.logger = logger;
        // The record's first two bytes give its Size, which covers the header and the descriptors
        // but not the argument bytes they point to.
        e.record.assign(r, r + LoadU16(r));
        std::uint64_t guidPtr;
        std::memcpy(&guidPtr, r + offsetof(trace::EventTraceHeader, GuidPtr), 8);
        e.guidPtr = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(guidPtr));
        // The header holds only the GUID's address, so the GUID has to be read during the
        // callback.
        std::memcpy(&e.guid, e.guidPtr, sizeof e.guid);
        // Size sets the number of fields: a record of just the header gives none, and one with two
        // descriptors after it gives two.
        for (std::size_t at = sizeof(trace::EventTraceHeader); at < e.record.size(); at += sizeof(trace::MofField)) {
            std::uint64_t ptr;
            std::memcpy(&ptr, r + at, 8);
            const std::uint32_t length = LoadU32(r + at + 8);
            const auto* data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(ptr));
            e.dataPtr.push_back(ptr);
            // A zero length still adds an empty vector, which keeps data and dataPtr aligned with
            // the descriptor order.
            e.data.emplace_back(data, data + length);
        }
        // The copying is finished before the lock is taken, so it is held only for the append.
        std::lock_guard<std::mutex> g(self->lock_);
        self->events_.push_back(std::move(e));
    }

    platform::TraceCapture capture_{};
    // Guards the three vectors below, which callbacks append to while a test may be reading them.
    std::mutex lock_;
    std::vector<RecordedEvent> events_;
    std::vector<RecordedRegistration> registrations_;
    std::vector<std::uint64_t> unregistrations_;
};

// The WNODE_HEADER of an enable request from logger 1 with these values.
inline std::array<std::uint8_t, platform::WNODE_HEADER_SIZE> EnableBuffer(std::uint32_t flags, std::uint8_t level,
                                                                          std::uint16_t loggerId = 1) {
    // Starts zeroed, so header bytes not written below stay zero.
    std::array<std::uint8_t, platform::WNODE_HEADER_SIZE> b{};
    StoreU32(b.data(), platform::WNODE_HEADER_SIZE);
    platform::TraceEnableContext c{};
    c.LoggerId = loggerId;
    c.Level = level;
    c.EnableFlags = flags;
    const std::uint64_t h = platform::PackTraceEnableContext(c);
    // The packed context travels as one 64-bit value in the historical context slot; memcpy avoids
    // assuming that the byte array is aligned for it.
    std::memcpy(b.data() + platform::WNODE_HISTORICAL_CONTEXT, &h, 8);
    StoreU32(b.data() + platform::WNODE_FLAGS, trace::WNODE_FLAG_TRACED_GUID);
    return b;
}

// Packs the same fields as EnableBuffer, so equal arguments give exactly the 64-bit value that
// buffer carries, without a test having to read it back out.
inline std::uint64_t LoggerOf(std::uint32_t flags, std::uint8_t level, std::uint16_t loggerId = 1) {
    platform::TraceEnableContext c{};
    c.LoggerId = loggerId;
    c.Level = level;
    c.EnableFlags = flags;
    return platform::PackTraceEnableContext(c);
}

}  // namespace orvan::tracetest
