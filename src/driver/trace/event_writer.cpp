// WriteTraceMessage: one message event, its arguments described in place.
#include <cstring>

#include "event_record.h"
#include "platform/platform.h"
#include "platform/trace_backend.h"
#include "trace.h"

namespace orvan::trace {

namespace {
std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

constexpr std::uint16_t RecordSize(unsigned mofFields) {
    return static_cast<std::uint16_t>(sizeof(EventTraceHeader) + sizeof(MofField) * mofFields);
}
}  // namespace

std::uint32_t WriteTraceMessage(std::uint64_t logger, const Guid* messageGuid, std::uint16_t number, const Arg* args) {
    // Lives in this frame: writing an event allocates nothing for up to
    // eight arguments.
    alignas(8) EventRecord record{};
    record.Header.ClassType = EVENT_CLASS_TYPE_MESSAGE;
    record.Header.HistoricalContext = logger;
    record.Header.GuidPtr = Address(messageGuid);
    record.Header.Flags = EVENT_MESSAGE_FLAGS;
    record.Mof[0] = MofField{Address(&number), sizeof number, 0};

    std::uint32_t count = 0;
    std::uint64_t total = 0;  // nine u32 lengths do not fit 32 bits
    for (const Arg* a = args; a && a->Data; ++a) {
        if (count < MAX_IN_PLACE_ARGS) record.Mof[1 + count] = MofField{Address(a->Data), a->Length, 0};
        ++count;
        total += a->Length;
    }
    if (total > MAX_EVENT_ARG_BYTES) return STATUS_UNSUCCESSFUL;

    std::uint8_t* block = nullptr;
    if (count <= MAX_IN_PLACE_ARGS) {
        record.Header.Size = RecordSize(1 + count);
    } else {
        // More than the record has fields for: all of them, back to back, in
        // one block that field 1 describes.
        block = static_cast<std::uint8_t*>(platform::HeapAlloc(static_cast<std::size_t>(total)));
        if (!block) return STATUS_NO_MEMORY;
        std::uint8_t* at = block;
        for (const Arg* a = args; a->Data; ++a) {
            std::memcpy(at, a->Data, a->Length);
            at += a->Length;
        }
        for (unsigned i = 2; i < MAX_MOF_FIELDS; ++i) record.Mof[i] = MofField{};
        record.Mof[1] = MofField{Address(block), static_cast<std::uint32_t>(total), 0};
        record.Header.Size = RecordSize(2);
    }

    const std::uint32_t result = platform::TraceEventWrite(logger, &record);
    platform::HeapFree(block);
    return result;
}

void WriteString(std::uint64_t logger, Component component, std::uint16_t number, const char* s,
                 const std::uint32_t* value) {
    static const char kMissing[] = "NULL";
    const char* text = s ? s : kMissing;
    const std::size_t n = std::strlen(text);
    // A length beyond 32 bits is refused by WriteTraceMessage as too long.
    const std::uint32_t length = n >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n + 1);
    Arg args[3] = {Arg{text, length}, Arg{value, value ? 4u : 0u}, Arg{nullptr, 0}};
    WriteTraceMessage(logger, MessageGuid(component), number, args);
}

}  // namespace orvan::trace
