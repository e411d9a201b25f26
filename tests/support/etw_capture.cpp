/*
 * Redirects the event tracing calls of a loaded Windows module to recording functions, by
 * rewriting the module's import address table. Each recording function notes its arguments under
 * one lock. Registration, unregistration and events then go on to the service given at
 * installation, or simply succeed without one, while the logger queries are answered by the
 * platform model. Control requests from the service pass through a callback that calls the
 * module's own and records the result. Installation has to come before the module registers, since
 * earlier calls leave no record; taking the records empties the store.
 */
#include "etw_capture.h"

#if defined(_WIN32)

// windows.h first: the tracing headers build on it.
#include <windows.h>

#include <evntrace.h>
#include <wmistr.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/posix/trace_service.h"
#include "platform/trace_enable_context.h"
#include "protocol/byte_order.h"

namespace orvan::test {

namespace {

constexpr std::size_t kHeaderSize = sizeof(EVENT_TRACE_HEADER);
constexpr std::size_t kMofSize = sizeof(MOF_FIELD);
// Room for a header and nine field descriptors, 48 + 9 * 16 = 192 bytes; TraceEvent copies no more
// than this from a record.
constexpr std::size_t kMaxRecord = kHeaderSize + 9 * kMofSize;
// The code below reads fields at fixed offsets, so a different layout must stop the build.
static_assert(kHeaderSize == 48 && kMofSize == 16);

std::mutex g_lock;
EtwCalls g_calls;
// Guarded by g_lock like the records. Taking the records does not reset it, so numbers keep rising
// from one take to the next.
std::uint32_t g_seq = 0;
std::atomic<const OrvanTraceService*> g_service{nullptr};
// The module's control callback, which the service reaches through ServiceSideCallback.
std::atomic<WMIDPREQUEST> g_callback{nullptr};
// Source of registration handles when there is no service. They start at 1, so zero is not handed
// out at first.
std::atomic<std::uint64_t> g_ownHandles{0};

// f gets the records and the call's sequence number.
template <typename F>
void Record(F&& f) {
    // The lock is not recursive, so f must not reach another recording function. For this reason
    // callers use Record before or after passing a call on, not around it.
    std::lock_guard<std::mutex> g(g_lock);
    f(g_calls, ++g_seq);
}

// Records hold addresses as 64-bit numbers even in a 32-bit process, so the value is narrowed to
// pointer size first.
const std::uint8_t* At(std::uint64_t address) {
    return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

std::uint32_t ServiceSideCallback(std::uint32_t code, void* context, std::uint32_t* bufferSize, void* buffer) {
    WMIDPREQUEST cb = g_callback.load();
    if (!cb) return ERROR_INVALID_PARAMETER;
    static_assert(sizeof(ULONG) == sizeof(std::uint32_t));
    // Called without the lock, because the module's callback may itself make recorded calls such
    // as GetTraceLoggerHandle. Those get into the records before this control call does.
    const ULONG result = cb(static_cast<WMIDPREQUESTCODE>(code), context, reinterpret_cast<ULONG*>(bufferSize), buffer);
    EtwControlCall call;
    call.RequestCode = code;
    call.Buffer = buffer;
    // Read after the callback has returned, so it shows any size that the callback wrote back.
    call.BufferSizeAfter = bufferSize ? *bufferSize : 0;
    call.Result = result;
    Record([&](EtwCalls& c, std::uint32_t seq) {
        call.Seq = seq;
        c.Controls.push_back(call);
    });
    return result;
}

ULONG WINAPI CaptureRegisterTraceGuidsA(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid, ULONG guidCount,
                                        PTRACE_GUID_REGISTRATION registrations, LPCSTR mofImagePath,
                                        LPCSTR mofResourceName, PTRACEHANDLE registrationHandle) {
    EtwRegisterCall call;
    call.Callback = reinterpret_cast<const void*>(callback);
    call.Context = context;
    if (controlGuid) std::memcpy(&call.ControlGuid, controlGuid, sizeof call.ControlGuid);
    call.GuidCount = guidCount;
    // A null array yields no entries although GuidCount keeps the number passed. An entry with a
    // null GUID is kept as zeros, so positions still match the module's array.
    for (ULONG i = 0; registrations && i < guidCount; ++i) {
        trace::Guid g{};
        if (registrations[i].Guid) std::memcpy(&g, registrations[i].Guid, sizeof g);
        call.TraceGuids.push_back(g);
        // Taken before the service runs, so this is the handle value the module passed in, not one
        // filled in by the registration.
        call.TraceRegHandles.push_back(registrations[i].RegHandle);
    }
    call.MofImagePathGiven = mofImagePath != nullptr;
    call.MofResourceNameGiven = mofResourceName != nullptr;
    call.HandlePointerGiven = registrationHandle != nullptr;

    // Must be stored before the service is called: it may send an enable request from within the
    // registration, and ServiceSideCallback would refuse it without a callback. There is one slot,
    // so a later registration replaces the earlier callback.
    g_callback.store(callback);
    std::uint64_t handle = 0;
    std::uint32_t result = ERROR_SUCCESS;
    if (const OrvanTraceService* s = g_service.load())
        result = s->RegisterTraceGuids(ServiceSideCallback, context, controlGuid, guidCount, registrations, &handle);
    else
        handle = g_ownHandles.fetch_add(1) + 1;
    // The service may have enabled the provider already, from within.
    if (registrationHandle) *registrationHandle = handle;
    call.Handle = handle;
    call.Result = result;
    // Recorded once the result is known, so control calls made during the registration have lower
    // sequence numbers than the registration itself.
    Record([&](EtwCalls& c, std::uint32_t seq) {
        call.Seq = seq;
        c.Registers.push_back(std::move(call));
    });
    return result;
}

ULONG WINAPI CaptureUnregisterTraceGuids(TRACEHANDLE handle) {
    // Recorded before it is passed on, so the unregistration comes ahead of any control call that
    // the service makes in response.
    Record([&](EtwCalls& c, std::uint32_t seq) { c.Unregisters.push_back({seq, handle}); });
    const OrvanTraceService* s = g_service.load();
    return s ? s->UnregisterTraceGuids(handle) : ERROR_SUCCESS;
}

// Keeps only the buffer's address, without a sequence number. The answer comes from the platform
// model whether or not a service is set.
TRACEHANDLE WINAPI CaptureGetTraceLoggerHandle(PVOID buffer) {
    Record([&](EtwCalls& c, std::uint32_t) { c.LoggerHandleBuffers.push_back(buffer); });
    return platform::ModelLoggerHandle(buffer);
}

UCHAR WINAPI CaptureGetTraceEnableLevel(TRACEHANDLE logger) {
    Record([&](EtwCalls& c, std::uint32_t) { c.LevelQueries.push_back(logger); });
    return platform::ModelEnableLevel(logger);
}

ULONG WINAPI CaptureGetTraceEnableFlags(TRACEHANDLE logger) {
    Record([&](EtwCalls& c, std::uint32_t) { c.FlagQueries.push_back(logger); });
    return platform::ModelEnableFlags(logger);
}

// Everything the header points to is copied before the call is passed on, since the caller's data
// need only live until the call returns.
ULONG WINAPI CaptureTraceEvent(TRACEHANDLE logger, PEVENT_TRACE_HEADER header) {
    EtwEvent e;
    e.Logger = logger;
    if (header) {
        const auto* r = reinterpret_cast<const std::uint8_t*>(header);
        std::size_t size = LoadU16(r);
        // The stated size is limited to between 48 and 192 bytes, so a record that claims 20 is
        // read as 48 and one that claims 400 as 192. The copied bytes are unchanged, and Size()
        // still reports the claimed number.
        if (size < kHeaderSize) size = kHeaderSize;
        if (size > kMaxRecord) size = kMaxRecord;
        e.Record.assign(r, r + size);
        const std::uint32_t flags = header->Flags;
        std::memcpy(&e.GuidPtr, r + offsetof(EVENT_TRACE_HEADER, GuidPtr), sizeof e.GuidPtr);
        // The GUID and the pointer to it share the same bytes of the header, and this flag tells
        // which one is there. With the flag clear, the saved GuidPtr is just the first half of the
        // GUID.
        if (flags & WNODE_FLAG_USE_GUID_PTR) {
            if (e.GuidPtr) std::memcpy(&e.Guid, At(e.GuidPtr), sizeof e.Guid);
        } else {
            std::memcpy(&e.Guid, r + offsetof(EVENT_TRACE_HEADER, Guid), sizeof e.Guid);
        }
        if (flags & WNODE_FLAG_USE_MOF_PTR) {
            // Descriptors follow the header every 16 bytes: a record of 80 bytes has two, at 48
            // and 64. An incomplete one at the end is skipped.
            for (std::size_t at = kHeaderSize; at + kMofSize <= size; at += kMofSize) {
                std::uint64_t ptr;
                std::memcpy(&ptr, r + at, sizeof ptr);
                const std::uint32_t length = LoadU32(r + at + 8);
                const std::uint8_t* data = At(ptr);
                // A null address or zero length still adds an empty entry, so that an index into
                // Data equals the descriptor's number.
                e.Data.emplace_back(data && length ? std::vector<std::uint8_t>(data, data + length)
                                                   : std::vector<std::uint8_t>());
            }
        }
    }
    const OrvanTraceService* s = g_service.load();
    const ULONG result = s ? s->TraceEvent(logger, header) : ERROR_SUCCESS;
    e.Result = result;
    Record([&](EtwCalls& c, std::uint32_t seq) {
        e.Seq = seq;
        c.Events.push_back(std::move(e));
    });
    return result;
}

struct Replacement {
    const char* name;
    void* function;
};

const Replacement kReplacements[] = {
    {"RegisterTraceGuidsA", reinterpret_cast<void*>(&CaptureRegisterTraceGuidsA)},
    {"UnregisterTraceGuids", reinterpret_cast<void*>(&CaptureUnregisterTraceGuids)},
    {"GetTraceLoggerHandle", reinterpret_cast<void*>(&CaptureGetTraceLoggerHandle)},
    {"GetTraceEnableLevel", reinterpret_cast<void*>(&CaptureGetTraceEnableLevel)},
    {"GetTraceEnableFlags", reinterpret_cast<void*>(&CaptureGetTraceEnableFlags)},
    {"TraceEvent", reinterpret_cast<void*>(&CaptureTraceEvent)},
};
constexpr std::size_t kReplacementCount = sizeof kReplacements / sizeof kReplacements[0];

// The page holding the slot may be read-only once the module is loaded, so it is made writable for
// the store and then given its former protection again.
bool WriteSlot(void** slot, void* value) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = value;
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, old, &ignored);
    FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
    return true;
}

}  // namespace

std::uint16_t EtwEvent::Size() const { return Record.size() >= 2 ? LoadU16(Record.data()) : 0; }

// The message number is expected as the first field, exactly two bytes long; anything else gives
// 0.
std::uint16_t EtwEvent::Number() const { return !Data.empty() && Data[0].size() == 2 ? LoadU16(Data[0].data()) : 0; }

// Field 1 starts at 48 + 16 = 64 and needs a record of at least 80 bytes; a field not wholly
// inside gives 0. The address is the one the caller sent and is not meant to be followed later.
std::uint64_t EtwEvent::MofPtr(std::size_t field) const {
    const std::size_t at = kHeaderSize + field * kMofSize;
    if (at + kMofSize > Record.size()) return 0;
    std::uint64_t p;
    std::memcpy(&p, Record.data() + at, sizeof p);
    return p;
}

std::uint32_t EtwEvent::MofLength(std::size_t field) const {
    const std::size_t at = kHeaderSize + field * kMofSize;
    return at + kMofSize > Record.size() ? 0 : LoadU32(Record.data() + at + 8);
}

// The module handle is taken as the address of the loaded image, whose headers lead to the import
// table. When this returns false after the header checks, the service stays set and slots already
// changed stay changed.
bool EtwCaptureInstall(void* module, const OrvanTraceService* service, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto* base = static_cast<std::uint8_t*>(module);
    if (!base) return fail("no module");
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return fail("not a PE image");
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return fail("not a PE image");
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return fail("the module imports nothing");

    // Set before the first slot is changed, so a call arriving through a new slot already finds
    // the service.
    g_service.store(service);
    bool found[kReplacementCount] = {};
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        // Compared without regard to case, since import tables spell library names in differing
        // ways.
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "advapi32.dll") != 0) continue;
        // The names come from the lookup table; the address table beside it
        // holds what the loader bound, and is what calls go through.
        const DWORD names = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // Both tables run in parallel, so entry n of one names what entry n of the other calls; a
        // zero entry ends the list.
        for (; lookup->u1.AddressOfData; ++lookup, ++slots) {
            // An import by ordinal has no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            for (std::size_t i = 0; i < kReplacementCount; ++i) {
                if (std::strcmp(name, kReplacements[i].name) != 0) continue;
                if (!WriteSlot(reinterpret_cast<void**>(&slots->u1.Function), kReplacements[i].function))
                    return fail(std::string("cannot write the import of ") + name);
                found[i] = true;
            }
        }
    }
    // All six functions must have been found. Otherwise a test could take a call that was not
    // redirected for a call that was not made.
    for (std::size_t i = 0; i < kReplacementCount; ++i)
        if (!found[i]) return fail(std::string("the module does not import ") + kReplacements[i].name);
    return true;
}

// The module of the running executable, for driver code linked into the test program itself.
void* EtwCaptureProgramModule() { return GetModuleHandleA(nullptr); }

EtwCalls EtwCaptureTake() {
    std::lock_guard<std::mutex> g(g_lock);
    EtwCalls out;
    // Swapping with an empty set hands over the records and starts a new collection in one step
    // under the lock, so no call is lost or reported twice.
    std::swap(out, g_calls);
    return out;
}

}  // namespace orvan::test

#endif
