// Hostile proxy streams through proxy management, with the driver loaded
// through Load and a host that hands it records of exactly the stated size.
// A launch connects the channel's child ends to an in-process proxy: the
// input picks what the server sends, what each proxy writes (framed, raw,
// lying lengths, registrations for any Subchannel, early ends) and how the
// host decides access, from inside its callback or later. Every packet the
// server gets must be whole and in the name of a session the server used;
// DriverClose must return in time and leave no descriptor or thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "driver/core/driver_state.h"
#include "driver/core/entry_points.h"
#include "driver/core/host_interface.h"
#include "driver/sessions/launch.h"
#include "fuzz/fuzz_input.h"
#include "pipe/pipe_channel.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"
#include "support/proc_entries.h"

using namespace orvan;
using orvan::test::CountEntries;

namespace {
constexpr std::uint16_t kChannel = 5;
constexpr std::uint32_t kAccessGranted = 0xFF000F;
// Carried unchanged in bytes 16 to 19 of a proxy's message: marks one the
// driver must never pass on.
constexpr std::uint32_t kForeignTag = 0xF0E1D2C3;
constexpr std::uint32_t kSubchannels[] = {1, 2, 7, 0x80000001u};

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- proxies
struct FakeProxy {
    int in = -1;  // what the driver writes
    std::mutex lock;
    int out = -1;  // what the driver reads; -1 once ended
    std::uint32_t subchannel = 0;
    std::atomic<bool> drained{false};
    std::thread drain;

    void End() {
        std::lock_guard<std::mutex> g(lock);
        if (out >= 0) close(out);
        out = -1;
    }
    // Never blocks: a driver that reads nothing more loses the rest.
    void Write(const Bytes& bytes) {
        std::lock_guard<std::mutex> g(lock);
        std::size_t at = 0;
        while (out >= 0 && at < bytes.size()) {
            ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    }
};

std::mutex g_proxiesLock;
std::vector<FakeProxy*> g_proxies;  // in launch order

// Reads what the driver writes until its end breaks, and ends like a proxy
// once told to terminate. Control bytes stand alone; frames are 'f', a
// 32-bit length and the body.
void Drain(FakeProxy* p) {
    std::uint8_t buffer[4096];
    Bytes stream;
    ssize_t n;
    while ((n = read(p->in, buffer, sizeof buffer)) > 0) {
        stream.insert(stream.end(), buffer, buffer + n);
        std::size_t at = 0;
        while (at < stream.size()) {
            if (stream[at] != PIPE_FRAME) {
                ++at;
                continue;
            }
            if (stream.size() - at < 5) break;
            const std::uint32_t length = LoadU32(stream.data() + at + 1);
            if (stream.size() - at - 5 < length) break;
            const std::uint8_t* body = stream.data() + at + 5;
            if (length >= PAYLOAD_HEAD_SIZE && PayloadMessageType(body) == PA_TERMINATE) p->End();
            at += 5 + length;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    close(p->in);
    p->End();
    p->drained.store(true);
}

bool LaunchInProcess(platform::OsHandle childInput, platform::OsHandle childOutput, const char* commandLine,
                     platform::OsHandle* process) {
    auto* p = new FakeProxy;
    p->in = static_cast<int>(childInput) - 1;
    p->out = static_cast<int>(childOutput) - 1;
    p->subchannel = static_cast<std::uint32_t>(std::strtol(commandLine, nullptr, 10));
    fcntl(p->out, F_SETFL, fcntl(p->out, F_GETFL) | O_NONBLOCK);
    p->drain = std::thread(Drain, p);
    std::lock_guard<std::mutex> g(g_proxiesLock);
    g_proxies.push_back(p);
    *process = reinterpret_cast<platform::OsHandle>(p);
    return true;
}

// Ending the stand-in ends what the driver reads; its drain goes on until
// the driver closes its own end.
void TerminateProxy(platform::OsHandle process) {
    if (process != platform::kNoHandle) reinterpret_cast<FakeProxy*>(process)->End();
}

bool ProxyEnded(platform::OsHandle process) {
    if (process == platform::kNoHandle) return true;
    auto* p = reinterpret_cast<FakeProxy*>(process);
    std::lock_guard<std::mutex> g(p->lock);
    return p->out < 0;
}

const ProxyProcessHooks kInProcess{LaunchInProcess, TerminateProxy, ProxyEnded, TerminateProxy};

FakeProxy* ProxyAt(std::uint8_t pick) {
    std::lock_guard<std::mutex> g(g_proxiesLock);
    return g_proxies.empty() ? nullptr : g_proxies[pick % g_proxies.size()];
}

// ---------------------------------------------------------------- input
struct Input : fuzz::Input {
    Bytes Take(std::size_t n) {
        if (n > size - at) n = size - at;
        Bytes b(data + at, data + at + n);
        at += n;
        return b;
    }
};

// ---------------------------------------------------------------- host
std::mutex g_serverLock;
std::set<std::uint32_t> g_serverSubchannels;  // named in what the server sent
std::uint32_t g_largestPacket = 0;

struct Host {
    LinkRecord link{};
    DriverContext ctx{};
    OpenParams open{};
    HostObject object{};
    HostInfoProc procedures[8]{};
    ArrivalHookProc arrival = nullptr;
    void* arrivalContext = nullptr;
};
Host* g_host = nullptr;
std::uint8_t g_accessMode = 0;  // 0 decides later; else the decision in the callback

bool ServerNamed(std::uint32_t subchannel) {
    std::lock_guard<std::mutex> g(g_serverLock);
    return g_serverSubchannels.count(subchannel) != 0;
}

std::int32_t ORVAN_CDECL VirtualWrite(void*, std::uint32_t channel, const Segment* segments, std::uint32_t count,
                                      std::uint32_t) {
    if (channel != kChannel) __builtin_trap();
    Bytes p;
    for (std::uint32_t i = 0; i < count; ++i)
        p.insert(p.end(), segments[i].Data, segments[i].Data + segments[i].ByteCount);
    if (p.size() < 4 || p.size() > g_largestPacket || LoadU16(p.data()) != p.size()) __builtin_trap();
    if (LoadU16(p.data() + 2) != TWAIN_RESPONSE) return 0;
    TWAIN_REQUEST_PACKET h{};
    if (!ReadTwainRequestPacket(p.data(), static_cast<std::uint32_t>(p.size()), &h)) __builtin_trap();
    if (h.Length != TWAIN_PACKET_HEADER_SIZE + h.PacketPayloadSize) __builtin_trap();
    if (h.PacketIndex < 1 || h.PacketIndex > h.PacketCount) __builtin_trap();
    if (!ServerNamed(h.Subchannel)) __builtin_trap();
    const std::uint8_t* payload = p.data() + TWAIN_PACKET_HEADER_SIZE;
    if (h.PacketIndex == 1 && h.PacketPayloadSize >= PAYLOAD_HEAD_SIZE) {
        if (PayloadSubchannel(payload) != h.Subchannel || PayloadLength(payload) != h.TotalPayloadSize)
            __builtin_trap();
        if (LoadU32(payload + 16) == kForeignTag) __builtin_trap();
    }
    return 0;
}

std::int32_t ORVAN_CDECL QueryInfo(void*, HostRequest* request, std::uint16_t*) {
    if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_NAME) {
        auto* q = static_cast<ChannelNameQuery*>(request->Buffer);
        if (!q->Name || std::strcmp(q->Name, "QELTWN ") != 0) return HOST_STATUS_BAD_INFO_REQUEST;
        q->Channel = kChannel;
    }
    return 0;
}

std::int32_t ORVAN_CDECL SetInfo(void*, HostRequest* request, std::uint16_t*) {
    if (request->Class == INFO_CLASS_VIRTUAL_CHANNEL_HOOK) {
        auto* h = static_cast<ChannelHookSet*>(request->Buffer);
        g_host->arrival = h->ArrivalHook;
        g_host->arrivalContext = h->Context;
        h->WriteContext = g_host;
        h->LargestPacket = g_largestPacket;
        h->VirtualWrite = VirtualWrite;
    }
    return 0;
}

// A set or query record over a heap buffer of exactly its stated size.
std::int32_t HostSet(std::uint32_t cls, const Bytes& value) {
    Bytes buffer(value);
    SetRequest r{cls, buffer.empty() ? nullptr : buffer.data(), static_cast<std::uint32_t>(buffer.size())};
    std::uint16_t size = 0;
    return g_host->link.Procedures->DriverSetInformation(&g_host->ctx, &r, &size);
}

std::int32_t HostQuery(std::uint32_t cls, std::uint32_t length) {
    Bytes buffer(length);
    QueryRequest r{cls, buffer.empty() ? nullptr : buffer.data(), length, 0};
    std::uint16_t size = 0;
    const std::int32_t status = g_host->link.Procedures->DriverQueryInformation(&g_host->ctx, &r, &size);
    if (status == HOST_STATUS_OK && r.BytesReturned > length) __builtin_trap();
    return status;
}

Bytes Decision(std::uint8_t mode) {
    const std::uint32_t access = mode & 1 ? kAccessGranted : 0;
    Bytes b(4);
    StoreU32(b.data(), access);
    return b;
}

std::int32_t ORVAN_CDECL AccessRequest(std::uint32_t, std::uint32_t) {
    if (g_accessMode != 0) HostSet(INFO_CLASS_ACCESS_DECISION, Decision(g_accessMode));
    return 0;
}

// An exact-size copy through the arrival hook, so that any read past the
// packet is caught; its Subchannels count as the server's.
void Deliver(const Bytes& packet) {
    if (packet.size() >= TWAIN_PACKET_HEADER_SIZE && LoadU16(packet.data() + 2) == TWAIN_REQUEST) {
        std::lock_guard<std::mutex> g(g_serverLock);
        g_serverSubchannels.insert(LoadU32(packet.data() + 4));
        if (packet.size() >= TWAIN_PACKET_HEADER_SIZE + PAYLOAD_HEAD_SIZE)
            g_serverSubchannels.insert(LoadU32(packet.data() + TWAIN_PACKET_HEADER_SIZE + 4));
    }
    Bytes copy(packet);
    g_host->arrival(g_host->arrivalContext, 0, copy.empty() ? nullptr : copy.data(),
                    static_cast<std::uint16_t>(copy.size()));
}

void Poll() {
    for (int i = 0; i < 64 && g_host->link.Procedures->DriverPoll(&g_host->ctx, nullptr, nullptr) == HOST_STATUS_OK;
         ++i) {}
}

// ---------------------------------------------------------------- messages
// A request as the server sends it, in pieces of the input's size.
void ServerRequest(Input& in) {
    const std::uint8_t kind = in.U8();
    const std::uint32_t subchannel = kSubchannels[kind & 3];
    const std::uint32_t seq = in.U8();
    const std::uint32_t length = TWAIN_HEADER_SIZE + (in.U8() & 0x3F);
    Bytes m(length, 0);
    WritePayloadHead(m.data(), length, subchannel, seq, PA_REQUEST);
    const std::uint32_t dg = kind & 4 ? in.U32() : DG_CONTROL;
    StoreU32(m.data() + OFF_DG, dg);
    StoreU32(m.data() + OFF_DAT, kind & 4 ? in.U32() : DAT_PARENT);
    StoreU32(m.data() + OFF_MSG, kind & 8 ? MSG_CLOSEDSM : MSG_OPENDSM);
    const std::uint32_t piece = 1 + (kind >> 4) * 8;
    const std::uint32_t count = (length + piece - 1) / piece;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = i * piece;
        const std::uint32_t n = length - at < piece ? length - at : piece;
        TWAIN_REQUEST_PACKET h{};
        h.Length = static_cast<std::uint16_t>(TWAIN_PACKET_HEADER_SIZE + n);
        h.WoxCommand = TWAIN_REQUEST;
        h.Subchannel = subchannel;
        h.SeqNum = seq;
        h.PacketCount = count;
        h.PacketIndex = i + 1;
        h.TotalPayloadSize = length;
        h.PacketPayloadSize = static_cast<std::uint16_t>(n);
        Bytes p(TWAIN_PACKET_HEADER_SIZE + n);
        WriteTwainRequestPacket(p.data(), h);
        std::memcpy(p.data() + TWAIN_PACKET_HEADER_SIZE, m.data() + at, n);
        Deliver(p);
    }
}

// A frame head announcing length bytes.
void PutFrameHead(Bytes& b, std::uint32_t length) {
    b.push_back(PIPE_FRAME);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

// A proxy's message, framed: a registration or an answer, in its own name
// or another's, with a frame length that may lie.
void ProxyMessage(Input& in, FakeProxy* p) {
    const std::uint8_t kind = in.U8();
    const bool foreign = kind & 1;
    const std::uint32_t subchannel = foreign ? kSubchannels[(kind >> 1) & 3] : p->subchannel;
    const bool own = subchannel == p->subchannel;
    std::uint32_t type = kind & 8 ? PA_REGISTER : PA_RESPONSE;
    if (kind & 0x80) type = in.U8();
    const std::uint32_t length = type == PA_REGISTER ? PA_REGISTER_SIZE : TWAIN_HEADER_SIZE + (in.U8() & 0x3F);
    Bytes m(length, 0);
    WritePayloadHead(m.data(), length, subchannel, in.U8(), type);
    if (type == PA_REGISTER) {
        StoreU32(m.data() + PAYLOAD_HEAD_SIZE, subchannel);
    } else {
        StoreU32(m.data() + 16, own ? 0 : kForeignTag);
        StoreU32(m.data() + OFF_DG, DG_CONTROL);
        StoreU32(m.data() + OFF_DAT, DAT_PARENT);
        StoreU32(m.data() + OFF_MSG, MSG_OPENDSM);
    }
    // The payload's own length may lie too, and the frame may be cut.
    if (kind & 0x10) StoreU32(m.data(), in.U32());
    std::uint32_t announced = length;
    if (kind & 0x20) announced = in.U32() % (2 * length + 8);
    Bytes b;
    PutFrameHead(b, announced);
    const std::size_t carried = kind & 0x40 ? in.U8() % (length + 1) : length;
    b.insert(b.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(carried));
    p->Write(b);
}

void JoinProxies() {
    std::vector<FakeProxy*> proxies;
    {
        std::lock_guard<std::mutex> g(g_proxiesLock);
        proxies.swap(g_proxies);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (FakeProxy* p : proxies) {
        // The driver has closed its ends: every drain sees its input break.
        while (!p->drained.load()) {
            if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        p->drain.join();
        delete p;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        signal(SIGPIPE, SIG_IGN);
        SetProxyProcessHooks(&kInProcess);
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    Input in{{data, size}};
    const std::size_t fds = CountEntries("/proc/self/fd");
    const std::size_t tasks = CountEntries("/proc/self/task");

    g_largestPacket = 64 + in.U8() * 4;
    g_accessMode = in.U8() % 3;
    {
        std::lock_guard<std::mutex> g(g_serverLock);
        g_serverSubchannels.clear();
    }
    ResetDriverState();
    Host host;
    g_host = &host;
    host.procedures[HOST_PROC_QUERY_INFO] = QueryInfo;
    host.procedures[HOST_PROC_SET_INFO] = SetInfo;
    host.object.Procedures = host.procedures;
    host.object.Handle = &host;
    host.open.Host = &host.object;
    host.open.AccessRequestCallback = AccessRequest;
    host.open.AccessRequestContext = 0x5A5A;
    Load(&host.link);
    std::uint16_t sizeWord = 0;
    if (host.link.Procedures->DriverOpen(&host.ctx, &host.open, &sizeWord) != HOST_STATUS_OK || !host.arrival) {
        host.link.Procedures->DriverClose(&host.ctx, nullptr, nullptr);
        g_host = nullptr;
        return 0;
    }

    int steps = 0;
    while (in.More() && ++steps < 200) {
        const std::uint8_t op = in.U8();
        switch (op % 9) {
        case 0: ServerRequest(in); break;
        case 1: Deliver(in.Take(in.U8())); break;  // any packet at all
        case 2:
            if (FakeProxy* p = ProxyAt(in.U8())) ProxyMessage(in, p);
            break;
        case 3:
            if (FakeProxy* p = ProxyAt(in.U8())) p->Write(in.Take(in.U8()));  // raw stream
            break;
        case 4:
            if (FakeProxy* p = ProxyAt(in.U8())) p->End();
            break;
        case 5: Poll(); break;
        case 6: HostSet(INFO_CLASS_ACCESS_DECISION, Decision(in.U8())); break;
        case 7: {
            const std::uint32_t cls = in.U8() & 1 ? INFO_CLASS_ACCESS_LEVEL : INFO_CLASS_MODULE;
            HostQuery(cls, in.U16() % 400);
            break;
        }
        case 8: {
            const std::uint8_t n = in.U8();
            std::this_thread::sleep_for(std::chrono::microseconds(n * 4));  // let the readers run
            g_accessMode = n % 3;
            break;
        }
        }
    }
    Poll();

    const auto start = std::chrono::steady_clock::now();
    host.link.Procedures->DriverClose(&host.ctx, nullptr, nullptr);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) __builtin_trap();
    JoinProxies();
    g_host = nullptr;
    if (CountEntries("/proc/self/fd") != fds) __builtin_trap();
    // A joined thread may still be listed for a moment: the kernel wakes the
    // joiner before the thread has quite left. One that stays is a leak.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (CountEntries("/proc/self/task") != tasks) {
        if (std::chrono::steady_clock::now() > settle) __builtin_trap();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}
